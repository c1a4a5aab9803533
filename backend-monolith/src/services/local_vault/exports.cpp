/*
 * Turns a stored session, decision or memory into a Markdown note inside a connected folder on
 * disk. Each export looks up the folder's path first, then loads the record, renders its text,
 * derives a file name from its date, title and id, and hands both to one shared writer. A decision
 * takes an extra step: its body is split into named sections and laid out again in a fixed order.
 * The writer walks down by directory descriptors and renames a finished temporary file into place,
 * so a failed write leaves an earlier export as it was.
 */
#include "lumeth/backend/services/local_vault/exports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "lumeth/backend/services/insights/store.h"
#include "lumeth/backend/services/local_vault/connections.h"
#include "lumeth/backend/services/retrieval/text.h"
#include "lumeth/backend/services/sessions/detail.h"
#include "lumeth/base/unicode.h"

namespace lumeth::local_vault {
namespace {

// A descriptor closed on scope exit.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    // Copying is barred because two owners would close the same descriptor number twice, and by
    // then it may belong to another open file.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::string os_error_text(int code) { return std::strerror(code); }

// The longest file name, in bytes, that the file systems the folders live on accept.
constexpr std::size_t kMaxFileNameBytes = 255;

// Tests the shape only, four digits, two and two with dashes at indexes 4 and 7, not the calendar:
// "2024-13-45" passes, "2024-1-05" fails on its length.
bool is_date(std::string_view text) {
    if (text.size() != 10) return false;
    for (std::size_t i = 0; i < 10; ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if ((i == 4 || i == 7) ? text[i] != '-' : !digit) return false;
    }
    return true;
}

// The id and time are quoted so that a YAML reader takes them as strings, whatever they look like.
// The type and tag go in bare, which suits the fixed words the renderers pass. The heading comes
// after the closing dashes and so belongs to the note's body.
std::string front_matter(std::string_view id, std::string_view type, std::string_view created_at,
                         std::string_view second_tag, std::string_view heading) {
    std::string out = "---\n";
    out += "lumeth_id: \"" + std::string(id) + "\"\n";
    out += "lumeth_type: " + std::string(type) + "\n";
    out += "created_at: \"" + std::string(created_at) + "\"\n";
    out += "tags: [lumeth, " + std::string(second_tag) + "]\n";
    out += "---\n";
    out += "# " + std::string(heading) + "\n\n";
    return out;
}

// The views point into `text`, which must outlive them. There is always at least one line: empty
// text gives one empty line, and "a\r\nb\n" gives "a", "b" and "".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
        // Only a carriage return that stands before a newline is part of the line ending; one at
        // the very end of the text is kept.
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

// A section that is missing and one that is present but empty look the same to the caller, which
// is what lets another heading stand in for an empty one.
std::optional<std::string> non_empty(const std::map<std::string, std::string>& sections, const std::string& name) {
    auto it = sections.find(name);
    if (it == sections.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

// Makes (when missing) and opens the folder `name` inside `parent`, refusing a link.
Result<int, AppError> open_child_folder(int parent, const char* name) {
    // A folder that already exists is fine. EEXIST is also what a plain file or a link of that
    // name gives, and the open below turns those down.
    if (::mkdirat(parent, name, 0755) != 0 && errno != EEXIST)
        return std::unexpected(AppError::internal("Failed to create export dir: " + os_error_text(errno)));
    // The caller owns the returned descriptor and has to close it, here by wrapping it in Fd.
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(AppError::internal("Failed to create export dir: " + os_error_text(errno)));
    return fd;
}

// Writes to a temporary name in the same folder, then renames it over `file_name`. Staying in one
// folder keeps the rename within one file system, where it replaces the old file in a single step,
// so a reader finds either the old note or the whole new one.
Result<void, AppError> write_whole(int folder, const std::string& file_name, const std::string& content) {
    auto failed = [](int code) {
        return std::unexpected(AppError::internal("Failed to write export file: " + os_error_text(code)));
    };
    std::string temp;
    int fd = -1;
    // O_EXCL makes the open fail when the name is taken, so a leftover temporary file is never
    // written into. Only that clash is retried with a new random name, up to eight times; other
    // errors end the export at once.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temp = ".lumeth-export-" + new_uuid_v4().substr(0, 8) + ".tmp";
        fd = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) return failed(errno);
    }
    if (fd < 0) return failed(EEXIST);
    // Takes ownership before the first write so that every return below closes the file.
    Fd file(fd);
    std::size_t written = 0;
    // One write may accept only part of the data, so the loop goes on from the count reached so
    // far. An interrupted call wrote nothing and is simply repeated.
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The code is saved first because the unlink that follows may change errno.
            const int code = errno;
            ::unlinkat(folder, temp.c_str(), 0);
            return failed(code);
        }
        written += static_cast<std::size_t>(n);
    }
    // The data is flushed before the rename so that the final name is not given to content that
    // has yet to reach the disk. If the flush fails the rename is not tried.
    if (::fsync(fd) != 0 || ::renameat(folder, temp.c_str(), folder, file_name.c_str()) != 0) {
        const int code = errno;
        ::unlinkat(folder, temp.c_str(), 0);
        return failed(code);
    }
    return {};
}

}  // namespace

