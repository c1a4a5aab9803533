// The exports into a connected folder: file names, the bytes of the three kinds (golden
// files), replacing an earlier export, the section reading of decisions, and the refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "local_vault_fixture.h"
#include "lumeth/backend/services/local_vault/exports.h"

namespace lumeth::testing {
namespace {

namespace fs = std::filesystem;
using namespace local_vault;

// Checks exports in two layers. The plain functions come first: file names, section parsing and
// the three renderers, some of them held against golden files. The fixture tests then export over
// HTTP and compare the file on disk with what those same functions return, so the golden files
// indirectly vouch for them too. Files are read in binary mode, which keeps line endings as they
// are and makes the comparisons exact to the byte.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}
// The folder comes from a macro set by the build. A golden file that cannot be opened reads as
// empty text, so the comparison fails rather than the read.
std::string golden(const std::string& name) { return read_text(fs::path(LUMETH_LOCAL_VAULT_GOLDEN_DIR) / name); }

TEST(VaultExportNames, SlugsAndDates) {
    struct Case {
        std::string created_at, title, id, name;
    };
    // A name is date, slug and the first eight characters of the id. In the first row the accent
    // is dropped, runs of other characters become one hyphen and none is left at the end. A title
    // without usable characters gives an empty slug, hence the two hyphens in a row. The first ten
    // bytes must form a date, or "unknown" is used; this keeps path parts such as "../" out of the
    // name, and the row ending in an accented letter has ten bytes that stop in the middle of a
    // character.
    const Case cases[] = {
        {"2024-05-01T09:30:00+00:00", "R\xc3\xa9union: Q3 / plan!", "5f3c2a1b-0000", "2024-05-01-reunion-q3-plan-5f3c2a1b.md"},
        {"2024-05-01 09:30:00", "?!", "abc", "2024-05-01--abc.md"},
        {"2024-05", "Short", "12345678abcd", "unknown-short-12345678.md"},
        {"../../etc/x", "Title", "id", "unknown-title-id.md"},
        {"2024-05-0\xc3\xa9", "T", "id", "unknown-t-id.md"},
        {"2024-05-01T00:00:00Z", "--Many   spaces__and--dashes--", "id", "2024-05-01-many-spaces-and-dashes-id.md"},
    };
    for (const auto& c : cases) EXPECT_EQ(export_file_name(c.created_at, c.title, c.id), c.name) << c.title;
}

// A file name holds at most 255 bytes: a long slug is cut at the end so that the date, the
// id prefix and the extension stay, and a cut never leaves a hyphen before the id.
TEST(VaultExportNames, ALongTitleIsCutSoTheNameFits) {
    // Each character takes three bytes in UTF-8, so the title is 270 bytes long although it has
    // just 90 characters.
    std::string cjk;
    for (int i = 0; i < 45; ++i) cjk += "\xe6\xbc\xa2\xe5\xad\x97";  // 90 CJK characters
    std::string words;  // "abc-abc-...": the cut falls on a hyphen
    for (int i = 0; i < 100; ++i) words += "abc ";
    struct Case {
        std::string created_at, title;
        std::size_t slug_bytes;
    };
    // The room for the slug is 255 less the date (10), two hyphens, the id prefix (8) and ".md"
    // (3), which is 232; with "unknown" (7) in place of the date it is 235. A slug of 231 stays
    // whole. For the repeated "abc-", byte 232 is a hyphen, which is dropped and leaves 231. A 0
    // means that the length is not pinned.
    const Case cases[] = {
        {"2024-05-01T09:30:00+00:00", std::string(260, 'T'), 232},
        {"2024-05-01T09:30:00+00:00", std::string(240, 'x'), 232},
        {"2024-05-01T09:30:00+00:00", std::string(231, 'x'), 231},
        {"2024", std::string(300, 'T'), 235},
        {"2024-05-01T09:30:00+00:00", cjk, 0},
        {"2024-05-01T09:30:00+00:00", words, 231},
    };
    for (const auto& c : cases) {
        const std::string name = export_file_name(c.created_at, c.title, "5f3c2a1b-0000-4000-8000-000000000001");
        EXPECT_LE(name.size(), 255u) << c.title;
        EXPECT_TRUE(name.ends_with("-5f3c2a1b.md")) << name;
        const std::string date = c.created_at.size() >= 10 ? c.created_at.substr(0, 10) : "unknown";
        ASSERT_TRUE(name.starts_with(date + "-")) << name;
        // The 12 is the tail "-5f3c2a1b.md": one hyphen, eight characters of the id and three of
        // the extension. What lies between the date's hyphen and this tail is the slug.
        const std::string slug = name.substr(date.size() + 1, name.size() - date.size() - 1 - 12);
        if (c.slug_bytes) {
            EXPECT_EQ(slug.size(), c.slug_bytes) << name;
        }
        EXPECT_FALSE(slug.empty()) << name;
        // Cutting may shorten the slug but not alter it, so the result must be the beginning of
        // the uncut one.
        EXPECT_TRUE(slugify_title(c.title).starts_with(slug)) << name;
        EXPECT_FALSE(slug.ends_with("-")) << name;
    }
}

TEST(VaultExportContent, MatchesTheGoldenFiles) {
    EXPECT_EQ(render_session_export("5f3c2a1b-0000-4000-8000-000000000001", "2024-05-01T09:30:00+00:00",
                                    "Pricing for Q3", std::string("\n  We keep the price and add a yearly plan. \n")),
              golden("session.md"));
    // One body holds the awkward inputs together: text before the first heading, a heading ending
    // in a carriage return, both bullet signs, a line that is no item, an empty section, a list
    // written as a JSON array and a heading that is not one of the known sections.
    const std::string body =
        "Intro before any heading\n## Background\nWhy\n## Goal\r\nSteadier cash\n## Options\n- A\n* B\nnot an item\n"
        "## Assumptions\n\n## Risks\n[\"x\", \"y\"]  \n## Review Date\n2024-09-01\n### deeper stays text\n## Other\nz";
    auto sections = parse_decision_sections(body);
    // A heading with three hashes does not open a section and stays in the text, while the unknown
    // "## Other" does end the section before it.
    EXPECT_EQ(sections.review_date, "2024-09-01\n### deeper stays text");
    // Replaces the two-line value checked above, so that the golden file holds a plain date.
    sections.review_date = "2024-09-01";
    EXPECT_EQ(render_decision_export("7a1d9e00-0000-4000-8000-000000000002", "2024-05-02T10:00:00+00:00",
                                     "Move to yearly billing", sections),
              golden("decision.md"));
    EXPECT_EQ(render_memory_export("9b2e0f00-0000-4000-8000-000000000003", "2024-05-03T08:15:00.123+00:00",
                                   "Customers prefer yearly plans", std::string("Two of three asked for it."),
                                   {"Ana: yearly, please", "Ben: same"}),
              golden("memory.md"));
    // Without a summary the file still has its header and title, and the place of the text stays
    // blank. The memory below behaves in the same way when it has neither body nor evidence.
    EXPECT_EQ(render_session_export("s", "d", "Topic", std::nullopt),
              "---\nlumeth_id: \"s\"\nlumeth_type: session_summary\ncreated_at: \"d\"\ntags: [lumeth, session]\n---\n"
              "# Topic\n\n\n");
    EXPECT_EQ(render_memory_export("m", "d", "T", std::nullopt, {}),
              "---\nlumeth_id: \"m\"\nlumeth_type: memory\ncreated_at: \"d\"\ntags: [lumeth, memory]\n---\n# T\n\n\n");
}

TEST(VaultExportContent, ReadsDecisionSections) {
    // "Context" is read as another name for the background section. A heading with nothing but
    // blank lines under it leaves its field unset, not set to empty text.
    const auto context = parse_decision_sections(std::string("## Context\nBecause\n## Goal\n\n"));
    EXPECT_EQ(context.background, "Because");
    EXPECT_FALSE(context.goal);
    // Text outside a known heading is dropped, and so is a list item there: it does not become an
    // option.
    const auto none = parse_decision_sections(std::string("just text\n- item"));
    EXPECT_FALSE(none.background);
    EXPECT_TRUE(none.options.empty());
    // An array whose elements are not strings yields no items; the numbers are not turned into
    // text.
    EXPECT_EQ(parse_section_list(std::string("[1, 2]")), std::vector<std::string>{});
    EXPECT_EQ(parse_section_list(std::nullopt), std::vector<std::string>{});
    // A bullet with nothing after it is skipped, and the blank after "kept" is trimmed.
    EXPECT_EQ(parse_section_list(std::string("-  \n- kept ")), std::vector<std::string>{"kept"});
}

class LocalVaultExports : public LocalVaultFixture {
protected:
    // Ends in a slash, so callers append the kind and the item id, as in "memory/" followed by the
    // id.
    std::string base(const std::string& connection_id) const {
        return std::string(kConnections) + "/" + connection_id + "/export/";
    }
    // Creates an insight and returns its document id. The check is an EXPECT because an ASSERT
    // cannot be used in a function that returns a value; on failure the id comes back empty and
    // the later requests fail in turn.
    std::string new_insight(const Json& body, const std::string& token = {}) const {
        auto r = call("POST", "/api/v1/insights", body, token);
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.json().value("doc_id", "");
    }
    // Fetches the stored timestamp so that the expected file name can be worked out. A query
    // without a result gives empty text.
    std::string created_at(const std::string& sql, const std::string& id) const { return text(sql, id).value_or(""); }
};

TEST_F(LocalVaultExports, WritesTheMemoryFileAndReplacesItOnTheNextExport) {
    const std::string dir = folder("vault");
    const std::string id = connect(dir);
    const std::string memory =
        new_insight(Json{{"title", "Customers prefer yearly"}, {"body", "First"}, {"evidence_snippets", {"Ana"}}});
    // For a memory the timestamp comes from the insight row, whereas the session and decision
    // tests below take it from the document row. It goes into both the file name and the header,
    // so the source matters.
    const std::string created = created_at("SELECT created_at FROM insight WHERE doc_id = ?", memory);
    const std::string name = export_file_name(created, "Customers prefer yearly", memory);

    auto first = call("POST", base(id) + "memory/" + memory);
    ASSERT_EQ(first.status, 200u) << first.body;
    EXPECT_EQ(first.body, dump_json(Json{{"relative_path", "Lumeth/Memory/" + name}, {"vault_path", dir}}));
    EXPECT_EQ(read_text(dir + "/Lumeth/Memory/" + name),
              render_memory_export(memory, created, "Customers prefer yearly", std::string("First"), {"Ana"}));

    // Changes the body and leaves title and creation time alone. The name is built from those two
    // and the id, so the second export lands on the same file.
    ASSERT_EQ(call("PATCH", "/api/v1/insights/" + memory, Json{{"body", "Second"}}).status, 200u);
    auto second = call("POST", base(id) + "memory/" + memory);
    EXPECT_EQ(second.body, first.body);
    EXPECT_EQ(read_text(dir + "/Lumeth/Memory/" + name),
              render_memory_export(memory, created, "Customers prefer yearly", std::string("Second"), {"Ana"}));
    // Counts the regular files in the folder, so a copy under another name or a leftover from
    // writing would show as well.
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir + "/Lumeth/Memory")) files += entry.is_regular_file();
    EXPECT_EQ(files, 1u);
}

