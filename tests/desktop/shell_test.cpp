// The real program under a virtual X server (the test runs inside xvfb-run): the fixture
// build (the shell's fixture page in place of the frontend) reports what it sees to a
// loopback recorder, and the program with the real frontend must reach "ready" under its
// content security policy. Screenshots of the screen land in the build tree.
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include "lumeth/desktop/core/app_data.h"
#include "lumeth/base/json.h"
#include "support/temp_dir.h"
#include "desktop/process.h"
#include "support/fakes/fake_server.h"

namespace lumeth::testing {
namespace {

using fakes::FakeServer;
using fakes::Reply;
using namespace std::chrono_literals;

const char* const kPhases[] = {"app_data_dir", "startup_lock", "jwt_secret", "encryption_secret", "pool+migrations",
                               "desktop_auth", "backend_bind", "desktop_ready_emit", "total"};

// Saves the whole virtual screen as a PNG under the build tree.
void screenshot(const std::string& name) {
    static const bool ready = gdk_init_check(nullptr, nullptr);
    ASSERT_TRUE(ready) << "no display";
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* pixels =
        gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    ASSERT_NE(pixels, nullptr);
    std::filesystem::create_directories(LUMETH_SCREENSHOT_DIR);
    const std::string path = std::string(LUMETH_SCREENSHOT_DIR) + "/" + name;
    GError* error = nullptr;
    EXPECT_TRUE(gdk_pixbuf_save(pixels, path.c_str(), "png", &error, nullptr)) << (error ? error->message : "");
    if (error) g_error_free(error);
    g_object_unref(pixels);
    std::cout << "screenshot: " << path << std::endl;
}

// Waits until the screen's top-left `width` × `height` pixels hold more than one colour: a
// web view paints a while after its load finishes, and an unpainted window is one flat colour.
bool wait_for_painted(int width, int height, std::chrono::seconds limit) {
    static const bool ready = gdk_init_check(nullptr, nullptr);
    if (!ready) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        GdkPixbuf* pixels = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), 0, 0, width, height);
        bool varied = false;
        if (pixels && gdk_pixbuf_get_n_channels(pixels) >= 3) {
            const guchar* data = gdk_pixbuf_read_pixels(pixels);
            const int stride = gdk_pixbuf_get_rowstride(pixels), channels = gdk_pixbuf_get_n_channels(pixels);
            for (int y = 0; y < height && !varied; y += 2)
                for (int x = 0; x < width && !varied; x += 2)
                    for (int c = 0; c < 3; ++c)
                        if (data[y * stride + x * channels + c] != data[c]) varied = true;
        }
        if (pixels) g_object_unref(pixels);
        if (varied) return true;
        std::this_thread::sleep_for(250ms);
    }
    return false;
}

// The page's reports, by kind; and the steps the test allows the page to take.
class Recorder {
public:
    Recorder() {
        server_.route("POST", "/report", [](const auto&) { return Reply::text(200, "ok"); });
        server_.route("GET", "/allowed", [this](const auto&) {
            std::lock_guard lock(mutex_);
            Reply reply = Reply::json(200, Json{{"steps", allowed_}});
            reply.headers.emplace_back("Access-Control-Allow-Origin", "*");
            return reply;
        });
    }
    // Every report, in arrival order (for failure messages).
    std::string all() const {
        std::string out;
        for (const auto& request : server_.requests_to("/report")) out += request.body + "\n";
        return out;
    }
    void allow(const std::string& step) {
        std::lock_guard lock(mutex_);
        allowed_.push_back(step);
    }
    std::string origin() const { return server_.origin(); }
    std::optional<Json> wait(const std::string& kind, std::chrono::milliseconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& request : server_.requests_to("/report")) {
                auto body = parse_json(request.body);
                if (body && body->is_object() && (*body)["kind"] == kind) return (*body)["data"];
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> allowed_;
    FakeServer server_;
};

struct Launch {
    TempDir home;
    std::filesystem::path data_dir() const { return home.path() / "data" / "io.lumethlabs.lumeth"; }
    std::map<std::string, std::optional<std::string>> env(const Recorder* recorder, const std::string& scenario = "ready") const {
        std::map<std::string, std::optional<std::string>> e{
            {"XDG_DATA_HOME", (home.path() / "data").string()},
            {"XDG_CACHE_HOME", (home.path() / "cache").string()},
            {"LUMETH_FIXTURE_SCENARIO", scenario},
            {"LANGUAGE", std::nullopt},
            {"LC_ALL", "C.UTF-8"},
        };
        if (recorder) e["LUMETH_FIXTURE_RECORDER"] = recorder->origin();
        return e;
    }
};

std::vector<std::string> phase_lines(ChildProcess& p) {
    std::vector<std::string> out;
    for (const auto& line : p.lines())
        if (line.starts_with("[desktop:startup] ")) out.push_back(line);
    return out;
}

// The page's ready signal reached the shell and the window is shown. On a loaded machine the
// signal may come after the watchdog's time-out, which then reveals the window first; but a
// signal that came in time must have revealed the window itself.
void expect_revealed_by_ready_signal(ChildProcess& program, std::chrono::milliseconds limit) {
    const std::string received = "[desktop] frontend ready signal received";
    ASSERT_TRUE(program.wait_for_line(received, limit)) << program.output();
    ASSERT_TRUE(program.wait_for_line("[desktop] window revealed ", 10s)) << program.output();
    const auto lines = program.lines();
    auto index_of = [&lines](std::string_view prefix) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].starts_with(prefix)) return i;
        return std::nullopt;
    };
    const auto timed_out = index_of("[desktop] frontend ready signal timed out");
    if (timed_out) {
        EXPECT_LT(*timed_out, index_of(received).value())
            << "the watchdog revealed the window although the ready signal came in time\n"
            << program.output();
    }
}

