// The start-up sequence, the watchdog, later launches and the error page, driven headless
// through a recording window system, with a real data directory, a real database and the
// real embedded backend.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "lumeth/desktop/core/app_data.h"
#include "lumeth/desktop/core/commands.h"
#include "lumeth/desktop/core/error_page.h"
#include "lumeth/base/crypto.h"
#include "lumeth/base/settings.h"
#include "support/http_client.h"
#include "desktop/desktop_harness.h"

namespace lumeth::desktop {
namespace {

using testing::Harness;
using testing::http_request;

// The order matters: eight steps first, then "total" in ninth place. The loop in the first test
// sums the entries below index 8 and treats index 8 as the total, so a new phase needs both that
// bound and the expected line count changed.
const char* const kPhases[] = {"app_data_dir",    "startup_lock", "jwt_secret",         "encryption_secret", "pool+migrations",
                               "desktop_auth",    "backend_bind", "desktop_ready_emit", "total"};

// Cuts the fixed prefix off by length without comparing it, and dereferences the decoded result
// unchecked. Pass only the URL of an error window known to exist.
std::string page_of(const std::string& data_url) {
    return *base64_decode(data_url.substr(std::string_view("data:text/html;base64,").size()));
}

TEST(Startup, RunsTheNinePhasesInOrderAndAnnouncesTheBackend) {
    ::setenv("CORS_ORIGIN", "http://inherited.example", 1);
    ::setenv("LUMETH_LOCAL_PROVIDERS_ENABLED", "false", 1);
    // The harness is created after both variables are set, so the start-up meets them as inherited
    // values. The checks further down expect each of them to be overridden.
    Harness h;
    ASSERT_TRUE(h.shell.build_main_window());
    // Before the sequence has run, the status command still succeeds and gives nulls, while the
    // token command answers with an error. A page may therefore poll the status early without
    // handling a failure.
    EXPECT_EQ(dump_json(encode_json(desktop_runtime_status(h.desktop->state()))),
              R"({"ready":false,"apiPort":null,"token":null})");
    EXPECT_EQ(get_desktop_token(h.desktop->state()).error(), "Desktop app data dir unavailable");

    // Called directly instead of through setup_desktop, the sequence runs on the test's own
    // thread. It has ended when the call returns, so the log, events and state can be read without
    // waiting.
    h.desktop->startup_thread();

    const auto lines = h.log->starting_with("[desktop:startup] ");
    ASSERT_EQ(lines.size(), 9u) << ::testing::PrintToString(h.log->lines());
    std::int64_t sum = 0, total = 0;
    for (std::size_t i = 0; i < 9; ++i) {
        const std::string prefix = std::string("[desktop:startup] ") + kPhases[i] + " ";
        ASSERT_TRUE(lines[i].starts_with(prefix) && lines[i].ends_with("ms")) << lines[i];
        // What remains after the prefix is a number with its unit, such as "12ms"; stoll stops at
        // the first character that is not a digit.
        const auto ms = std::stoll(lines[i].substr(prefix.size()));
        (i < 8 ? sum : total) += ms;
    }
    // Durations are cut to whole milliseconds, so the sum may fall short of the total but must not
    // pass it. Two phases of 1.9 ms count as 1 + 1 = 2, while their joint 3.8 ms counts as 3.
    EXPECT_GE(total, sum);

    // The ready event carries what the state holds.
    const auto events = h.shell.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "lumeth:desktop-ready");
    const Json payload = *parse_json(events[0].payload);
    const DesktopRuntimeStatus status = desktop_runtime_status(h.desktop->state());
    EXPECT_EQ(payload, encode_json(status));
    ASSERT_TRUE(status.ready);
    EXPECT_GT(*status.apiPort, 0);
    // Sorted by name, "apiPort" would come first. This pins that the fields keep the order in
    // which they were encoded, even after a parse.
    EXPECT_EQ(payload.begin().key(), "ready");
    EXPECT_EQ(get_desktop_token(h.desktop->state()).value(), *status.token);