TEST_F(LocalVaultExports, WritesSessionsAndDecisions) {
    const std::string dir = folder("vault");
    const std::string id = connect(dir);
    auto session = call("POST", "/api/v1/think-sessions", Json{{"topic", "Pricing for Q3"}});
    ASSERT_EQ(session.status, 201u) << session.body;
    const std::string session_id = session.json()["session_id"];
    // The summary is put in by SQL with blanks around it. The expected file has it trimmed, as
    // does the golden test for the renderer.
    exec("UPDATE think_session SET output_summary = ' Keep the price. ' WHERE doc_id = ?", session_id);
    const std::string session_created = created_at("SELECT created_at FROM document WHERE doc_id = ?", session_id);
    auto exported = call("POST", base(id) + "session/" + session_id);
    ASSERT_EQ(exported.status, 200u) << exported.body;
    const std::string session_name = export_file_name(session_created, "Pricing for Q3", session_id);
    EXPECT_EQ(exported.json()["relative_path"], "Lumeth/Sessions/" + session_name);
    EXPECT_EQ(read_text(dir + "/Lumeth/Sessions/" + session_name),
              render_session_export(session_id, session_created, "Pricing for Q3", std::string("Keep the price.")));

    // The decision export reads the note's body when the insight row has none.
    const std::string decision = new_insight(Json{{"title", "Yearly billing"}});
    exec("UPDATE note SET body = '## Options\n- A\n- B' WHERE doc_id = ?", decision);
    const std::string decision_created = created_at("SELECT created_at FROM document WHERE doc_id = ?", decision);
    auto written = call("POST", base(id) + "decision/" + decision);
    ASSERT_EQ(written.status, 200u) << written.body;
    const std::string decision_name = export_file_name(decision_created, "Yearly billing", decision);
    EXPECT_EQ(read_text(dir + "/Lumeth/Decisions/" + decision_name),
              render_decision_export(decision, decision_created, "Yearly billing",
                                     DecisionSections{.options = {"A", "B"}}));
    // The memory export reads the insight's own body: none.
    ASSERT_EQ(call("POST", base(id) + "memory/" + decision).status, 200u);
}