// The program with the real frontend, its page running the probes' shared kit and then one
// probe, which reports to `recorder`.
class FrontendProgram : public ::testing::Test {
protected:
    // Starts the program and waits until its start-up is done. With a `folder` (made here),
    // the folder chooser answers it and HOME is the launch's home folder.
    void start(const char* probe, const std::filesystem::path& folder = {}) {
        auto env = launch.env(&recorder);
        env["LUMETH_FIXTURE_PROBE"] = std::string(LUMETH_FRONTEND_PROBE_KIT) + ":" + probe;
        if (!folder.empty()) {
            std::filesystem::create_directories(folder);
            env["LUMETH_FIXTURE_FOLDER"] = folder.string();
            env["HOME"] = launch.home.path().string();
        }
        program.emplace(LUMETH_FRONTEND_FIXTURE_BIN, std::vector<std::string>{}, env);
        ASSERT_TRUE(program->wait_for_line("[desktop:startup] total ", 60s)) << program->output();
    }

    Recorder recorder;
    Launch launch;
    std::optional<ChildProcess> program;
};

TEST(FixtureProgram, StartsServesThePageAndAnswersTheCommands) {
    Recorder recorder;
    Launch launch;
    ChildProcess program(LUMETH_FIXTURE_BIN, {}, launch.env(&recorder));
    ASSERT_TRUE(program.wait_for_line("[desktop:startup] total ", 60s)) << program.output();
    const auto phases = phase_lines(program);
    ASSERT_EQ(phases.size(), 9u) << program.output();
    for (std::size_t i = 0; i < 9; ++i)
        EXPECT_TRUE(phases[i].starts_with(std::string("[desktop:startup] ") + kPhases[i] + " ")) << phases[i];

    // What the page saw of the shell.
    auto probes = recorder.wait("probes");
    ASSERT_TRUE(probes) << program.output();
    EXPECT_EQ((*probes)["desktop"], true);
    EXPECT_EQ((*probes)["backendReadyFalse"], true);
    EXPECT_EQ((*probes)["ipc"], true);
    EXPECT_EQ((*probes)["bootScriptRan"], true);          // the hashed inline script runs
    EXPECT_EQ((*probes)["evalBlocked"], true);            // no text becomes code
    EXPECT_EQ((*probes)["dynamicInlineBlocked"], true);   // no unhashed inline script
    EXPECT_EQ((*probes)["mainWorldHandler"], false);      // the handler lives in an isolated world
    auto frame = recorder.wait("frame");
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)["ipc"], "undefined");
    EXPECT_EQ((*frame)["desktop"], "undefined");
    EXPECT_EQ((*frame)["handler"], false);

    auto runtime = recorder.wait("runtime");
    ASSERT_TRUE(runtime);
    EXPECT_EQ((*runtime)["ready"], true);
    EXPECT_GT((*runtime)["apiPort"].get<int>(), 0);
    const std::string token = (*runtime)["token"];

    auto commands = recorder.wait("commands");
    ASSERT_TRUE(commands) << program.output();
    const std::map<std::string, Json> expected = {
        {"0:get_desktop_token", Json{{"ok", true}, {"value", token}}},
        {"1:get_desktop_token", Json{{"ok", true}, {"value", token}}},
        {"2:Get_desktop_token", Json{{"ok", false}, {"error", "Command Get_desktop_token not allowed by ACL"}}},
        {"3:get_desktop_token ", Json{{"ok", false}, {"error", "Command get_desktop_token  not allowed by ACL"}}},
        {"4:no_such_command", Json{{"ok", false}, {"error", "Command no_such_command not allowed by ACL"}}},
        {"5:plugin:process|exit", Json{{"ok", false}, {"error", "Command plugin:process|exit not allowed by ACL"}}},
        {"6:plugin:opener|open_path", Json{{"ok", false}, {"error", "Command plugin:opener|open_path not allowed by ACL"}}},
        {"7:plugin:opener|open_url", Json{{"ok", false}, {"error", "Not allowed to open url file:///etc/passwd"}}},
        {"8:plugin:window|set_title", Json{{"ok", false}, {"error", "Command plugin:window|set_title not allowed by ACL"}}},
        {"9:plugin:window|title", Json{{"ok", false}, {"error", "Command title not found"}}},
        {"10:plugin:dialog|ask", Json{{"ok", false}, {"error", "Command plugin:dialog|ask not allowed by ACL"}}},
        {"11:plugin:app|version", Json{{"ok", true}, {"value", "0.1.0"}}},
        {"12:plugin:app|name", Json{{"ok", true}, {"value", "Lumeth"}}},
        {"14:plugin:resources|close", Json{{"ok", true}, {"value", nullptr}}},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ((*commands)[key], value) << key;
    EXPECT_EQ((*commands)["13:plugin:event|listen"]["ok"], true);

    // The page reaches the backend from its own origin with the token.
    auto me = recorder.wait("me");
    ASSERT_TRUE(me);
    EXPECT_EQ((*me)["status"], 200) << me->dump();
    EXPECT_TRUE((*me)["body"]["email"].get<std::string>().starts_with("desktop+"));

    // Revealed by the page's ready call (or, when that came late, by the watchdog before it).
    auto ready = recorder.wait("ready");
    ASSERT_TRUE(ready);
    EXPECT_EQ(*ready, (Json{{"ok", true}, {"value", nullptr}}));
    expect_revealed_by_ready_signal(program, 10s);
    std::this_thread::sleep_for(700ms);
    screenshot("fixture-ready.png");

    // A later launch is handed to the running program and ends.
    ChildProcess later(LUMETH_FIXTURE_BIN, {}, launch.env(&recorder));
    EXPECT_EQ(later.wait_exit(30s), 0) << later.output();
    EXPECT_TRUE(later.wait_for_line("[desktop] Lumeth is already running", 1s)) << later.output();
    EXPECT_TRUE(program.wait_for_line("[desktop] later launch reported; bringing \"main\" to the front", 10s));
    EXPECT_TRUE(program.running());
}