// Each byte other than an ASCII letter or digit becomes a dash, runs of dashes shrink to one, and
// the ends are trimmed: "Q3: Plan -- B!" maps to "q3--plan----b-", then "q3-plan-b-", then
// "q3-plan-b". A title with no letter or digit after transliteration gives an empty slug.
std::string slugify_title(std::string_view title) {
    const std::string ascii = retrieval::transliterate_to_ascii(title);
    std::string mapped;
    mapped.reserve(ascii.size());
    for (unsigned char c : ascii) {
        if (c >= 'A' && c <= 'Z')
            mapped += static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            mapped += static_cast<char>(c);
        else
            mapped += '-';
    }
    std::string slug;
    for (char c : mapped)
        if (c != '-' || slug.empty() || slug.back() != '-') slug += c;
    const std::size_t first = slug.find_first_not_of('-');
    if (first == std::string::npos) return {};
    const std::size_t last = slug.find_last_not_of('-');
    return slug.substr(first, last - first + 1);
}

// For "2024-05-06T10:00:00Z", "Q3 Plan" and an id starting "1a2b3c4d" the name is
// "2024-05-06-q3-plan-1a2b3c4d.md". The id prefix keeps apart notes that share a date and title.
// The name stays the same, and the file is replaced, only while all three parts do.
std::string export_file_name(std::string_view created_at, std::string_view title, std::string_view id) {
    const std::string_view head = created_at.substr(0, std::min<std::size_t>(10, created_at.size()));
    const std::string date = is_date(head) ? std::string(head) : "unknown";
    const std::string prefix(id.substr(0, std::min<std::size_t>(8, id.size())));
    // The slug gives way so that the whole name fits the file system's limit; the same title
    // is always cut at the same place, so a repeated export still replaces its file.
    const std::size_t fixed = date.size() + 1 + 1 + prefix.size() + 3;
    std::string slug = slugify_title(title);
    // With a full date and an eight-byte prefix the fixed part is 10 + 1 + 1 + 8 + 3 = 23 bytes,
    // which leaves 232 for the slug. The cut can fall just after a dash, so trailing dashes are
    // dropped again.
    if (fixed + slug.size() > kMaxFileNameBytes) {
        slug.resize(truncate_utf8_bytes(slug, kMaxFileNameBytes - fixed).size());
        while (slug.ends_with('-')) slug.pop_back();
    }
    return date + "-" + slug + "-" + prefix + ".md";
}