    // The backend accepts the desktop token and the page's origin, not the inherited values.
    EXPECT_EQ(setting("CORS_ORIGIN"), "lumeth://localhost");
    EXPECT_EQ(setting("LUMETH_LOCAL_PROVIDERS_ENABLED"), "true");
    // The secret can be read through setting(), yet getenv finds nothing. It is kept out of the
    // process environment, which child processes would inherit.
    EXPECT_FALSE(setting("LUMETH_SECRET_KEY")->empty());
    EXPECT_EQ(std::getenv("LUMETH_SECRET_KEY"), nullptr);
    auto me = http_request(*status.apiPort, "GET", "/api/v1/auth/me", "",
                           {{"Authorization", "Bearer " + *status.token}, {"Origin", "lumeth://localhost"}});
    EXPECT_EQ(me.status, 200u) << me.body;
    EXPECT_TRUE(me.json()["email"].get<std::string>().starts_with("desktop+"));
    EXPECT_EQ(me.header("Access-Control-Allow-Origin"), "lumeth://localhost");
    // The token is the same valid one, and only the origin differs. The refusal shows as a missing
    // CORS header, which is what makes a browser withhold the answer from the page, so the status
    // is not checked.
    auto foreign = http_request(*status.apiPort, "GET", "/api/v1/auth/me", "",
                                {{"Authorization", "Bearer " + *status.token}, {"Origin", "http://inherited.example"}});
    EXPECT_FALSE(foreign.header("Access-Control-Allow-Origin").has_value());