TEST(FixtureProgram, RevealsTheWindowAfterTheWatchdogWhenThePageStaysSilent) {
    Recorder recorder;
    Launch launch;
    ChildProcess program(LUMETH_FIXTURE_BIN, {}, launch.env(&recorder, "silent"));
    ASSERT_TRUE(program.wait_for_line("[desktop:startup] total ", 60s)) << program.output();
    ASSERT_TRUE(recorder.wait("commands"));
    EXPECT_FALSE(program.wait_for_line("[desktop] window revealed ", 3s));  // still covered
    ASSERT_TRUE(program.wait_for_line("[desktop] frontend ready signal timed out; revealing window", 30s));
    EXPECT_TRUE(program.wait_for_line("[desktop] window revealed ", 5s));
    EXPECT_FALSE(program.wait_for_line("[desktop] frontend ready signal received", 1ms));
}

TEST(FixtureProgram, RestartsAsANewProcessThatTakesOverLockAndInstance) {
    Recorder recorder;
    Launch launch;
    ChildProcess program(LUMETH_FIXTURE_BIN, {}, launch.env(&recorder, "restart"));
    // The first process ends; the one it started (same output) runs the start-up again.
    EXPECT_EQ(program.wait_exit(60s), 0) << program.output();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::size_t totals = 0;
        for (const auto& line : program.lines()) totals += line.starts_with("[desktop:startup] total ");
        if (totals >= 2) break;
        std::this_thread::sleep_for(100ms);
    }
    std::size_t totals = 0, duplicates = 0;
    for (const auto& line : program.lines()) {
        totals += line.starts_with("[desktop:startup] total ");
        duplicates += line.starts_with("[desktop] duplicate desktop instance");
    }
    EXPECT_EQ(totals, 2u) << program.output();
    EXPECT_EQ(duplicates, 0u);
    EXPECT_TRUE(program.wait_for_line("[desktop] window revealed ", 30s));
    // The new process is the running instance now: a later launch is handed to it.
    ChildProcess later(LUMETH_FIXTURE_BIN, {}, launch.env(&recorder));
    EXPECT_EQ(later.wait_exit(30s), 0) << later.output();
    EXPECT_TRUE(later.wait_for_line("[desktop] Lumeth is already running", 1s)) << later.output();
}