// Reads a list written either as Markdown bullets or as a JSON array of strings. Bullets win: once
// one is found, lines without a marker are ignored and JSON is not tried. Indented bullets join
// the same flat list.
std::vector<std::string> parse_section_list(const std::optional<std::string>& text) {
    if (!text) return {};
    const std::string_view trimmed = trim_white_space(*text);
    std::vector<std::string> items;
    for (std::string_view line : lines_of(trimmed)) {
        line = trim_white_space(line);
        if (line.starts_with("- ") || line.starts_with("* ")) {
            const std::string_view item = trim_white_space(line.substr(2));
            if (!item.empty()) items.emplace_back(item);
        }
    }
    if (!items.empty()) return items;
    // Parsing with exceptions off yields a discarded value for ordinary prose, which then counts
    // as an empty list.
    auto parsed = Json::parse(trimmed, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) return {};
    for (const auto& item : parsed) {
        // One element of another type rejects the whole array, including the strings already
        // collected: ["a", 1] gives no items.
        if (!item.is_string()) return {};
        items.push_back(item.get<std::string>());
    }
    return items;
}

// Collects the lines under each "## " heading into a map, then picks out the known names, which
// must match in case. Text before the first heading is dropped, and a "### " line stays part of
// the section around it.
DecisionSections parse_decision_sections(const std::optional<std::string>& body) {
    DecisionSections out;
    if (!body || is_blank(*body)) return out;
    std::map<std::string, std::string> sections;
    std::optional<std::string> open;
    std::vector<std::string_view> open_lines;
    // Stores the section being read, and must run before `open` takes the next name. A heading
    // that occurs twice keeps only its later text.
    auto close = [&] {
        if (!open) return;
        std::string joined;
        for (std::size_t i = 0; i < open_lines.size(); ++i) {
            if (i) joined += '\n';
            joined.append(open_lines[i]);
        }
        sections[*open] = std::string(trim_white_space(joined));
        open_lines.clear();
    };
    for (std::string_view line : lines_of(*body)) {
        const std::string_view trimmed = trim_white_space(line);
        if (trimmed.starts_with("## ")) {
            close();
            open = std::string(trim_white_space(trimmed.substr(3)));
        } else if (open) {
            open_lines.push_back(line);
        }
    }
    // No heading follows the last section, so it has to be stored here.
    close();
    out.background = non_empty(sections, "Background");
    // "Context" stands in when "Background" is missing or blank; when both have text, "Context" is
    // not used.
    if (!out.background) out.background = non_empty(sections, "Context");
    out.goal = non_empty(sections, "Goal");
    out.review_date = non_empty(sections, "Review Date");
    auto list = [&](const char* name) {
        auto it = sections.find(name);
        return parse_section_list(it == sections.end() ? std::nullopt : std::optional<std::string>(it->second));
    };
    out.options = list("Options");
    out.assumptions = list("Assumptions");
    out.risks = list("Risks");
    out.next_actions = list("Next Actions");
    return out;
}

// Without a summary the note is just the front matter and heading with a blank end.
std::string render_session_export(std::string_view id, std::string_view created_at, std::string_view topic,
                                  const std::optional<std::string>& output_summary) {
    std::string out = front_matter(id, "session_summary", created_at, "session", topic);
    if (output_summary) out += std::string(trim_white_space(*output_summary));
    out += "\n";
    return out;
}

// Sections without content leave no heading behind. Lists come out as "- " bullets even if the
// body held them as JSON, and text taken from "Context" appears under "Background".
std::string render_decision_export(std::string_view id, std::string_view created_at, std::string_view title,
                                   const DecisionSections& s) {
    std::string out = front_matter(id, "decision", created_at, "decision", title);
    auto text = [&](const char* heading, const std::optional<std::string>& value) {
        if (value) out += std::string("## ") + heading + "\n\n" + *value + "\n\n";
    };
    auto list = [&](const char* heading, const std::vector<std::string>& items) {
        if (items.empty()) return;
        out += std::string("## ") + heading + "\n\n";
        for (const auto& item : items) out += "- " + item + "\n";
        out += "\n";
    };
    text("Background", s.background);
    text("Goal", s.goal);
    list("Options", s.options);
    list("Assumptions", s.assumptions);
    list("Risks", s.risks);
    list("Next Actions", s.next_actions);
    text("Review Date", s.review_date);
    return out;
}

