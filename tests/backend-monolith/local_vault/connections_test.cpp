// Connecting, listing, removing and requesting scans over HTTP against a real server.
#include <gtest/gtest.h>

#include <filesystem>

#include "local_vault_fixture.h"
#include "lumeth/base/settings.h"

namespace lumeth::testing {
namespace {

// Sends requests to the connection routes and checks the answer as well as the rows left in the
// database. Error bodies are compared whole against helpers like this one, which puts the fixed
// "Conflict: " prefix before the message. Tests create folders below the fixture's home folder,
// connect them by path and follow up with the returned connection id. Where a state is hard to
// reach through the routes, such as a scan in progress, they set it by SQL.
std::string conflict(const std::string& message) { return error_body("CONFLICT", "Conflict: " + message); }

// Adds nothing to the fixture. It gives these tests their own suite name and the default
// constructor, in contrast to the suite at the end that passes false.
class LocalVaultConnections : public LocalVaultFixture {};

TEST_F(LocalVaultConnections, ConnectsAFolderAndQueuesItsFirstScan) {
    EXPECT_EQ(call("GET", kConnections).body, "[]");
    const std::string notes = folder("notes");
    // The blanks and the newline around the path are trimmed and the unknown member is ignored:
    // the listing below shows the bare path.
    auto created = call("POST", kConnections, Json{{"vault_path", "  " + notes + "\n"}, {"other", 1}});
    ASSERT_EQ(created.status, 201u) << created.body;
    EXPECT_EQ(members(created.json()), std::vector<std::string>{"connection_id"});
    const std::string id = created.json()["connection_id"];

    const Json c = listed(id);
    // The comparison takes in the full list of members and their order, so a field added to or
    // dropped from the answer fails here.
    EXPECT_EQ(members(c), (std::vector<std::string>{"connection_id", "vault_id", "vault_path", "vault_name",
                                                    "vault_flavor", "last_scan_at", "note_count", "status",
                                                    "error_message", "created_at"}));
    EXPECT_EQ(c["vault_id"], account.vault_id);
    EXPECT_EQ(c["vault_path"], notes);
    EXPECT_EQ(c["vault_name"], "notes");
    EXPECT_EQ(c["vault_flavor"], "plain");
    EXPECT_EQ(c["status"], "idle");
    EXPECT_EQ(c["note_count"], 0);
    EXPECT_TRUE(c["last_scan_at"].is_null());
    EXPECT_TRUE(c["error_message"].is_null());
    // Connecting has to leave one pending scan whose payload names this connection, without a
    // separate request from the user.
    EXPECT_EQ(count("SELECT COUNT(*) FROM job WHERE job_type = 'ScanLocalVault' AND status = 'pending' AND "
                    "json_extract(payload, '$.data.connection_id') = ?",
                    id),
              1);

    // While the first scan waits, a request is refused; while it runs, too; then one is queued.
    const std::string scan = std::string(kConnections) + "/" + id + "/scan";
    EXPECT_EQ(call("POST", scan).body, conflict("Scan already queued or in progress"));
    // The first scan job is still pending, yet the message changes. The connection's own status is
    // thus looked at before the queue.
    exec("UPDATE local_vault_connection SET status = 'scanning' WHERE connection_id = ?", id);
    EXPECT_EQ(call("POST", scan).body, conflict("Scan already in progress"));
    exec("UPDATE local_vault_connection SET status = 'idle' WHERE connection_id = ?", id);
    // Setting the status back to idle is not enough, because the pending job alone would still
    // refuse the request.
    finish_queued_scans();
    auto queued = call("POST", scan);
    ASSERT_EQ(queued.status, 202u) << queued.body;
    EXPECT_EQ(text("SELECT job_type FROM job WHERE job_id = ?", queued.json()["job_id"].get<std::string>()),
              "ScanLocalVault");
}

TEST_F(LocalVaultConnections, RefusesFoldersThatCannotBeConnected) {
    const std::string file = write("plain.txt", "x");
    // The name continues that of the home folder, so a plain text prefix test would let it in.
    // Only a comparison by whole path components keeps it out.
    const std::string outside = home() + "2";
    std::filesystem::create_directories(outside);
    struct Case {
        std::string path;
        std::string body;
    };
    // The messages repeat the path after trimming, so three blanks leave nothing after the colon.
    // A tilde is not expanded. The sibling folder and the root do exist, which is why they get as
    // far as the home check.
    const Case cases[] = {
        {"  " + home() + "/missing ", bad_request("Vault path does not exist: " + home() + "/missing")},
        {"~/notes", bad_request("Vault path does not exist: ~/notes")},
        {"   ", bad_request("Vault path does not exist: ")},
        {file, bad_request("Vault path is not a directory: " + file)},
        {outside, bad_request("Vault path must be under your home directory")},
        {"/", bad_request("Vault path must be under your home directory")},
    };
    for (const auto& c : cases) EXPECT_EQ(call("POST", kConnections, Json{{"vault_path", c.path}}).body, c.body) << c.path;
    // No file name holds a NUL: the path is refused whole, not read up to the NUL.
    folder("vaultA");
    for (const std::string& tail : {std::string("/../../.."), std::string()}) {
        // Text read up to the NUL would name the existing vaultA and be accepted. The first tail
        // climbs above the home folder if the path is resolved as text. The NUL is added as a
        // counted string because a literal would end there.
        const std::string with_nul = home() + "/vaultA" + std::string(1, '\0') + tail;
        EXPECT_EQ(call("POST", kConnections, Json{{"vault_path", with_nul}}).body,
                  bad_request("Vault path does not exist: " + with_nul))
            << tail;
    }
    std::filesystem::remove_all(outside);
    // A value of the wrong type is turned down when the body is read, with 422, before any rule
    // about paths applies.
    EXPECT_EQ(call("POST", kConnections, Json{{"vault_path", 3}}).status, 422u);
    // Together with the job count below, this shows that no refusal above left a row or a scan
    // behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_vault_connection"), 0);
    EXPECT_EQ(jobs_of("ScanLocalVault"), 0);
}

TEST_F(LocalVaultConnections, TheHomeFolderItselfPassesAndNoHomeRefusesEverything) {
    // The home folder counts as lying under itself.
    connect(home());
    // With an empty HOME there is nothing to compare against, and the rule then refuses instead of
    // letting everything through. The folder used here would pass otherwise.
    set_setting("HOME", "");
    EXPECT_EQ(call("POST", kConnections, Json{{"vault_path", folder("later")}}).body,
              bad_request("Vault path must be under your home directory"));
    set_setting("HOME", home_dir.path().string());
}

TEST_F(LocalVaultConnections, AHomeReachedThroughALinkStillAdmitsItsFolders) {
    const auto link = std::filesystem::path(home() + "-link");
    std::filesystem::create_directory_symlink(home(), link);
    set_setting("HOME", link.string());
    // Both the setting and the path sent name the link, but the stored path is the real folder.
    // The home setting must be resolved in the same way, or the resolved path would seem to lie
    // outside it.
    const std::string id = connect(link.string());
    // HOME is set back before the link is removed, so that the setting does not point at a path
    // that is gone.
    set_setting("HOME", home_dir.path().string());
    std::filesystem::remove(link);
    EXPECT_EQ(listed(id)["vault_path"], home());
}

TEST_F(LocalVaultConnections, ALinkConnectsItsTargetOnce) {
    const std::string target = folder("real");
    std::filesystem::create_directory_symlink(target, home() + "/alias");
    const std::string id = connect(home() + "/alias");
    EXPECT_EQ(listed(id)["vault_path"], target);
    // The trailing "/." is different text for the same folder. Duplicates are found by the
    // resolved path, so the alias, the target and this spelling all count as one, and the message
    // names the connection that already holds it.
    EXPECT_EQ(call("POST", kConnections, Json{{"vault_path", target + "/."}}).body,
              conflict("Vault path already connected: " + id));
    // Another vault may connect the same folder.
    auto other = server.create_account();
    EXPECT_EQ(call("POST", kConnections, Json{{"vault_path", target}}, other.token).status, 201u);
}

TEST_F(LocalVaultConnections, DetectsTheFlavour) {
    struct Case {
        std::string name;
        std::vector<std::string> dirs;
        std::vector<std::string> files;
        std::string flavor;
    };
    // The markers are checked by kind and not just by name: .obsidian must be a folder, and a
    // logseq folder needs its config.edn. A folder with both markers counts as obsidian.
    const Case cases[] = {
        {"both", {"both/.obsidian", "both/logseq"}, {"both/logseq/config.edn"}, "obsidian"},
        {"obsidian-file", {"obsidian-file"}, {"obsidian-file/.obsidian"}, "plain"},
        {"graph", {"graph/logseq"}, {"graph/logseq/config.edn"}, "logseq"},
        {"no-config", {"no-config/logseq"}, {}, "plain"},
    };
    for (const auto& c : cases) {
        for (const auto& d : c.dirs) folder(d);
        for (const auto& f : c.files) write(f, "");
        EXPECT_EQ(listed(connect(home() + "/" + c.name))["vault_flavor"], c.flavor) << c.name;
    }
}

TEST_F(LocalVaultConnections, NamesAFolderOfBlanksByItsPath) {
    // Reached through a link: the path sent is trimmed, the canonical one is not.
    const std::string blank = folder("   ");
    std::filesystem::create_directory_symlink(blank, home() + "/blank-link");
    // The last path component is three blanks, which would make an empty name, so the full path
    // stands in. Sent directly, the path would lose those blanks in trimming and point at the home
    // folder.
    EXPECT_EQ(listed(connect(home() + "/blank-link"))["vault_name"], blank);
}

TEST_F(LocalVaultConnections, KeepsToTheCallersVaultAndRole) {
    const std::string id = connect(folder("mine"));
    auto other = server.create_account();
    for (const char* method : {"POST", "DELETE"}) {
        const std::string target = std::string(kConnections) + "/" + id + (method == std::string("POST") ? "/scan" : "");
        // A connection of another vault gets the same answer as an id that does not exist, so the
        // reply does not tell a stranger that the id is in use.
        EXPECT_EQ(call(method, target, nullptr, other.token).body, not_found("Local vault connection not found: " + id));
    }
    EXPECT_EQ(call("GET", kConnections, nullptr, other.token).body, "[]");
    EXPECT_EQ(call("DELETE", std::string(kConnections) + "/nope").body,
              not_found("Local vault connection not found: nope"));

    auto viewer = add_member("viewer");
    EXPECT_EQ(call("GET", kConnections, nullptr, viewer.token).json().size(), 1u);
    // The viewer belongs to the vault, so the refusal is 403 and not "not found": listing is
    // allowed, changing is not. The first pair spells out its type because a bare braced list
    // gives the loop nothing to deduce from.
    for (auto [method, target] : {std::pair<std::string, std::string>{"DELETE", std::string(kConnections) + "/" + id},
                                  {"POST", std::string(kConnections) + "/" + id + "/scan"}})
        EXPECT_EQ(call(method, target, nullptr, viewer.token).status, 403u) << method;
    EXPECT_EQ(call("POST", kConnections, Json{{"vault_path", folder("v")}}, viewer.token).status, 403u);
}

TEST_F(LocalVaultConnections, RemovalSoftDeletesTheImportedNotesAndQueuesTheirDeletion) {
    const std::string dir = folder("removed");
    write("removed/a.md", "A");
    write("removed/b.md", "B");
    const std::string id = connect(dir);
    ASSERT_TRUE(scan(id));
    ASSERT_EQ(live_notes(), 2);
    const std::string a = *doc_of(id, "a.md");
    // A note the user deleted already is still queued for deletion.
    ASSERT_EQ(call("DELETE", "/api/v1/notes/" + a).status, 200u);
    // Taken after the user's own deletion, so that a job queued by that request is part of the
    // starting count.
    const auto before = jobs_of("DeleteDocument");

    auto removed = call("DELETE", std::string(kConnections) + "/" + id);
    ASSERT_EQ(removed.status, 200u) << removed.body;
    EXPECT_EQ(removed.body, R"({"success":true})");
    EXPECT_EQ(live_notes(), 0);
    // Two more jobs: one for b.md, which was live, and one for a.md, which was deleted before.
    EXPECT_EQ(jobs_of("DeleteDocument"), before + 2);
    // The per-file records go with the connection; otherwise they would refer to a connection that
    // is no longer listed.
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_vault_file_hash WHERE connection_id = ?", id), 0);
    EXPECT_EQ(call("GET", kConnections).body, "[]");
}

class LocalVaultSwitchedOff : public LocalVaultFixture {
protected:
    // Passing false starts the fixture with the feature switched off.
    LocalVaultSwitchedOff() : LocalVaultFixture(false) {}
};

TEST_F(LocalVaultSwitchedOff, EveryRouteIsRefusedFirst) {
    const std::string refused = forbidden("Local vault connections are disabled");
    const std::string base = kConnections;
    // The ids c, s, d and m belong to nothing. Getting the "disabled" answer instead of "not
    // found" shows that the switch is checked before any lookup.
    const std::pair<const char*, std::string> routes[] = {
        {"GET", base},
        {"POST", base},  // refused before its body is read
        {"DELETE", base + "/c"},
        {"POST", base + "/c/scan"},
        {"POST", base + "/c/export/session/s"},
        {"POST", base + "/c/export/decision/d"},
        {"POST", base + "/c/export/memory/m"},
    };
    for (const auto& [method, target] : routes) EXPECT_EQ(call(method, target).body, refused) << method << target;
}

}  // namespace
}  // namespace lumeth::testing