TEST(FixtureProgram, ExitsQuietlyWhileAnotherProcessHoldsTheStartupLock) {
    Launch launch;
    ASSERT_TRUE(desktop::prepare_data_dir(launch.data_dir()));
    auto lock = desktop::acquire_startup_lock(launch.data_dir());
    ASSERT_TRUE(lock);
    ChildProcess program(LUMETH_FIXTURE_BIN, {}, launch.env(nullptr));
    EXPECT_EQ(program.wait_exit(60s), 0) << program.output();
    const auto phases = phase_lines(program);
    ASSERT_EQ(phases.size(), 1u) << program.output();
    EXPECT_TRUE(phases[0].starts_with("[desktop:startup] app_data_dir "));
    EXPECT_TRUE(program.wait_for_line("[desktop] duplicate desktop instance detected; exiting", 1s));
}

TEST(FixtureProgram, ShowsTheErrorPageForABrokenDatabase) {
    Launch launch;
    ASSERT_TRUE(desktop::prepare_data_dir(launch.data_dir()));
    {
        std::ofstream db(launch.data_dir() / "lumeth.db", std::ios::binary);
        db << std::string(8192, 'x');
    }
    ChildProcess program(LUMETH_FIXTURE_BIN, {}, launch.env(nullptr));
    ASSERT_TRUE(program.wait_for_line("[desktop] startup failed: Failed to create desktop SQLite pool: ", 60s))
        << program.output();
    ASSERT_TRUE(program.wait_for_line("[desktop] error page shown", 60s)) << program.output();
    EXPECT_TRUE(wait_for_painted(400, 300, 60s)) << "the error page never painted";
    EXPECT_TRUE(program.running());
    screenshot("startup-error.png");
    EXPECT_EQ(phase_lines(program).size(), 4u);  // up to encryption_secret
    // A later launch brings the error window forward.
    ChildProcess later(LUMETH_FIXTURE_BIN, {}, launch.env(nullptr));
    EXPECT_EQ(later.wait_exit(30s), 0) << later.output();
    EXPECT_TRUE(program.wait_for_line("[desktop] later launch reported; bringing \"startup-error\" to the front", 10s))
        << program.output();
}

TEST(Program, TheFrontendReportsReadyUnderThePolicy) {
    Launch launch;
    ChildProcess program(LUMETH_DESKTOP_BIN, {}, launch.env(nullptr));
    ASSERT_TRUE(program.wait_for_line("[desktop:startup] total ", 60s)) << program.output();
    expect_revealed_by_ready_signal(program, 60s);
    std::this_thread::sleep_for(2s);
    screenshot("frontend.png");
}