// Items whose titles would make a file name over 255 bytes are written under a cut name,
// and exported again into the same file.
TEST_F(LocalVaultExports, WritesItemsWithLongTitlesAndReplacesThemInPlace) {
    const std::string dir = folder("long");
    const std::string id = connect(dir);
    std::string cjk;
    for (int i = 0; i < 45; ++i) cjk += "\xe6\xbc\xa2\xe5\xad\x97";
    struct Case {
        std::string kind, title;
    };
    // Each kind gets a long ASCII title and a long CJK one. The limit is in bytes, and both go
    // over it by different routes: 240 or 260 single-byte letters, or 90 characters of three
    // bytes.
    const Case cases[] = {
        {"session", std::string(260, 'T')}, {"session", cjk},  {"decision", std::string(240, 'T')},
        {"decision", cjk},                  {"memory", std::string(240, 'T')}, {"memory", cjk},
    };
    std::size_t files = 0;
    for (const auto& c : cases) {
        std::string item;
        if (c.kind == "session") {
            auto r = call("POST", "/api/v1/think-sessions", Json{{"topic", c.title}});
            ASSERT_EQ(r.status, 201u) << r.body;
            item = r.json()["session_id"];
        } else {
            item = new_insight(Json{{"title", c.title}});
        }
        auto first = call("POST", base(id) + c.kind + "/" + item);
        ASSERT_EQ(first.status, 200u) << c.kind << " " << first.body;
        const std::string relative = first.json()["relative_path"];
        // The limit applies to the last component alone, not to the whole relative path.
        EXPECT_LE(fs::path(relative).filename().string().size(), 255u) << relative;
        EXPECT_TRUE(fs::is_regular_file(dir + "/" + relative)) << relative;
        auto again = call("POST", base(id) + c.kind + "/" + item);
        // Equal bodies mean equal paths: the cut gives the same name for the same item, without
        // which a second export would leave the first file behind.
        EXPECT_EQ(again.body, first.body) << c.kind;
        ++files;
    }
    std::size_t written = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir + "/Lumeth")) written += entry.is_regular_file();
    // Six items exported twice must leave six files. More would mean that a repeated export made a
    // new file, fewer that two items ended up under one name.
    EXPECT_EQ(written, files);
}