    // The files of the data directory.
    for (const char* name : {kStartupLockFile, kDatabaseFile, kJwtSecretFile, kEncryptionSecretFile, kUserIdFile})
        EXPECT_TRUE(std::filesystem::exists(h.dir / name)) << name;
    // The lock is held for the life of the process.
    bool held = false;
    // A second attempt conflicts even inside the same process. The out parameter tells a lock that
    // is already held from other reasons for failing.
    EXPECT_FALSE(acquire_startup_lock(h.dir, &held));
    EXPECT_TRUE(held);
    EXPECT_TRUE(h.shell.window("main").has_value());
    ::unsetenv("CORS_ORIGIN");
    ::unsetenv("LUMETH_LOCAL_PROVIDERS_ENABLED");
}

TEST(Startup, ASecondStartFindsTheSameSecretsAndUser) {
    testing::TempDir shared;
    std::string sub, secret;
    for (int run = 0; run < 2; ++run) {
        DesktopOptions options;
        // Both runs resolve to the same directory, which belongs to the test and not to a harness.
        // The first harness is destroyed at the end of its loop pass, so its backend and lock must
        // be gone before the second start.
        options.resolve_data_dir = [d = shared.path()]() -> Result<std::filesystem::path, Error> { return d; };
        Harness h(std::move(options));  // a fresh process over the same directory
        h.desktop->startup_thread();
        const auto token = h.desktop->state().desktop_token->read().value().value();
        const auto first = token.find('.');
        // A JWT is three parts joined by dots, and the claims are the middle one. For
        // "aaa.bbb.ccc" the first dot is at 3 and the next at 7, so the cut starts at 4 and takes
        // 7 - 3 - 1 = 3 characters.
        const Json claims =
            *parse_json(*base64url_decode(token.substr(first + 1, token.find('.', first + 1) - first - 1)));
        const auto jwt = h.desktop->state().jwt_secret->read().value().value();
        // The first run only records the values, so its own comparisons hold trivially. The second
        // run is the one that proves the secret and the user id were read back from disk.
        if (run == 0) {
            sub = claims["sub"];
            secret = jwt;
        }
        EXPECT_EQ(claims["sub"], sub);
        EXPECT_EQ(jwt, secret);
    }
}

TEST(Shutdown, StopsTheBackendAndFoldsTheLogIntoTheDatabase) {
    Harness h;
    ASSERT_TRUE(h.shell.build_main_window());
    h.desktop->startup_thread();
    // Taken while the backend is still running, because the port is needed afterwards to show that
    // nobody listens there any more.
    const auto port = desktop_runtime_status(h.desktop->state()).apiPort.value();
    const auto wal = h.dir / (std::string(kDatabaseFile) + "-wal");
    // SQLite keeps the write-ahead log beside the database while connections are open, and removes
    // it once the last one closes cleanly. Its absence after the shutdown therefore also shows
    // that no connection was left behind.
    EXPECT_TRUE(std::filesystem::exists(wal));

    h.desktop->shut_down();
    EXPECT_EQ(h.desktop->backend(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(wal));
    EXPECT_ANY_THROW(http_request(port, "GET", "/api/v1/system/health"));
    // Trouble is logged under this prefix, so an empty result means the shutdown had nothing to
    // report.
    EXPECT_TRUE(h.log->starting_with("[desktop] ").empty()) << ::testing::PrintToString(h.log->lines());
    h.desktop->shut_down();  // a second call finds nothing left to stop
}

TEST(Startup, ASecondProcessFindsTheLockTakenAndExitsQuietly) {
    Harness h;
    // The lock file lives inside the data directory, so the directory has to exist before the test
    // can take the lock.
    ASSERT_TRUE(prepare_data_dir(h.dir));
    // The test plays the other process by holding the lock itself. The variable must live until
    // the end of the test, or the start-up would find the lock free.
    auto held_by_other = acquire_startup_lock(h.dir);
    ASSERT_TRUE(held_by_other);
    ASSERT_TRUE(h.shell.build_main_window());
    h.desktop->startup_thread();
    const auto lines = h.log->lines();
    // Two lines and no more: the sequence stops at the lock, before that phase is timed and before
    // any secret or database is touched. A duplicate launch counts as a normal exit, hence status
    // 0 and no error page.
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with("[desktop:startup] app_data_dir "));
    EXPECT_EQ(lines[1], "[desktop] duplicate desktop instance detected; exiting");
    EXPECT_EQ(h.shell.exit_status(), 0);
    EXPECT_FALSE(h.shell.window("startup-error"));
}

TEST(Startup, ABrokenDatabaseShowsTheErrorPageAndReleasesTheLock) {
    Harness h;
    ASSERT_TRUE(prepare_data_dir(h.dir));
    {
        std::ofstream db(h.dir / kDatabaseFile, std::ios::binary);
        // A block of plain letters lacks the header every SQLite file begins with, so the file
        // exists but cannot be opened as a database.
        db << std::string(4096, 'x');
    }
    ASSERT_TRUE(h.shell.build_main_window());
    h.desktop->startup_thread();
    const auto failed = h.log->starting_with("[desktop] startup failed: ");
    ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(h.log->lines());
    // The log line goes on after the colon with the cause, whereas the page checked below shows
    // the outer message alone between blank lines.
    EXPECT_TRUE(failed[0].starts_with("[desktop] startup failed: Failed to create desktop SQLite pool: ")) << failed[0];
    EXPECT_EQ(h.log->starting_with("[desktop:startup] pool+migrations").size(), 0u);

    auto error_window = h.shell.window("startup-error");
    ASSERT_TRUE(error_window);
    EXPECT_EQ(error_window->title, "Lumeth Startup Error");
    const std::string page = page_of(error_window->url);
    EXPECT_NE(page.find("\n\nFailed to create desktop SQLite pool\n\n"), std::string::npos) << page;
    EXPECT_FALSE(h.shell.window("main"));  // the hidden main window gave way
    // The lock must be free although this process lives on to show the page; otherwise a new
    // launch would be taken for a duplicate and exit.
    EXPECT_TRUE(acquire_startup_lock(h.dir));
    // The frontend cannot reveal the main window now, and the watchdog leaves it alone.
    EXPECT_TRUE(notify_frontend_ready(h.shell));
}

TEST(Startup, AnUnreadableEncryptionSecretStopsInsteadOfBeingReplaced) {
    Harness h;
    ASSERT_TRUE(prepare_data_dir(h.dir));
    {
        std::ofstream f(h.dir / kEncryptionSecretFile, std::ios::binary);
        // The byte 0xff never occurs in valid UTF-8, so the file is there but cannot be read as
        // text. Writing a fresh secret over it would make everything encrypted under the old one
        // unreadable, so the start-up has to stop.
        f << "desktop-\xff";
    }
    h.desktop->startup_thread();
    ASSERT_TRUE(h.shell.window("startup-error"));
    EXPECT_NE(page_of(h.shell.window("startup-error")->url).find("Failed to read existing desktop encryption secret at "),
              std::string::npos);
}

TEST(Startup, ABackendThatCannotBindFailsWithoutCause) {
    DesktopOptions options;
    options.launch_backend = [](BackendConfig config, db::PoolHandle pool, AddressReport report) {
        config.host = "203.0.113.7";  // not an address of this machine
        // The real backend is started with only the host changed, so the failure comes from an
        // actual bind and travels the normal error path.
        return start_backend(config, std::move(pool), std::move(report));
    };
    Harness h(std::move(options));
    h.desktop->startup_thread();
    const auto backend = h.log->starting_with("Embedded backend failed: ");
    ASSERT_EQ(backend.size(), 1u) << ::testing::PrintToString(h.log->lines());
    // The reason for the failed bind is logged on a line of its own by the backend; the start-up
    // error says only that no port was reported.
    EXPECT_EQ(h.log->starting_with("[desktop] startup failed: "),
              std::vector<std::string>{"[desktop] startup failed: Embedded backend failed to report bound port"});
    EXPECT_FALSE(desktop_runtime_status(h.desktop->state()).ready);
}

TEST(Startup, ABackendThatNeverReportsItsPortIsGivenUpOn) {
    // Shared ownership keeps the flag alive for the launcher's copy, even if that thread outlives
    // this function.
    auto release = std::make_shared<std::atomic<bool>>(false);
    DesktopOptions options;
    options.timings.port_wait = std::chrono::milliseconds(300);
    // This launcher never calls the report callback and blocks until released, so only the port
    // wait can end the start-up.
    options.launch_backend = [release](const BackendConfig&, db::PoolHandle, AddressReport)
        -> Result<std::unique_ptr<RunningBackend>, Error> {
        while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return std::unexpected(Error("gave up"));
    };
    Harness h(std::move(options));
    // The flag is set only after this call returns. The sequence must therefore give up while the
    // launcher is still blocked; joining it first would hang here for good.
    h.desktop->startup_thread();
    *release = true;
    EXPECT_EQ(h.log->starting_with("[desktop] startup failed: "),
              std::vector<std::string>{
                  "[desktop] startup failed: Embedded backend did not report its bound port within 300 ms"});
    EXPECT_TRUE(h.shell.window("startup-error"));
}

TEST(Startup, AFailedReadyEventShowsTheErrorPageButKeepsTheState) {
    Harness h;
    h.shell.failing.insert("emit");
    h.desktop->startup_thread();
    EXPECT_EQ(h.log->starting_with("[desktop] startup failed: "),
              std::vector<std::string>{"[desktop] startup failed: Failed to emit desktop ready event: the page went away"});
    // The state is filled before the event goes out, so a failed emit leaves a running, ready
    // backend behind the error page.
    EXPECT_TRUE(desktop_runtime_status(h.desktop->state()).ready);
    EXPECT_TRUE(h.shell.window("startup-error"));
}

TEST(Setup, BuildsTheMainWindowOnceAndStartsTheSequence) {
    Harness h;
    h.desktop->setup_desktop();
    // The repeated call must do nothing: the shell has to record a single build of the main
    // window.
    h.desktop->setup_desktop();
    // Here the sequence runs on its own thread, so the test waits for its last log line before
    // looking at the recorded calls.
    ASSERT_TRUE(h.log->wait_for("[desktop:startup] total "));
    const auto calls = h.shell.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "build_main_window"), 1);
    // Nobody reported ready: the watchdog reveals the window once.
    ASSERT_TRUE(h.log->wait_for("[desktop] frontend ready signal timed out; revealing window"));
    // The log line may appear before the window has been focused, so the test polls for up to 500
    // x 10 ms = 5 seconds.
    for (int i = 0; i < 500 && !h.shell.window("main")->focused; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(h.shell.window("main")->visible);
    EXPECT_TRUE(h.shell.window("main")->focused);
}