// The real frontend inside the shell: a refused first sign-in leaves the sign-in page in
// its desktop state (no form, the failure text and "Try again"); trying again signs the
// local user in (who then needs onboarding, completed by the probe). In the settings, "Browse" asks the shell's folder command (answered by
// the fixture) and "Add connection" sends that folder, a folder below the program's home
// folder: the list shows the new connection. Last, the writer's evidence "Open" stays in
// the window and leads back to the workspace.
TEST_F(FrontendProgram, TheSignInPageShowsTheDesktopStateAndRetriesAfterAFailedBootstrap) {
    const auto vault = launch.home.path() / "notes";
    ASSERT_NO_FATAL_FAILURE(start(LUMETH_FRONTEND_PROBE, vault));

    auto state = recorder.wait("desktop-sign-in", 60s);
    ASSERT_TRUE(state) << program->output();
    EXPECT_TRUE((*state)["path"].get<std::string>().starts_with("/auth/login")) << state->dump();
    EXPECT_EQ((*state)["title"], "Lumeth Desktop signs you in automatically");
    EXPECT_EQ((*state)["status"],
              "Lumeth Desktop could not finish automatic sign-in. Try again or restart the app.");
    EXPECT_EQ((*state)["forms"], 0);  // nobody types a password inside the desktop
    ASSERT_TRUE(program->wait_for_line("[desktop] window revealed ", 30s));
    std::this_thread::sleep_for(700ms);
    screenshot("frontend-sign-in-failed.png");
    recorder.allow("retry");

    // The local user still needs onboarding after the first start.
    auto signed_in = recorder.wait("signed-in", 60s);
    ASSERT_TRUE(signed_in) << program->output();
    EXPECT_EQ((*signed_in)["path"], "/onboarding");
    auto completed = recorder.wait("onboarding-completed", 30s);
    ASSERT_TRUE(completed);
    EXPECT_EQ((*completed)["status"], 200);
    EXPECT_EQ((*completed)["key"], 200);

    auto added = recorder.wait("vault", 60s);
    ASSERT_TRUE(added) << recorder.all() << program->output();
    EXPECT_EQ((*added)["value"], vault.string());
    EXPECT_TRUE((*added)["alert"].is_null()) << added->dump();
    EXPECT_TRUE((*added)["list"].is_null()) << added->dump();
    const std::string connection = (*added)["connection"].is_string() ? (*added)["connection"].get<std::string>() : "";
    EXPECT_NE(connection.find(std::filesystem::canonical(vault).string()), std::string::npos) << added->dump();
    std::this_thread::sleep_for(500ms);
    screenshot("frontend-vault-settings.png");

    // "Open" on an evidence item of the writer stays in this window (a new window would go
    // to the system opener) and carries the way back to the workspace.
    auto opened = recorder.wait("writer-open", 60s);
    ASSERT_TRUE(opened) << recorder.all() << program->output();
    const std::string output_id = (*opened)["output"].get<std::string>();
    EXPECT_TRUE((*opened)["path"].get<std::string>().starts_with("/notes/" + (*opened)["note"].get<std::string>()))
        << opened->dump();
    EXPECT_EQ((*opened)["returnTo"], "/writer/" + output_id);
    EXPECT_TRUE((*opened)["windowOpened"].is_null()) << opened->dump();
    auto back = recorder.wait("writer-back", 30s);
    ASSERT_TRUE(back) << recorder.all();
    EXPECT_EQ((*back)["path"], "/writer/" + output_id);
    std::this_thread::sleep_for(500ms);
    screenshot("frontend-writer-returned.png");
}

TEST(Program, EndsWithAnErrorStatusWhenThereIsNoDisplay) {
    Launch launch;
    auto env = launch.env(nullptr);
    env["DISPLAY"] = std::nullopt;
    env["WAYLAND_DISPLAY"] = std::nullopt;
    ChildProcess program(LUMETH_DESKTOP_BIN, {}, env);
    EXPECT_EQ(program.wait_exit(30s), 1);
    EXPECT_TRUE(program.wait_for_line("error while building Lumeth desktop app: ", 1s)) << program.output();
}