TEST_F(LocalVaultExports, RecreatesAFolderRemovedFromDisk) {
    const std::string dir = folder("removed");
    const std::string id = connect(dir);
    // The folder is removed after connecting, so the export has to create the connected folder
    // again along with the two levels below it.
    fs::remove_all(dir);
    const std::string memory = new_insight(Json{{"title", "T"}});
    ASSERT_EQ(call("POST", base(id) + "memory/" + memory).status, 200u);
    EXPECT_TRUE(fs::is_directory(dir + "/Lumeth/Memory"));
}

TEST_F(LocalVaultExports, RefusesALinkThatLeadsOutOfTheFolder) {
    const std::string dir = folder("linked");
    const std::string outside = folder("elsewhere");
    const std::string id = connect(dir);
    const std::string memory = new_insight(Json{{"title", "T"}});
    // The link's target lies under the same home folder as the connected one. It is refused even
    // so: the border is the connected folder, not the home folder.
    fs::create_directory_symlink(outside, dir + "/Lumeth");
    EXPECT_EQ(call("POST", base(id) + "memory/" + memory).body, kInternal);
    // An empty target shows that the refusal came before anything was created there, including the
    // kind's own subfolder.
    EXPECT_TRUE(fs::is_empty(outside));
    // A link one level down is refused as well.
    fs::remove(dir + "/Lumeth");
    // The link itself was removed just before, not its target. A real folder takes its place, so
    // the first level passes and the link now sits at the second.
    folder("linked/Lumeth");
    fs::create_directory_symlink(outside, dir + "/Lumeth/Memory");
    EXPECT_EQ(call("POST", base(id) + "memory/" + memory).body, kInternal);
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(LocalVaultExports, KeepsToTheCallersVault) {
    const std::string id = connect(folder("mine"));
    auto other = server.create_account();
    const std::string theirs = new_insight(Json{{"title", "Theirs"}}, other.token);
    const std::string mine = new_insight(Json{{"title", "Mine"}});
    // An item of another vault is reported as missing, just like an unknown id. The wording
    // differs by kind: the decision message leaves the id out, the other two include it.
    EXPECT_EQ(call("POST", base(id) + "decision/" + theirs).body, not_found("Decision not found"));
    EXPECT_EQ(call("POST", base(id) + "memory/" + theirs).body, not_found("Insight not found: " + theirs));
    EXPECT_EQ(call("POST", base(id) + "session/nope").body, not_found("Session not found: nope"));
    // The item id is of the wrong kind for a session and of the wrong vault for this caller, yet
    // the answer speaks of the connection. The connection is thus looked up before the item.
    for (const char* kind : {"session/", "decision/", "memory/"})
        EXPECT_EQ(call("POST", base(id) + kind + mine, nullptr, other.token).body, not_found("Connection not found"))
            << kind;
    // The viewer is a member of the vault and could find both connection and item; writing a file
    // into the folder needs a higher role.
    EXPECT_EQ(call("POST", base(id) + "memory/" + mine, nullptr, add_member("viewer").token).status, 403u);
}

}  // namespace
}  // namespace lumeth::testing