TEST(Setup, AMainWindowThatCannotBeBuiltLeavesOnlyTheErrorPage) {
    Harness h;
    h.shell.failing.insert("build_main_window");
    h.desktop->setup_desktop();
    EXPECT_EQ(h.log->lines(), std::vector<std::string>{"[desktop] failed to build main window: Failed to build main "
                                                       "window: the window system refused"});
    ASSERT_TRUE(h.shell.window("startup-error"));
    EXPECT_NE(page_of(h.shell.window("startup-error")->url).find("Failed to build main window"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the watchdog: no thread was started
    EXPECT_EQ(h.log->lines().size(), 1u);
}

TEST(Watchdog, RevealsOnlyAHiddenMainWindowWithoutErrorPage) {
    // The first flag says whether a main window exists at all, the second whether it is visible.
    // With question_fails the window system cannot tell, and the watchdog must then leave the
    // window alone.
    const struct {
        const char* name;
        bool main;
        bool visible;
        bool error_window;
        bool question_fails;
        bool reveals;
    } cases[] = {
        {"hidden main", true, false, false, false, true},
        {"already revealed", true, true, false, false, false},
        {"error page shown", true, false, true, false, false},
        {"visibility unknown", true, false, false, true, false},
        {"no main window", false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        if (c.main) h.shell.set_window("main", {c.visible});
        if (c.error_window) h.shell.set_window("startup-error", {true});
        if (c.question_fails) h.shell.failing.insert("is_visible");
        h.desktop->startup_watchdog();
        const auto lines = h.log->lines();
        // The watchdog logs only when it reveals something, so an empty log stands for "left
        // alone" in all the other cases, including the one with no window to inspect.
        EXPECT_EQ(lines.size(), c.reveals ? 1u : 0u);
        if (c.reveals) {
            EXPECT_EQ(lines[0], "[desktop] frontend ready signal timed out; revealing window");
            EXPECT_TRUE(h.shell.window("main")->visible);
            EXPECT_TRUE(h.shell.window("main")->focused);
        }
    }
}

TEST(SecondInstance, BringsTheErrorPageElseTheMainWindowToTheFront) {
    {
        Harness h;
        // The values are visible, then minimized. Both windows start minimized, so the checks can
        // show that only the error page is restored and the main window stays as it was.
        h.shell.set_window("main", {false, true});
        h.shell.set_window("startup-error", {true, true});
        h.desktop->on_second_instance({"lumeth"}, "/");
        EXPECT_FALSE(h.shell.window("startup-error")->minimized);
        EXPECT_TRUE(h.shell.window("startup-error")->focused);
        EXPECT_TRUE(h.shell.window("main")->minimized);
    }
    {
        Harness h;
        h.shell.set_window("main", {true, true});
        h.desktop->on_second_instance({}, "");
        EXPECT_FALSE(h.shell.window("main")->minimized);
        EXPECT_TRUE(h.shell.window("main")->focused);
        EXPECT_TRUE(h.shell.window("main")->visible);
    }
    {
        Harness h;
        h.desktop->on_second_instance({}, "");
        // With no window to raise, the launch is ignored without a single recorded call to the
        // window system.
        EXPECT_TRUE(h.shell.calls().empty());
    }
}

TEST(ErrorWindow, ReplacesAHiddenMainWindowKeepsARevealedOneAndOpensOnce) {
    {
        Harness h;
        h.shell.set_window("main", {true});
        h.desktop->show_startup_error(Error("first", Error("cause not shown")));
        // While the page is open a later error is dropped, so the user keeps seeing the first
        // failure, which is usually the root of those that follow.
        h.desktop->show_startup_error(Error("second"));
        EXPECT_TRUE(h.shell.window("main"));
        const std::string page = page_of(h.shell.window("startup-error")->url);
        EXPECT_NE(page.find("first"), std::string::npos);
        EXPECT_EQ(page.find("second"), std::string::npos);
        EXPECT_EQ(page.find("cause not shown"), std::string::npos);
        const auto calls = h.shell.calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "build_error_window"), 1);
    }
    {
        DesktopOptions options;
        options.preferred_language = [] { return std::string("ko_KR.UTF-8"); };
        Harness h(std::move(options));
        h.shell.set_window("main", {false});
        // The message goes into HTML, so its markup has to be escaped: "<b>" must arrive as
        // "&lt;b&gt;" and be shown as text.
        h.desktop->show_startup_error(Error("<b>boom</b>"));
        EXPECT_FALSE(h.shell.window("main"));
        EXPECT_EQ(h.shell.window("startup-error")->title, "Lumeth 시작 오류");
        EXPECT_NE(page_of(h.shell.window("startup-error")->url).find("&lt;b&gt;boom&lt;/b&gt;"), std::string::npos);
    }
}

TEST(PhaseLine, CountsWholeMillisecondsAndNeverGoesBelowZero) {
    const auto start = std::chrono::steady_clock::now();
    // 1999 microseconds give 1 ms, not 2: the value is cut, not rounded.
    EXPECT_EQ(startup_phase_line("total", start, start + std::chrono::microseconds(1999)), "[desktop:startup] total 1ms");
    // An end one second before the start would give -1000 ms; it is held at 0.
    EXPECT_EQ(startup_phase_line("total", start, start - std::chrono::seconds(1)), "[desktop:startup] total 0ms");
}

}  // namespace
}  // namespace lumeth::desktop