// The graph page inside the shell: the page loads its layout worker from the shell's own
// origin (the policy admits workers of 'self' only, no blob:) and draws a graph seeded
// through the entity and relation routes, with no policy violation.
TEST_F(FrontendProgram, TheGraphPageDrawsWithItsLayoutWorkerUnderThePolicy) {
    ASSERT_NO_FATAL_FAILURE(start(LUMETH_FRONTEND_GRAPH_PROBE));
    auto graph = recorder.wait("graph", 120s);
    ASSERT_TRUE(graph) << recorder.all() << program->output();
    EXPECT_EQ((*graph)["drawn"], "3") << graph->dump();
    EXPECT_EQ((*graph)["worker"], "true") << graph->dump();
    EXPECT_EQ((*graph)["firstFrame"], true) << graph->dump();  // sigma drew a frame (WebGL2)
    EXPECT_EQ((*graph)["labels"], 3) << graph->dump();        // one caption per edge over the canvas
    EXPECT_TRUE((*graph)["errors"].empty()) << graph->dump();
    const std::string origin = (*graph)["origin"].get<std::string>();
    ASSERT_FALSE((*graph)["workers"].empty()) << graph->dump();
    EXPECT_TRUE((*graph)["workers"][0].get<std::string>().starts_with(origin + "/assets/layout.worker-")) << graph->dump();
    EXPECT_TRUE((*graph)["violations"].empty()) << graph->dump();
    std::this_thread::sleep_for(2s);
    screenshot("frontend-graph.png");
}

// A session page inside the shell: WebKitGTK has no WebRTC, so the voice toggle is disabled
// with its reason, and pressing it asks the backend for no realtime client secret.
TEST_F(FrontendProgram, TheSessionVoiceToggleIsDisabledWithoutWebRtc) {
    ASSERT_NO_FATAL_FAILURE(start(LUMETH_FRONTEND_SESSIONS_PROBE));
    auto voice = recorder.wait("voice", 120s);
    ASSERT_TRUE(voice) << recorder.all() << program->output();
    EXPECT_EQ((*voice)["rtc"], "undefined") << voice->dump();
    EXPECT_EQ((*voice)["disabled"], true) << voice->dump();
    EXPECT_EQ((*voice)["note"], "Voice conversations need WebRTC, which this window does not have.") << voice->dump();
    EXPECT_EQ((*voice)["describedBy"], "session-voice-unavailable") << voice->dump();
    EXPECT_EQ((*voice)["panel"], false) << voice->dump();
    EXPECT_EQ((*voice)["secretRequests"], 0) << voice->dump();
    EXPECT_EQ((*voice)["resources"], 0) << voice->dump();
    EXPECT_TRUE((*voice)["errors"].empty()) << voice->dump();
    EXPECT_TRUE((*voice)["violations"].empty()) << voice->dump();
    ASSERT_TRUE(program->wait_for_line("[desktop] window revealed ", 30s)) << program->output();
    std::this_thread::sleep_for(2s);
    screenshot("frontend-session-voice.png");
}

// The token the page holds is refused while a note's words are unsaved (as a token that has run
// out): the page goes to sign-in with no question, the desktop signs in again by itself, and the
// note page that follows shows the words and stores them; nothing stays kept.
TEST_F(FrontendProgram, WordsTypedWhenTheTokenIsRefusedComeThroughTheSignInByItself) {
    ASSERT_NO_FATAL_FAILURE(start(LUMETH_FRONTEND_SIGNIN_PROBE));
    auto typed = recorder.wait("typed", 120s);
    ASSERT_TRUE(typed) << recorder.all() << program->output();
    EXPECT_EQ((*typed)["editor"], "Old words lapsed1") << typed->dump();
    auto after = recorder.wait("after-sign-in", 120s);
    ASSERT_TRUE(after) << recorder.all() << program->output();
    EXPECT_EQ((*after)["editor"], "Old words lapsed1") << after->dump();
    EXPECT_EQ((*after)["stored"], "<p>Old words lapsed1</p>") << after->dump();
    EXPECT_EQ((*after)["title"], "Desktop garden") << after->dump();
    EXPECT_EQ((*after)["tags"], Json::array({"garden"})) << after->dump();
    EXPECT_TRUE((*after)["kept"].empty()) << after->dump();
    EXPECT_TRUE((*after)["token"].is_null()) << after->dump();  // inside the desktop the token stays in memory
    bool signed_in_again = false;
    for (const auto& path : (*after)["paths"])
        if (path.get<std::string>().starts_with("/auth/login?returnUrl=")) signed_in_again = true;
    EXPECT_TRUE(signed_in_again) << after->dump();
    EXPECT_TRUE((*after)["errors"].empty()) << after->dump();
    EXPECT_TRUE((*after)["violations"].empty()) << after->dump();
    auto steady = recorder.wait("steady", 30s);
    ASSERT_TRUE(steady) << recorder.all();
    EXPECT_EQ((*steady)["editor"], "Old words lapsed1") << steady->dump();
    EXPECT_EQ((*steady)["loading"], false) << steady->dump();
    std::this_thread::sleep_for(500ms);
    screenshot("frontend-note-after-sign-in.png");
}

