// The command bridge: the permission check's texts, the four desktop commands and the
// facility commands, through the bridge as the page calls them.
#include <gtest/gtest.h>

#include <future>

#include "lumeth/desktop/core/commands.h"
#include "desktop/desktop_harness.h"

namespace lumeth::desktop {
namespace {

using testing::Harness;

// Sends one command through the bridge and turns its callback answer into a return value, so a
// test reads like a plain call. The default label and url are the main window and its bundled
// page, which the permission check accepts for the known commands. There is no time limit, so a
// command that does not answer would block the test here.
Result<Json, std::string> call(Harness& h, std::string command, Json args = Json::object(),
                               std::string label = "main", std::string url = "lumeth://localhost/index.html") {
    // Held by a shared pointer because a std::promise cannot be copied, while a lambda holding the
    // pointer can. The callback also keeps the promise alive until it has answered.
    auto promise = std::make_shared<std::promise<Result<Json, std::string>>>();
    auto answer = promise->get_future();
    h.desktop->bridge().dispatch({std::move(command), std::move(args), std::move(label), std::move(url)},
                                 [promise](Result<Json, std::string> r) { promise->set_value(std::move(r)); });
    return answer.get();
}

// Most rows are stopped by the permission check, which looks at the window label, the page address
// and the exact command name, and names the whole command in its text. The last two rows pass the
// check but have no handler behind them, so their text is "not found" with just the part after the
// bar: "plugin:window|title" gives "Command title not found".
TEST(Bridge, RefusesWithTheTextOfTheCheckThatFailed) {
    Harness h;
    const struct {
        std::string command;
        std::string label;
        std::string url;
        std::string error;
    } cases[] = {
        {"get_desktop_runtime", "startup-error", "lumeth://localhost/", "Command get_desktop_runtime not allowed by ACL"},
        {"get_desktop_runtime", "main", "https://example.com/", "Command get_desktop_runtime not allowed by ACL"},
        {"Get_desktop_token", "main", "lumeth://localhost/", "Command Get_desktop_token not allowed by ACL"},
        {"get_desktop_token ", "main", "lumeth://localhost/", "Command get_desktop_token  not allowed by ACL"},
        {"no_such_command", "main", "lumeth://localhost/", "Command no_such_command not allowed by ACL"},
        {"plugin:process|exit", "main", "lumeth://localhost/", "Command plugin:process|exit not allowed by ACL"},
        {"plugin:opener|open_path", "main", "lumeth://localhost/", "Command plugin:opener|open_path not allowed by ACL"},
        {"plugin:window|set_title", "main", "lumeth://localhost/", "Command plugin:window|set_title not allowed by ACL"},
        {"plugin:window|title", "main", "lumeth://localhost/", "Command title not found"},
        {"plugin:menu|new", "main", "lumeth://localhost/", "Command new not found"},
    };
    for (const auto& c : cases) {
        auto answer = call(h, c.command, Json::object(), c.label, c.url);
        // Stops the test when a command is let through, because the next line may read the error
        // only if there is one.
        ASSERT_FALSE(answer) << c.command;
        EXPECT_EQ(answer.error(), c.error);
    }
}

// Here the handler is asked directly, without label or url, so the permission check plays no part.
// It returns whether it knows the name, which is separate from how the command turns out:
// get_desktop_token counts as known although this harness has nothing to make a token from.
TEST(Bridge, InvokeHandlerKnowsOnlyTheFourExactNames) {
    Harness h;
    for (const char* name : {"get_desktop_runtime", "get_desktop_token", "notify_frontend_ready", "pick_local_vault_directory"})
        EXPECT_TRUE(h.desktop->bridge().invoke_handler(name, [](auto) {})) << name;
    // A different case, a trailing space, a mere prefix and an empty name must each miss, so the
    // lookup may neither trim nor fold what it is given.
    for (const char* name : {"Get_desktop_token", "get_desktop_token ", "get_desktop", ""})
        EXPECT_FALSE(h.desktop->bridge().invoke_handler(name, [](auto) {})) << name;
}

// The startup thread is not run here, so the slots of the state start empty and the test fills
// them one at a time to see how the answers change.
TEST(Bridge, DesktopCommandsAnswerFromTheState) {
    Harness h;
    EXPECT_EQ(dump_json(call(h, "get_desktop_runtime").value()), R"({"ready":false,"apiPort":null,"token":null})");
    // With no token cached, the command goes on to make one and stops at the empty data directory
    // slot.
    EXPECT_EQ(call(h, "get_desktop_token").error(), "Desktop app data dir unavailable");

    // A port alone is reported but leaves ready false; the token written below is what turns it
    // true.
    h.desktop->state().api_port->write(4242);
    EXPECT_EQ(dump_json(call(h, "get_desktop_runtime").value()), R"({"ready":false,"apiPort":4242,"token":null})");
    h.desktop->state().desktop_token->write("tok");
    EXPECT_EQ(dump_json(call(h, "get_desktop_runtime").value()), R"({"ready":true,"apiPort":4242,"token":"tok"})");
    // Answered from the cache, as the data directory slot is still empty. The second call shows
    // that reading leaves the token in its slot; had the first removed it, the second would fail
    // with the data directory text.
    EXPECT_EQ(call(h, "get_desktop_token").value(), "tok");
    EXPECT_EQ(call(h, "get_desktop_token").value(), "tok");
}

// The slots are looked at in the order token cache, data directory, JWT secret, pool, and the
// first one that cannot serve decides the text. So each row fills the slots before the one it
// tests. An unusable slot and an empty one give different texts, except that an empty token cache
// is no error but the reason to go on.
TEST(Bridge, TokenTextsFollowTheSlotsInOrder) {
    struct Case {
        const char* name;
        std::function<void(DesktopState&)> prepare;
        std::string error;
    };
    const Case cases[] = {
        {"cache unusable", [](DesktopState& s) { s.desktop_token->mark_unusable(); }, "Failed to access desktop token cache"},
        {"dir unusable", [](DesktopState& s) { s.app_data_dir->mark_unusable(); }, "Failed to access desktop app data dir"},
        {"dir empty", [](DesktopState&) {}, "Desktop app data dir unavailable"},
        {"secret unusable",
         [](DesktopState& s) {
             // The value only has to be present: the call ends at a later slot, whose text the row
             // expects.
             s.app_data_dir->write("/tmp");
             s.jwt_secret->mark_unusable();
         },
         "Failed to access desktop JWT secret"},
        {"secret empty", [](DesktopState& s) { s.app_data_dir->write("/tmp"); }, "Desktop JWT secret unavailable"},
        {"pool unusable",
         [](DesktopState& s) {
             s.app_data_dir->write("/tmp");
             s.jwt_secret->write("x");
             s.pool->mark_unusable();
         },
         "Failed to access desktop pool"},
        {"pool empty",
         [](DesktopState& s) {
             s.app_data_dir->write("/tmp");
             s.jwt_secret->write("x");
         },
         "Desktop database pool unavailable"},
    };
    for (const auto& c : cases) {
        // A new state for each row, since values and unusable marks left by one row would change
        // which slot the next one stops at.
        DesktopState state;
        c.prepare(state);
        EXPECT_EQ(get_desktop_token(state).error(), c.error) << c.name;
    }
}

TEST(Bridge, MintsATokenWhenNoneIsCachedAndReportsMintingFailures) {
    Harness h;
    // Called directly on the test's own thread, so the slots it fills can be read as soon as it
    // returns.
    h.desktop->startup_thread();
    auto& state = h.desktop->state();
    // The outer value() is the access to the slot and the inner one its content; either throws,
    // and so fails the test, if the startup left no token.
    const std::string first = state.desktop_token->read().value().value();
    (void)state.desktop_token->take();
    const auto minted = call(h, "get_desktop_token");
    ASSERT_TRUE(minted) << minted.error();
    EXPECT_NE(minted->get<std::string>(), "");
    // The new token must also be written back to the cache, or each later call would mint another.
    EXPECT_EQ(state.desktop_token->read().value().value(), minted->get<std::string>());

    (void)state.desktop_token->take();
    // The file has to go first, because a directory cannot be created under a name that a file
    // holds.
    std::filesystem::remove(h.dir / "desktop-user-id.txt");
    std::filesystem::create_directory(h.dir / "desktop-user-id.txt");  // cannot be read as a file
    const auto failed = call(h, "get_desktop_token");
    ASSERT_FALSE(failed);
    // The command puts its own prefix before the minting error, which carries the full path of the
    // file it could not read.
    EXPECT_EQ(failed.error(), "Failed to refresh desktop token: Failed to read desktop user id at " +
                                  (h.dir / "desktop-user-id.txt").string());
    (void)first;
}

// Each block has its own harness, so windows and injected failures do not carry over. The blocks
// cover in turn a hidden main window, a visible error page, a failing show, a failing focus and no
// window at all.
TEST(Bridge, NotifyFrontendReadyRevealsMainUnlessTheErrorPageIsShown) {
    {
        Harness h;
        // The single value sets visible; the other members keep their defaults, so the window
        // starts hidden and unfocused.
        h.shell.set_window("main", {false});
        EXPECT_TRUE(h.log->starting_with("[desktop] frontend ready signal received").empty());
        EXPECT_EQ(call(h, "notify_frontend_ready").value(), Json(nullptr));
        EXPECT_TRUE(h.shell.window("main")->visible);
        EXPECT_TRUE(h.shell.window("main")->focused);
        EXPECT_EQ(h.log->starting_with("[desktop] frontend ready signal received").size(), 1u);
    }
    {
        Harness h;
        h.shell.set_window("main", {false});
        // With the error page visible, main must stay hidden, yet the command still answers null
        // rather than an error.
        h.shell.set_window("startup-error", {true});
        EXPECT_EQ(call(h, "notify_frontend_ready").value(), Json(nullptr));
        EXPECT_FALSE(h.shell.window("main")->visible);
    }
    {
        Harness h;
        h.shell.set_window("main", {false});
        // A failed show is reported to the page: the command's prefix is followed by the fake's
        // own text, "show failed".
        h.shell.failing.insert("show");
        EXPECT_EQ(call(h, "notify_frontend_ready").error(), "Failed to show main window: show failed");
    }
    {
        Harness h;
        h.shell.set_window("main", {false});
        // A failed focus is not reported, because the window is already visible by then.
        h.shell.failing.insert("focus");
        EXPECT_EQ(call(h, "notify_frontend_ready").value(), Json(nullptr));
        EXPECT_TRUE(h.shell.window("main")->visible);
    }
    {
        // The fake would answer a show with "no such window" here, so the null shows that a
        // missing main window is not treated as an error.
        Harness h;
        EXPECT_EQ(call(h, "notify_frontend_ready").value(), Json(nullptr));
    }
}

TEST(Bridge, ThePickerAnswersThePathOrNull) {
    Harness h;
    // The fake's folder answer is still empty, which stands for a cancelled dialog and must become
    // null, not an error.
    EXPECT_EQ(call(h, "pick_local_vault_directory").value(), Json(nullptr));
    h.shell.folder_answer = "/home/someone/notes";
    EXPECT_EQ(call(h, "pick_local_vault_directory").value(), Json("/home/someone/notes"));
}

TEST(Bridge, TheOpenerOpensOnlyAllowedAddresses) {
    Harness h;
    EXPECT_EQ(call(h, "plugin:opener|open_url", {{"url", "https://example.com/x"}}).value(), Json(nullptr));
    EXPECT_EQ(call(h, "plugin:opener|open_url", {{"url", "mailto:a@example.com"}}).value(), Json(nullptr));
    EXPECT_EQ(call(h, "plugin:opener|open_url", {{"url", "file:///etc/passwd"}}).error(),
              "Not allowed to open url file:///etc/passwd");
    // The refused file address is absent from the list, so the check comes before the shell is
    // asked to open anything.
    EXPECT_EQ(h.shell.opened_urls, (std::vector<std::string>{"https://example.com/x", "mailto:a@example.com"}));
}

TEST(Bridge, FacilityCommandsTheFrontendUses) {
    Harness h;
    EXPECT_EQ(call(h, "plugin:app|version").value(), Json("0.1.0"));
    EXPECT_EQ(call(h, "plugin:app|name").value(), Json("Lumeth"));
    EXPECT_EQ(call(h, "plugin:app|identifier").value(), Json("io.lumethlabs.lumeth"));
    // Just the type is checked, so the test does not depend on how listener numbers are given out.
    EXPECT_TRUE(call(h, "plugin:event|listen", {{"event", "lumeth:desktop-ready"}}).value().is_number());
    EXPECT_EQ(call(h, "plugin:event|unlisten", {{"event", "lumeth:desktop-ready"}}).value(), Json(nullptr));
    // Nothing was opened under this number, and closing it must still succeed.
    EXPECT_EQ(call(h, "plugin:resources|close", {{"rid", 1}}).value(), Json(nullptr));
    EXPECT_EQ(call(h, "plugin:event|emit", {{"event", "lumeth:ping"}, {"payload", {{"a", 1}}}}).value(), Json(nullptr));
    // Exactly one event also shows that none of the commands above emitted anything to the page.
    // The payload arrives as compact JSON text, not as an object.
    ASSERT_EQ(h.shell.events().size(), 1u);
    EXPECT_EQ(h.shell.events()[0].name, "lumeth:ping");
    EXPECT_EQ(h.shell.events()[0].payload, R"({"a":1})");
    // The space and the exclamation mark make the event name invalid, so the command must answer
    // with an error.
    EXPECT_FALSE(call(h, "plugin:event|emit", {{"event", "bad name!"}}));
    EXPECT_EQ(call(h, "plugin:process|restart").value(), Json(nullptr));
    EXPECT_EQ(h.shell.calls().back(), "relaunch");
    EXPECT_EQ(call(h, "plugin:updater|install").error(), "No verified update has been downloaded; download it first");
}

}  // namespace
}  // namespace lumeth::desktop