// The body goes in untrimmed, unlike a session's summary, and the evidence heading appears only
// when there are snippets.
std::string render_memory_export(std::string_view id, std::string_view created_at, std::string_view title,
                                 const std::optional<std::string>& body, const std::vector<std::string>& evidence) {
    std::string out = front_matter(id, "memory", created_at, "memory", title);
    out += body.value_or("") + "\n";
    if (!evidence.empty()) {
        out += "\n## Evidence\n\n";
        for (const auto& snippet : evidence) out += "- " + snippet + "\n";
    }
    return out;
}

Result<std::string, AppError> write_vault_export(const std::string& vault_path, std::string_view sub_folder,
                                                 const std::string& file_name, const std::string& content) {
    // A connected folder removed from disk comes back with the export.
    std::error_code ec;
    std::filesystem::create_directories(vault_path, ec);
    if (ec) return std::unexpected(AppError::internal("Failed to create export dir: " + ec.message()));
    // The connected folder itself may be a link, since O_NOFOLLOW is not used here; the two
    // folders beneath it may not.
    const int root_fd = ::open(vault_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) return std::unexpected(AppError::internal("Failed to create export dir: " + os_error_text(errno)));
    Fd root(root_fd);
    // Each folder is opened relative to the descriptor before it, so replacing a parent path
    // midway does not move the write elsewhere. The three descriptors must stay open until the
    // file is in place.
    Fd lumeth(TRY(open_child_folder(root.fd, "Lumeth")));
    Fd folder(TRY(open_child_folder(lumeth.fd, std::string(sub_folder).c_str())));
    TRY(write_whole(folder.fd, file_name, content));
    // The result is relative to the connected folder, so callers return the folder's path beside
    // it.
    return "Lumeth/" + std::string(sub_folder) + "/" + file_name;
}

Result<VaultExportResponse, AppError> export_session(db::Pool& pool, const VaultId& vault_id,
                                                     const std::string& connection_id, const std::string& session_id) {
    // The path is looked up first, so a connection that fails to load ends the export before the
    // session is read or anything is written.
    const std::string vault_path = TRY(load_connection_vault_path(pool, connection_id, vault_id));
    const auto session = TRY(sessions::load_session_detail(pool, vault_id, SessionId(session_id), 100, 0));
    const std::string content =
        render_session_export(session_id, session.created_at, session.topic, session.output_summary);
    auto relative = TRY(write_vault_export(vault_path, "Sessions",
                                           export_file_name(session.created_at, session.topic, session_id), content));
    return VaultExportResponse{std::move(relative), vault_path};
}

Result<VaultExportResponse, AppError> export_decision(db::Pool& pool, const VaultId& vault_id,
                                                      const std::string& connection_id, const std::string& decision_id) {
    const std::string vault_path = TRY(load_connection_vault_path(pool, connection_id, vault_id));
    const auto row = TRY(insights::read_decision_for_export(pool, DocId(decision_id)));
    // The read above is not given the vault, so the match is made here. A decision in another
    // vault gets the same answer as one that does not exist.
    if (!row || row->vault_id != vault_id.str())
        return std::unexpected(AppError::not_found("Decision not found"));
    const std::string content =
        render_decision_export(decision_id, row->created_at, row->title, parse_decision_sections(row->body));
    auto relative = TRY(write_vault_export(vault_path, "Decisions",
                                           export_file_name(row->created_at, row->title, decision_id), content));
    return VaultExportResponse{std::move(relative), vault_path};
}

Result<VaultExportResponse, AppError> export_memory(db::Pool& pool, const VaultId& vault_id,
                                                    const std::string& connection_id, const std::string& memory_id) {
    const std::string vault_path = TRY(load_connection_vault_path(pool, connection_id, vault_id));
    // The vault goes into the lookup itself, so there is no separate match afterwards as there is
    // for decisions.
    const auto insight = TRY(insights::get_insight(pool, vault_id, DocId(memory_id)));
    const std::string content =
        render_memory_export(memory_id, insight.created_at, insight.title, insight.body, insight.evidence_snippets);
    auto relative = TRY(write_vault_export(vault_path, "Memory",
                                           export_file_name(insight.created_at, insight.title, memory_id), content));
    return VaultExportResponse{std::move(relative), vault_path};
}

}  // namespace lumeth::local_vault