// A note open in the window while another writer stores a newer version: the page's next save
// names the version it built on and is refused, so the newer words stay stored; the page keeps
// its words with the caret and says so, and "Save my version" stores them on the newer version,
// which stays as an earlier one.
TEST_F(FrontendProgram, ANoteChangedElsewhereWhileItsPageIsOpenIsNotOverwrittenUnasked) {
    ASSERT_NO_FATAL_FAILURE(start(LUMETH_FRONTEND_STORED_PROBE));
    auto held = recorder.wait("held", 120s);
    ASSERT_TRUE(held) << recorder.all() << program->output();
    EXPECT_EQ((*held)["first"], true) << held->dump();
    EXPECT_EQ((*held)["other"], 201) << held->dump();
    EXPECT_EQ((*held)["noticed"], true) << held->dump();
    EXPECT_EQ((*held)["editor"], "Old words first second") << held->dump();
    EXPECT_EQ((*held)["stored"], "<p>Their words</p>") << held->dump();
    EXPECT_EQ((*held)["version"], 3) << held->dump();
    EXPECT_EQ((*held)["status"], "changed") << held->dump();
    EXPECT_EQ((*held)["focused"], true) << held->dump();
    auto mine = recorder.wait("saved-mine", 60s);
    ASSERT_TRUE(mine) << recorder.all();
    EXPECT_EQ((*mine)["pressed"], true) << mine->dump();
    EXPECT_EQ((*mine)["stored"], "<p>Old words first second</p>") << mine->dump();
    EXPECT_EQ((*mine)["title"], "Desktop roses") << mine->dump();
    EXPECT_EQ((*mine)["version"], 4) << mine->dump();
    EXPECT_EQ((*mine)["earlier"], "<p>Their words</p>") << mine->dump();
    EXPECT_EQ((*mine)["notice"], false) << mine->dump();
    EXPECT_TRUE((*mine)["errors"].empty()) << mine->dump();
    EXPECT_TRUE((*mine)["violations"].empty()) << mine->dump();
    screenshot("frontend-note-saved-mine.png");
}

// An ended session's review inside the shell offers the export to a local markdown vault
// (a desktop-only section): with one connected vault the export runs and reports the file
// it wrote; with two it is disabled and says why.
TEST_F(FrontendProgram, TheEndedReviewExportsToTheOneLocalVaultAndNotWithTwo) {
    const auto vault = launch.home.path() / "notes";
    std::filesystem::create_directories(launch.home.path() / "notes2");
    ASSERT_NO_FATAL_FAILURE(start(LUMETH_FRONTEND_REVIEW_PROBE, vault));

    auto seeded = recorder.wait("seeded", 60s);
    ASSERT_TRUE(seeded) << recorder.all() << program->output();
    EXPECT_EQ((*seeded)["connection"], 201) << seeded->dump();
    EXPECT_EQ((*seeded)["ended"], 200) << seeded->dump();

    auto one = recorder.wait("export-one", 60s);
    ASSERT_TRUE(one) << recorder.all() << program->output();
    EXPECT_EQ((*one)["button"], "Export to markdown vault") << one->dump();
    EXPECT_EQ((*one)["disabled"], false) << one->dump();
    EXPECT_TRUE((*one)["errors"].empty()) << one->dump();
    auto exported = recorder.wait("exported", 30s);
    ASSERT_TRUE(exported) << recorder.all();
    EXPECT_TRUE((*exported)["toast"].get<std::string>().starts_with("Exported to Lumeth/")) << exported->dump();

    auto second = recorder.wait("second-connection", 30s);
    ASSERT_TRUE(second) << recorder.all();
    EXPECT_EQ((*second)["status"], 201) << second->dump();
    auto two = recorder.wait("export-two", 60s);
    ASSERT_TRUE(two) << recorder.all() << program->output();
    EXPECT_EQ((*two)["disabled"], true) << two->dump();
    EXPECT_EQ((*two)["note"], "Multiple local vaults are connected. Choose one in Settings before exporting.") << two->dump();
    std::this_thread::sleep_for(500ms);
    screenshot("frontend-session-review-export.png");
}

}  // namespace
}  // namespace lumeth::testing
