// The folder scan: imports of Obsidian-style and Logseq-style folders, the rescans after a
// touch, an edit, a rename and a deletion, the folders and files it passes over, its
// failures, the claim on the connection, the job arm and the release of a claim at start-up.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "local_vault_fixture.h"
#include "lumeth/backend/jobs/handlers/local_vault_scan.h"
#include "lumeth/backend/lib/backend.h"
#include "lumeth/base/time.h"
#include "lumeth/desktop/core/rescan.h"

namespace lumeth::testing {
namespace {

namespace fs = std::filesystem;
using local_vault::VaultFileEntry;
using local_vault::VaultWalk;
using local_vault::VaultWalkError;

// The scan tests look at results from two sides. Version counts and connection columns are read
// straight from the database, while notes are fetched over HTTP, so a note check also covers what
// the API shows for an imported file.
class LocalVaultScan : public LocalVaultFixture {
protected:
    std::int64_t versions(const std::string& doc_id) const {
        return count("SELECT COUNT(*) FROM document_version WHERE doc_id = ?", doc_id);
    }
    std::string column(const std::string& connection_id, const std::string& name) const {
        return text("SELECT COALESCE(" + name + ", '<null>') FROM local_vault_connection WHERE connection_id = ?",
                    connection_id)
            .value_or("<none>");
    }
    // EXPECT is used because googletest's ASSERT macros need a function that returns void. After a
    // wrong status the body is still parsed and returned, and the caller's own checks run on it.
    Json note(const std::string& doc_id) const {
        auto r = call("GET", "/api/v1/notes/" + doc_id);
        EXPECT_EQ(r.status, 200u) << r.body;
        return r.json();
    }
};

TEST_F(LocalVaultScan, ImportsAnObsidianFolderAndRescansWithoutWriting) {
    folder("garden/.obsidian");
    write("garden/Home.md", "---\ntitle: Home page\ntags: [start]\n---\nSee [[Ideas|my ideas]] and #hub\n");
    write("garden/sub/Ideas.md", "Ideas link back to [[Home]] and [[Home#Top]].\n");
    write("garden/Upper.MD", "upper");
    write("garden/lumeth.md", "a file named like a skipped folder");
    write("garden/readme.txt", "not markdown");
    write("garden/long.markdown", "no");
    write("garden/.md", "no");
    // Each entry tries a different side of the folder rule: other letter case (LOGSEQ), a skipped
    // folder below the top (deep/node_modules), a file deeper inside one (Lumeth/Memory) and
    // hidden folders. The file lumeth.md above shows that the rule looks at folder names, not file
    // names.
    for (const char* skipped : {".Trash/x.md", "LOGSEQ/x.md", "deep/node_modules/x.md", "Lumeth/Memory/x.md",
                                ".git/x.md", ".obsidian/x.md"})
        write(std::string("garden/") + skipped, "skipped");
    // A link to a note that is already in the folder. If the walk followed it, link.md would
    // become a fifth row and a second copy of Home.md.
    fs::create_symlink(home() + "/garden/Home.md", home() + "/garden/link.md");

    const std::string id = connect(home() + "/garden");
    ASSERT_TRUE(scan(id));
    // Home.md, sub/Ideas.md, Upper.MD and lumeth.md. The .md extension counts in either case, but
    // .markdown does not, and neither does a file named just ".md".
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_vault_file_hash WHERE connection_id = ?", id), 4);
    for (const char* path : {"Home.md", "sub/Ideas.md", "Upper.MD", "lumeth.md"}) EXPECT_TRUE(doc_of(id, path)) << path;
    EXPECT_EQ(live_notes(), 4);

    const Json home_note = note(*doc_of(id, "Home.md"));
    EXPECT_EQ(home_note["title"], "Home page");
    // The front matter's tags come first and the inline ones follow, so the order is part of the
    // check.
    EXPECT_EQ(home_note["tags"], Json::array({"start", "hub"}));
    EXPECT_EQ(home_note["body"], "See [[Ideas|my ideas]] and #hub\n");
    EXPECT_EQ(note(*doc_of(id, "sub/Ideas.md"))["title"], "Ideas");
    EXPECT_EQ(note(*doc_of(id, "Upper.MD"))["title"], "Upper");
    // The file links to [[Home]] and [[Home#Top]]. The heading is cut off before duplicates are
    // dropped, so one entry is left.
    EXPECT_EQ(text("SELECT wikilinks FROM local_vault_file_hash WHERE relative_path = 'sub/Ideas.md'"), R"(["Home"])");
    EXPECT_EQ(text("SELECT content_hash FROM local_vault_file_hash WHERE relative_path = 'Upper.MD'"),
              local_vault::hash_file_content("upper"));
    // The well-known SHA-256 digest of "abc" in lower-case hex. It pins the hash function itself,
    // since the check above only compares the function with what it stored. Changing the algorithm
    // or the spelling of the digest would make every stored hash differ from its file.
    EXPECT_EQ(local_vault::hash_file_content("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(text("SELECT source_type FROM note WHERE doc_id = ?", *doc_of(id, "Upper.MD")), "local_vault");

    const Json after_first = listed(id);
    EXPECT_EQ(after_first["status"], "idle");
    EXPECT_EQ(after_first["note_count"], 4);
    EXPECT_TRUE(after_first["error_message"].is_null());
    // One re-index job for the whole scan, although four notes were imported.
    EXPECT_EQ(jobs_of("ReindexVault"), 1);

    // Nothing changed: nothing is written, nothing queued, only the scan time moves.
    const auto jobs_before = count("SELECT COUNT(*) FROM job");
    const auto versions_before = count("SELECT COUNT(*) FROM document_version");
    // Lets the clock move on, so that the second scan's stored time can differ from the first; two
    // equal time strings would fail the last check of this test.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(scan(id));
    EXPECT_EQ(count("SELECT COUNT(*) FROM job"), jobs_before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM document_version"), versions_before);
    EXPECT_EQ(listed(id)["note_count"], 4);
    EXPECT_NE(listed(id)["last_scan_at"], after_first["last_scan_at"]);
}

TEST_F(LocalVaultScan, FollowsTouchEditRenameAndDeletion) {
    const std::string a = write("v/a.md", "alpha");
    const std::string b = write("v/b.md", "beta");
    const std::string c = write("v/c.md", "gamma");
    const std::string id = connect(home() + "/v");
    ASSERT_TRUE(scan(id));
    const std::string a_doc = *doc_of(id, "a.md");
    const std::string b_doc = *doc_of(id, "b.md");
    const std::string c_doc = *doc_of(id, "c.md");
    // The first scan has already queued a re-index, so the checks below compare with this number
    // and not with zero.
    const auto reindex = jobs_of("ReindexVault");

    // Touch: only the stored modification time moves.
    const auto old_mtime = text("SELECT file_mtime FROM local_vault_file_hash WHERE relative_path = 'a.md'");
    // The content stays "alpha", so the new modification time makes the scan look at the file
    // again, and the equal hash then keeps it from writing a version.
    touch(a, 30);
    ASSERT_TRUE(scan(id));
    EXPECT_NE(text("SELECT file_mtime FROM local_vault_file_hash WHERE relative_path = 'a.md'"), old_mtime);
    EXPECT_EQ(versions(a_doc), 1);
    EXPECT_EQ(jobs_of("ReindexVault"), reindex);

    // Edit: a new version and a re-index.
    std::ofstream(b, std::ios::trunc) << "beta, edited #fresh";
    // The rewrite can fall within the same file-time tick as the first write. Setting the time
    // explicitly makes sure that the scan sees a changed file.
    touch(b, 60);
    ASSERT_TRUE(scan(id));
    EXPECT_EQ(versions(b_doc), 2);
    EXPECT_EQ(note(b_doc)["tags"], Json::array({"fresh"}));
    EXPECT_EQ(jobs_of("ReindexVault"), reindex + 1);

    // Rename: the old note goes, a new one comes; deletion: the note goes.
    fs::rename(c, home() + "/v/renamed.md");
    fs::remove(a);
    ASSERT_TRUE(scan(id));
    EXPECT_FALSE(doc_of(id, "c.md"));
    EXPECT_FALSE(doc_of(id, "a.md"));
    ASSERT_TRUE(doc_of(id, "renamed.md"));
    // Notes are tied to the relative path, not to the content: renamed.md still holds "gamma" and
    // yet gets a new document.
    EXPECT_NE(*doc_of(id, "renamed.md"), c_doc);
    for (const auto& gone : {a_doc, c_doc}) {
        // The document row stays and is only marked with deleted_at; the rest of the removal is
        // left to one DeleteDocument job for each note that went.
        EXPECT_EQ(count("SELECT COUNT(*) FROM document WHERE doc_id = ? AND deleted_at IS NOT NULL", gone), 1);
        EXPECT_EQ(jobs_for("DeleteDocument", gone), 1);
    }
    // Three files less the deleted a.md: b.md and renamed.md.
    EXPECT_EQ(listed(id)["note_count"], 2);
}

TEST_F(LocalVaultScan, ImportsAgainANoteTheUserDeleted) {
    write("again/n.md", "n");
    const std::string id = connect(home() + "/again");
    ASSERT_TRUE(scan(id));
    const std::string first = *doc_of(id, "n.md");
    ASSERT_EQ(call("DELETE", "/api/v1/notes/" + first).status, 200u);
    // The file has not changed since the first scan, so an equal time and hash must not be enough
    // to pass it over. The scan also has to notice that the note behind the file is gone.
    ASSERT_TRUE(scan(id));
    EXPECT_NE(*doc_of(id, "n.md"), first);
    EXPECT_EQ(live_notes(), 1);
}

// A note read from a folder names its file in its answer (the page says so before anything
// is typed there); an edit here keeps the name, a note typed here names none.
TEST_F(LocalVaultScan, ANoteReadFromAFolderNamesItsFile) {
    write("orchard/Apple varieties.md", "Cox, Braeburn.\n");
    write("orchard/trees/梨の木.md", "Pears.\n");
    const std::string id = connect(home() + "/orchard");
    ASSERT_TRUE(scan(id));
    // The second path has a sub-folder and a name outside ASCII, so it must come back from the
    // database and the JSON answer byte for byte.
    for (const std::string relative_path : {"Apple varieties.md", "trees/梨の木.md"}) {
        EXPECT_EQ(note(*doc_of(id, relative_path))["local_file"],
                  (Json{{"vault_path", home() + "/orchard"}, {"relative_path", relative_path}}))
            << relative_path;
    }

    const std::string apple = *doc_of(id, "Apple varieties.md");
    ASSERT_EQ(call("POST", "/api/v1/notes/" + apple + "/versions", Json{{"body", "Cox, Braeburn. Edited in program"}})
                  .status,
              201u);
    EXPECT_EQ(note(apple)["local_file"]["relative_path"], "Apple varieties.md");

    auto typed = call("POST", "/api/v1/notes", Json{{"title", "Typed here"}, {"body", "words"}});
    ASSERT_EQ(typed.status, 201u) << typed.body;
    // at() is needed here. On a non-const Json, operator[] would insert a null for a missing key,
    // and the check would pass even if the answer had no local_file at all.
    EXPECT_TRUE(note(typed.json()["note_id"]).at("local_file").is_null());

    // Deleted here, the file comes back as a new note at the next scan, which names the file.
    ASSERT_EQ(call("DELETE", "/api/v1/notes/" + apple).status, 200u);
    ASSERT_TRUE(scan(id));
    EXPECT_EQ(note(*doc_of(id, "Apple varieties.md"))["local_file"]["relative_path"], "Apple varieties.md");
}

TEST_F(LocalVaultScan, ReadsALogseqGraph) {
    write("graph/logseq/config.edn", "{}");
    // The title differs from the file name only in the case of one letter, which shows that it
    // came from the property. Both leading lines are properties, one without a bullet and one with
    // it. "Look back" is the first block and ends them; its child loses the dash but keeps its
    // tab.
    write("graph/pages/Weekly review.md", "title:: Weekly Review\n- tags:: habits, planning\n- Look back\n\t- at [[Goals]] #focus\n");
    // Here the first line is already a block, so the tags:: line after it is body text and the
    // title falls back to the file name.
    write("graph/journals/2024_05_01.md", "- met [[Ana]]\n- tags:: not-a-property\n");
    const std::string id = connect(home() + "/graph");
    EXPECT_EQ(listed(id)["vault_flavor"], "logseq");
    ASSERT_TRUE(scan(id));
    EXPECT_EQ(live_notes(), 2);  // the logseq folder itself is passed over
    const Json page = note(*doc_of(id, "pages/Weekly review.md"));
    EXPECT_EQ(page["title"], "Weekly Review");
    EXPECT_EQ(page["tags"], Json::array({"habits", "planning", "focus"}));
    EXPECT_EQ(page["body"], "Look back\n\tat [[Goals]] #focus");
    const Json day = note(*doc_of(id, "journals/2024_05_01.md"));
    EXPECT_EQ(day["title"], "2024_05_01");
    EXPECT_EQ(day["body"], "met [[Ana]]\ntags:: not-a-property");
    EXPECT_EQ(text("SELECT wikilinks FROM local_vault_file_hash WHERE relative_path = 'pages/Weekly review.md'"),
              R"(["Goals"])");

    // A row stored as plain is read as plain, whatever the folder holds.
    exec("UPDATE local_vault_connection SET vault_flavor = 'plain' WHERE connection_id = ?", id);
    touch(home() + "/graph/journals/2024_05_01.md", 10);
    write("graph/journals/2024_05_01.md", "- met [[Ana]] again\n");
    touch(home() + "/graph/journals/2024_05_01.md", 20);
    ASSERT_TRUE(scan(id));
    // Read as plain, the body keeps its dash and its final line feed. The Logseq reading of the
    // same file above dropped both.
    EXPECT_EQ(note(*doc_of(id, "journals/2024_05_01.md"))["body"], "- met [[Ana]] again\n");
}

// The folder names to skip are looked for in the connected path itself, not only below it, and
// .trash matches in lower case as .Trash does in the first test. Finding no file is no error here
// because this connection has no imported notes to lose.
TEST_F(LocalVaultScan, AFolderConnectedThroughASkippedFolderImportsNothing) {
    write("Archive/.trash/kept/n.md", "n");
    const std::string id = connect(home() + "/Archive/.trash/kept");
    ASSERT_TRUE(scan(id));
    EXPECT_EQ(live_notes(), 0);
    EXPECT_EQ(listed(id)["status"], "idle");
}

TEST_F(LocalVaultScan, AFileTooLargeIsSkippedAndItsNoteStays) {
    const std::string big = write("big/big.md", "small at first");
    write("big/ok.md", "ok");
    const std::string id = connect(home() + "/big");
    ASSERT_TRUE(scan(id));
    const std::string doc = *doc_of(id, "big.md");
    // One byte over the limit, the smallest size that has to be refused.
    std::ofstream(big, std::ios::trunc) << std::string(local_vault::kMaxImportBytes + 1, 'x');
    touch(big, 30);
    ASSERT_TRUE(scan(id));
    const Json c = listed(id);
    // One refused file does not fail the scan: the call above succeeds and ok.md is kept, and the
    // problem shows only in the connection's status and message.
    EXPECT_EQ(c["status"], "error");
    EXPECT_EQ(c["error_message"], "File too large to import");
    // Both notes count, since a file that was seen but not read must not be taken for a deleted
    // one. The old text of big.md stays, at its single version.
    EXPECT_EQ(c["note_count"], 2);
    EXPECT_EQ(*doc_of(id, "big.md"), doc);
    EXPECT_EQ(versions(doc), 1);
}

// Front matters near the size cap that the YAML reader could not hold (flow brackets never
// closed), titles far past the notes' limit or blank, brackets inside a quote and a comment,
// and rows of flow text in a block scalar with an indentation indicator: each file becomes a
// note that lists small and can be saved with the title it shows.
TEST_F(LocalVaultScan, HugeFrontMattersAndLongTitlesImportAsNotesThatCanBeSaved) {
    // The 64 bytes leave space for the text around the filler. In brackets.md that is 7 bytes
    // before and 10 after, so the file ends 47 bytes under the limit and reaches the front matter
    // reader instead of being refused for its size.
    const std::size_t room = local_vault::kMaxImportBytes - 64;
    std::string cjk;  // 600 characters of three bytes each
    for (int i = 0; i < 600; ++i) cjk += "\xe6\xbc\xa2";
    write("big/cjk.md", "---\ntitle: " + cjk + "\n---\nbody");
    write("big/five.md", "---\ntitle: " + std::string(5 * 1024 * 1024, 't') + "\n---\nbody");
    write("big/brackets.md", "---\nk: " + std::string(room, '[') + "\n---\nafter");
    std::string open_list = "---\ntags: [a,";
    while (open_list.size() < room) open_list += "a,";
    write("big/list.md", open_list + "\n---\nafter");
    write("big/blank.md", "---\ntitle: \"   \"\ntags: [kept]\n---\nbody");
    // 70 is past the nesting guard, which markdown_test.cpp shows to accept 64 open brackets and
    // refuse 65. The title therefore survives only if brackets inside the quote and the comment
    // are not counted.
    write("big/intervals.md", "---\ntitle: Intervals\nsummary: \"" + std::string(70, '[') + "\" # " +
                                  std::string(70, '{') + "\n---\nbody");
    std::string rows;
    for (int i = 0; i < 12000; ++i) rows += "    row " + std::to_string(i) + ": [a, b], {c: d}\n";
    // The indicator 2 sets the block's indentation to two spaces, so the rows, indented by four,
    // are still plain text of the block and their brackets and braces open nothing.
    write("big/rows.md", "---\ntitle: Rows\ntags: [code]\ncode: |2\n" + rows + "---\nbody");

    const std::string id = connect(home() + "/big");
    ASSERT_TRUE(scan(id));
    // A front matter that cannot be read is not a failed file: the note is imported under its file
    // name, and the connection ends without an error.
    EXPECT_EQ(listed(id)["status"], "idle");
    struct Expected {
        const char* path;
        std::string title;
        std::string body;
    };
    // The long titles are cut to 500 characters, which is 1500 bytes for the three-byte ones.
    // brackets.md and list.md have unreadable front matters and blank.md a blank title, so these
    // three take the file name; the block is cut from the body in every case.
    const Expected expected[] = {
        {"cjk.md", cjk.substr(0, 500 * 3), "body"},
        {"five.md", std::string(500, 't'), "body"},
        {"brackets.md", "brackets", "after"},
        {"list.md", "list", "after"},
        {"blank.md", "blank", "body"},
        {"intervals.md", "Intervals", "body"},
        {"rows.md", "Rows", "body"},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.path);
        const auto doc = doc_of(id, e.path);
        ASSERT_TRUE(doc);
        const Json shown = note(*doc);
        EXPECT_EQ(shown["title"], e.title);
        EXPECT_EQ(shown["body"], e.body);
        // The title goes back exactly as the note shows it, so the save succeeds only if the
        // import produced a title that the notes API accepts itself.
        auto saved = call("POST", "/api/v1/notes/" + *doc + "/versions",
                          Json{{"body", "edited"}, {"title", shown["title"]}});
        EXPECT_EQ(saved.status, 201u) << saved.body;
    }
    auto listing = call("GET", "/api/v1/notes?limit=5");
    EXPECT_EQ(listing.status, 200u);
    // The uncut 5 MiB title alone would be 320 times this limit.
    EXPECT_LT(listing.body.size(), 16u * 1024) << "a listing of five notes";
}

TEST_F(LocalVaultScan, AnEmptyFolderWithImportedNotesIsAnErrorNotAMassDeletion) {
    const std::string f = write("drive/n.md", "n");
    const std::string id = connect(home() + "/drive");
    ASSERT_TRUE(scan(id));
    // Only the file goes and the folder stays, as with the mount point of a drive that is not
    // mounted. The path is still available, so this takes a different way through the scan than a
    // missing folder does.
    fs::remove(f);
    auto scanned = scan(id);
    ASSERT_FALSE(scanned);
    EXPECT_EQ(scanned.error().display(), "Bad request: Vault folder is empty; is the drive mounted?");
    const Json c = listed(id);
    EXPECT_EQ(c["status"], "error");
    EXPECT_EQ(c["error_message"], "Bad request: Vault folder is empty; is the drive mounted?");
    EXPECT_EQ(c["note_count"], 1);  // the live count, not 0
    EXPECT_EQ(live_notes(), 1);
}

// A folder with no markdown file left but other things in it (exports, an editor's own
// folder, other files, or the folder removed and then made again by an export) is treated
// as an empty one, by the job and by its retry: the imported notes stay.
TEST_F(LocalVaultScan, AFolderWithoutMarkdownButNotEmptyKeepsItsNotes) {
    const std::string refused = "Bad request: Vault folder is empty; is the drive mounted?";
    jobs::WorkerContext ctx;
    ctx.pool = server.pool();
    auto run_job = [&](const std::string& id) { return jobs::handle_scan_local_vault(ctx, jobs::ScanLocalVault{id}); };
    // Made for the last case, which needs a memory to export into the folder.
    auto insight = call("POST", "/api/v1/insights", Json{{"title", "Kept in mind"}});
    ASSERT_EQ(insight.status, 201u) << insight.body;
    const std::string memory = insight.json()["doc_id"];

    struct Case {
        std::string name;
        // Runs after both markdown files have been removed and sets up what is left in the folder
        // before the scan that must be refused.
        std::function<void(const std::string& dir, const std::string& id)> leave;
    };
    const Case cases[] = {
        {"empty", [](const std::string&, const std::string&) {}},
        {"only-lumeth", [](const std::string& dir, const std::string&) { fs::create_directories(dir + "/Lumeth"); }},
        {"only-obsidian",
         [this](const std::string& dir, const std::string&) {
             // write takes a path below the home folder, while dir is absolute, so it is converted
             // first.
             write(fs::relative(dir, home()).string() + "/.obsidian/app.json", "{}");
         }},
        {"only-text",
         [this](const std::string& dir, const std::string&) {
             write(fs::relative(dir, home()).string() + "/readme.txt", "not markdown");
         }},
        {"recreated-by-an-export",
         [&](const std::string& dir, const std::string& id) {
             // The drive goes: the job fails; an export makes the folder again before the retry.
             fs::remove_all(dir);
             auto gone = run_job(id);
             // A failed ASSERT inside this lambda returns from the lambda only; the loop below
             // goes on with its own scan and checks.
             ASSERT_FALSE(gone);
             EXPECT_EQ(gone.error().display(), "Bad request: Vault path is not available: " + dir);
             // The export creates the folder again and puts its file under Lumeth/Memory. The walk
             // passes over that folder, so the retry finds the path available but still has no
             // markdown file to import.
             auto exported = call("POST", std::string(kConnections) + "/" + id + "/export/memory/" + memory);
             ASSERT_EQ(exported.status, 200u) << exported.body;
             ASSERT_TRUE(fs::is_directory(dir + "/Lumeth/Memory"));
         }},
    };
    for (const auto& c : cases) {
        const std::string dir = folder(c.name);
        write(c.name + "/one.md", "one");
        write(c.name + "/two.md", "two");
        const std::string id = connect(dir);
        ASSERT_TRUE(run_job(id)) << c.name;
        ASSERT_EQ(listed(id)["note_count"], 2) << c.name;
        const std::string docs[] = {*doc_of(id, "one.md"), *doc_of(id, "two.md")};

        fs::remove(dir + "/one.md");
        fs::remove(dir + "/two.md");
        c.leave(dir, id);
        auto scanned = run_job(id);
        EXPECT_FALSE(scanned) << c.name;
        // EXPECT_FALSE does not stop the test, so the error is read only when there is one.
        if (!scanned) {
            EXPECT_EQ(scanned.error().display(), refused) << c.name;
        }

        for (const auto& doc : docs) EXPECT_EQ(call("GET", "/api/v1/notes/" + doc).status, 200u) << c.name;
        EXPECT_EQ(count("SELECT COUNT(*) FROM local_vault_file_hash WHERE connection_id = ?", id), 2) << c.name;
        const Json row = listed(id);
        EXPECT_EQ(row["status"], "error") << c.name;
        EXPECT_EQ(row["error_message"], refused) << c.name;
        // In the last case the first run found the folder gone, which sets the count to 0, as the
        // test for a missing folder shows. The retry therefore has to count the live notes again
        // to get back to 2.
        EXPECT_EQ(row["note_count"], 2) << c.name;
    }
    // Checked once after the loop, so it covers every case together.
    EXPECT_EQ(jobs_of("DeleteDocument"), 0);
}

TEST_F(LocalVaultScan, AFolderThatIsGoneOrAFileFailsTheJob) {
    write("gone/n.md", "n");
    const std::string id = connect(home() + "/gone");
    ASSERT_TRUE(scan(id));
    fs::remove_all(home() + "/gone");
    // First nothing exists at the path, then a regular file does. Both must end in the same way,
    // because a file cannot be walked as a folder.
    for (bool as_file : {false, true}) {
        if (as_file) write("gone", "now a file");
        auto scanned = scan(id);
        ASSERT_FALSE(scanned);
        EXPECT_EQ(scanned.error().display(), "Bad request: Vault path is not available: " + home() + "/gone");
        const Json c = listed(id);
        EXPECT_EQ(c["status"], "error");
        // The row holds a fixed text without the path, while the job's error names the path.
        // Change the two messages separately.
        EXPECT_EQ(c["error_message"], "Vault path is no longer available");
        // The count drops to 0 although the note itself stays live, as the last check shows. With
        // an empty folder, by contrast, the live count is kept. The scan time is set even though
        // the attempt failed.
        EXPECT_EQ(c["note_count"], 0);
        EXPECT_FALSE(c["last_scan_at"].is_null());
    }
    EXPECT_EQ(live_notes(), 1);
}

TEST_F(LocalVaultScan, TheClaimKeepsTwoScansApart) {
    const std::string id = connect(folder("busy"));
    // The connection has no notes, so 7 is a value that no scan would compute. If the refused scan
    // wrote to the row at all, the count, the status or the empty scan time would show it.
    exec("UPDATE local_vault_connection SET status = 'scanning', note_count = 7 WHERE connection_id = ?", id);
    auto scanned = scan(id);
    ASSERT_FALSE(scanned);
    EXPECT_EQ(scanned.error().display(), "Conflict: Scan already in progress");
    EXPECT_EQ(column(id, "status"), "scanning");
    EXPECT_EQ(column(id, "note_count"), "7");
    EXPECT_EQ(column(id, "last_scan_at"), "<null>");

    // An unknown connection must be told apart from a claimed one, although neither can be
    // claimed.
    auto missing = local_vault::run_local_vault_scan(*server.pool(), "no-such");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "Resource not found: Local vault connection not found: no-such");
}

TEST_F(LocalVaultScan, AShutdownEndsTheScanAndARetryFinishesIt) {
    write("stopped/n.md", "n");
    const std::string id = connect(home() + "/stopped");
    std::stop_source stop;
    // The stop is requested before the scan starts, so the interruption does not depend on timing.
    stop.request_stop();
    auto scanned = local_vault::run_local_vault_scan(*server.pool(), id, stop.get_token());
    ASSERT_FALSE(scanned);
    EXPECT_EQ(scanned.error().display(), "Service unavailable: Scan interrupted by shutdown");
    // The status must leave "scanning" on this way out too; otherwise the retry below would be
    // refused as a scan already in progress.
    EXPECT_EQ(listed(id)["status"], "error");
    ASSERT_TRUE(scan(id));
    EXPECT_EQ(listed(id)["status"], "idle");
    EXPECT_EQ(listed(id)["note_count"], 1);
}

TEST_F(LocalVaultScan, TheJobArmRunsTheScan) {
    write("job/n.md", "n");
    const std::string id = connect(home() + "/job");
    jobs::WorkerContext ctx;
    ctx.pool = server.pool();
    ASSERT_TRUE(jobs::handle_scan_local_vault(ctx, jobs::ScanLocalVault{id}));
    EXPECT_EQ(listed(id)["note_count"], 1);
    // The handler passes the scan's error on unchanged, so a failed job carries the same text as a
    // direct call.
    auto failed = jobs::handle_scan_local_vault(ctx, jobs::ScanLocalVault{"none"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "Resource not found: Local vault connection not found: none");
}

// The walk of a folder with an unreadable sub-folder, run as an unprivileged user in a
// child process (root reads every folder); its items come back through a pipe as JSON.
VaultWalk walk_as_nobody(const std::string& folder) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        // The group is changed first, because a process that has given up root may no longer
        // change it. A test run that is not root keeps its own user. The child leaves through
        // _exit on every path, so it runs none of the exit handlers or test reporting copied from
        // the parent.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        const VaultWalk walk = local_vault::walk_markdown_files(folder);
        Json out = {{"items", Json::array()}};
        for (const auto& item : walk.items) {
            if (const auto* file = std::get_if<VaultFileEntry>(&item))
                out["items"].push_back({{"path", file->path}, {"rel", file->relative_path}, {"mtime", file->mtime}});
            else {
                const auto& error = std::get<VaultWalkError>(item);
                out["items"].push_back({{"error", error.message}, {"rel", error.relative_path}});
            }
        }
        const std::string text = out.dump();
        // The parent is already reading, so a text larger than the pipe's buffer still gets
        // through. A short write ends the child with a non-zero status and leaves the parent with
        // JSON that does not parse.
        if (::write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(4);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    // Reading ends when no write end is open any more, which is why the parent closes its own copy
    // first. The pipe is drained before waitpid; in the other order, a child blocked on a full
    // pipe and a waiting parent would hold each other up.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    VaultWalk walk;
    // Parsing without exceptions gives a discarded value for broken or empty text. A child that
    // failed early thus comes back as a walk with no items, which the caller's check on the item
    // count catches.
    const Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return walk;
    for (const auto& item : parsed["items"]) {
        if (item.contains("error"))
            walk.items.push_back(VaultWalkError{item["error"], item["rel"]});
        else
            walk.items.push_back(VaultFileEntry{item["path"], item["rel"], item["mtime"]});
    }
    return walk;
}

TEST_F(LocalVaultScan, AnUnreadableSubFolderKeepsItsNotes) {
    write("locked/top.md", "top");
    write("locked/private/inner.md", "inner");
    write("locked/private/deeper/more.md", "more");
    const std::string id = connect(home() + "/locked");
    ASSERT_TRUE(scan(id));
    ASSERT_EQ(live_notes(), 3);

    // Every folder on the way may be entered by anyone; "private" by nobody.
    for (fs::path p = home() + "/locked"; p.has_relative_path() && p != p.root_path(); p = p.parent_path())
        ::chmod(p.c_str(), 0755);
    ::chmod((home() + "/locked/top.md").c_str(), 0644);
    ::chmod((home() + "/locked/private").c_str(), 0);
    const VaultWalk walk = walk_as_nobody(home() + "/locked");
    ::chmod((home() + "/locked/private").c_str(), 0755);
    // One entry for top.md and one error for "private"; "deeper" cannot be reached and gives
    // nothing of its own. The permissions are restored before this check, so a failure here does
    // not leave behind a folder that cannot be entered.
    ASSERT_EQ(walk.items.size(), 2u);

    // The walk done in the child is handed to the scan here, because this process may be root and
    // would read the locked folder without an error.
    auto summary = local_vault::scan_walked_folder(*server.pool(), id, account.vault_id, false, walk);
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_EQ(summary->failed, 1u);
    EXPECT_EQ(summary->last_error, "IO error for operation on " + home() + "/locked/private: Permission denied");
    // inner.md and more.md are missing from the walk just as deleted files would be. The error on
    // "private" is what keeps both notes, including the one a level further down.
    EXPECT_EQ(summary->note_count, 3);
    EXPECT_TRUE(doc_of(id, "private/inner.md"));
    EXPECT_TRUE(doc_of(id, "private/deeper/more.md"));
    EXPECT_EQ(jobs_of("DeleteDocument"), 0);
}

TEST_F(LocalVaultScan, ABackendStartedOverAnInterruptedScanReleasesIt) {
    write("restart/n.md", "n");
    const std::string id = connect(home() + "/restart");
    // Stands for a process that ended in the middle of a scan: the claim is in the database and
    // nobody is left to release it.
    exec("UPDATE local_vault_connection SET status = 'scanning' WHERE connection_id = ?", id);
    finish_queued_scans();

    BackendConfig config;
    config.files_dir = (server.data_dir() / "data" / "files").string();
    // With the same secret and the same database, the second backend accepts the token that the
    // first one issued.
    config.jwt_secret = server.jwt_secret();
    // This backend runs no jobs, so the scan requested from it below is only queued, and the test
    // does the scan itself afterwards.
    config.job_workers = 0;
    auto second = start_backend(config, server.pool());
    ASSERT_TRUE(second) << second.error().chain();
    const auto port = (*second)->address().port;
    const HeaderList auth{{"Authorization", "Bearer " + account.token}};
    const Json listed_again = http_request(port, "GET", kConnections, {}, auth).json();
    ASSERT_EQ(listed_again.size(), 1u);
    // Nothing in the test has reset the status, so "idle" comes from the start of the second
    // backend.
    EXPECT_EQ(listed_again[0]["status"], "idle");
    EXPECT_EQ(http_request(port, "POST", std::string(kConnections) + "/" + id + "/scan", {}, auth).status, 202u);
    (*second)->stop();
    ASSERT_TRUE(scan(id));
    EXPECT_EQ(listed(id)["note_count"], 1);
}

// "fresh" has never been scanned and "stale" was scanned 400 seconds ago, so both are due;
// "recent", at 200 seconds, is not. "busy" has no scan time either, so only its status keeps it
// out.
TEST_F(LocalVaultScan, TheDesktopRescanQueuesOnlyIdleConnectionsNotScannedLately) {
    const std::string fresh = connect(folder("fresh"));
    const std::string busy = connect(folder("busy"));
    const std::string recent = connect(folder("recent"));
    const std::string stale = connect(folder("stale"));
    finish_queued_scans();
    const auto now = std::chrono::system_clock::now();
    exec("UPDATE local_vault_connection SET status = 'scanning' WHERE connection_id = ?", busy);
    exec("UPDATE local_vault_connection SET last_scan_at = ? WHERE connection_id = ?",
         format_rfc3339(now - std::chrono::seconds(200)), recent);
    exec("UPDATE local_vault_connection SET last_scan_at = ? WHERE connection_id = ?",
         format_rfc3339(now - std::chrono::seconds(400)), stale);

    desktop::rescan_local_vault_connections(server.port(), account.token, std::chrono::milliseconds(0));
    // Counts the waiting scan jobs of one connection through the id inside the JSON payload, so a
    // change to the payload's layout has to be followed here. The jobs queued by connecting are
    // finished beforehand, or they would be counted too.
    const std::string pending =
        "SELECT COUNT(*) FROM job WHERE job_type = 'ScanLocalVault' AND status = 'pending' AND "
        "json_extract(payload, '$.data.connection_id') = ?";
    EXPECT_EQ(count(pending, fresh), 1);
    EXPECT_EQ(count(pending, stale), 1);
    EXPECT_EQ(count(pending, busy), 0);
    EXPECT_EQ(count(pending, recent), 0);
}

}  // namespace
}  // namespace lumeth::testing
