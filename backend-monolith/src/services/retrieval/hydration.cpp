/*
 * Loads what the searches do not know about their hits: document fields, the document behind a
 * version, tag matches and wikilink counts. Each loader returns early on empty input and otherwise
 * goes through read_documents, which borrows a pooled connection for a single read and turns a
 * database error into an AppError. load_candidate_documents converts service rows to
 * DocumentFields, and apply_document_fields copies those onto a candidate. That copy has to happen
 * before scoring, which reads the date, kind, language and verification rank it sets.
 */
#include "lumeth/backend/services/retrieval/hydration.h"

#include <chrono>
#include <filesystem>

#include "lumeth/backend/services/documents.h"
#include "lumeth/backend/services/note_text.h"
#include "lumeth/backend/services/retrieval/metadata.h"
#include "lumeth/backend/services/retrieval/cancel.h"
#include "lumeth/backend/services/retrieval/text.h"
#include "lumeth/base/json.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"

namespace lumeth::retrieval {
namespace {

// Runs one read of the documents service on a pooled connection held for its length only,
// interrupted when `stop` is requested; its database failure is database_failure.
template <typename Read>
auto read_documents(db::Pool& pool, const std::stop_token& stop, Read read)
    -> Result<typename decltype(read(std::declval<db::Connection&>()))::value_type, AppError> {
    // An already cancelled request ends here, before it takes a connection from the pool.
    TRY(check_stop(stop));
    auto conn = TRY(acquire_connection(pool));
    // Declared after conn so that it is destroyed first: the stop request is detached before the
    // connection goes back to the pool.
    StatementInterrupt interrupt(stop, *conn);
    auto rows = read(*conn);
    if (!rows) return std::unexpected(database_failure(rows.error()));
    return std::move(*rows);
}

}  // namespace

// Text that does not parse gives no value instead of an error; for created_at, recency_factor then
// stays neutral at 1.0.
std::optional<std::int64_t> unix_seconds(std::string_view text, bool allow_space) {
    auto parsed = parse_rfc3339(text, allow_space);
    if (!parsed) return std::nullopt;
    return parsed->seconds;  // the fraction is never negative: already rounded down
}

// Ignores case and surrounding white space, so " Verified " gives 2. Absent and unrecognised
// states both give 0, which earns no boost in verified_level.
std::int64_t verified_rank_of(const std::optional<std::string>& verification_state) {
    if (!verification_state) return 0;
    const std::string state = ascii_lower(trim_white_space(*verification_state));
    if (state == "verified") return 2;
    if (state == "active" || state == "confirmed") return 1;
    return 0;
}

Result<std::unordered_map<std::string, std::string>, AppError> lookup_doc_ids_by_version(
    db::Pool& pool, const std::string& vault_id, const std::vector<std::string>& doc_version_ids,
    std::stop_token stop) {
    std::unordered_map<std::string, std::string> out;
    if (doc_version_ids.empty()) return out;
    auto pairs = TRY(read_documents(pool, stop, [&](db::Connection& conn) {
        return documents::doc_ids_of_versions(conn, vault_id, doc_version_ids);
    }));
    // emplace keeps the first document if a version comes back twice. Versions without a pair are
    // simply absent from the map.
    for (auto& [version, doc] : pairs) out.emplace(std::move(version), std::move(doc));
    return out;
}

// The result follows the order of the service's rows, and an id without a row leaves no
// placeholder, so match entries by doc_id and not by position in doc_ids.
Result<std::vector<DocumentFields>, AppError> load_candidate_documents(db::Pool& pool,
                                                                       const std::string& vault_id,
                                                                       const std::vector<std::string>& doc_ids,
                                                                       std::stop_token stop) {
    std::vector<DocumentFields> out;
    if (doc_ids.empty()) return out;
    auto rows = TRY(read_documents(
        pool, stop, [&](db::Connection& conn) { return documents::load_document_fields(conn, vault_id, doc_ids); }));
    for (auto& row : rows) {
        DocumentFields f;
        f.doc_id = std::move(row.doc_id);
        f.doc_type = std::move(row.doc_type);
        // An unreadable date leaves created_at empty and does not fail the load.
        if (row.created_at) f.created_at = unix_seconds(*row.created_at);
        f.project_id = std::move(row.project_id);
        f.decision_id = std::move(row.decision_id);
        f.language_code = std::move(row.language_code);
        f.title = std::move(row.title);
        // Only a snippet is cut from the body: an editor's note gives the start of its text.
        if (f.doc_type == "note" && row.body)
            f.body = notes::note_body_excerpt(*row.body);
        else
            f.body = std::move(row.body);
        f.note_type = std::move(row.note_type);
        f.note_source_type = std::move(row.note_source_type);
        f.verification_state = std::move(row.verification_state);
        f.source_type_inner = std::move(row.source_type_inner);
        // Has to read from f after the state was moved there, as the row's own copy is no longer
        // usable.
        f.verified_rank = verified_rank_of(f.verification_state);
        out.push_back(std::move(f));
    }
    return out;
}

// The quotes make the tag match as a whole JSON string: art does not match inside "cart".
// Wildcards in the tag are escaped, so c_api gives %"c\_api"%. SQLite's LIKE has no default escape
// character, so the query using this pattern must declare the backslash.
std::string tag_pattern(std::string_view tag) {
    std::string escaped;
    for (char c : tag) {
        if (c == '%' || c == '_') escaped += '\\';
        escaped += c;
    }
    return "%\"" + escaped + "\"%";
}

Result<std::set<std::string>, AppError> filter_by_tags(db::Pool& pool, const std::string& vault_id,
                                                             const std::vector<std::string>& doc_ids,
                                                             const std::vector<std::string>& tags,
                                                             std::stop_token stop) {
    // No tags gives an empty set, not every document, so a caller without a tag filter has to skip
    // this call.
    std::set<std::string> out;
    if (doc_ids.empty() || tags.empty()) return out;
    std::vector<std::string> patterns;
    for (const auto& tag : tags) patterns.push_back(tag_pattern(tag));
    auto found = TRY(read_documents(pool, stop, [&](db::Connection& conn) {
        return documents::notes_matching_tag_patterns(conn, vault_id, doc_ids, patterns);
    }));
    out.insert(found.begin(), found.end());
    return out;
}

// Counts, for each note, how many other loaded notes link to it by title or file name. Names are
// gathered for all rows before links are resolved, since a link may point to a row that comes
// later. If B links twice to A's title and C once, A gets 2. Links from notes outside the loaded
// rows are not seen, and a note nobody links to has no entry.
Result<std::map<std::string, std::size_t>, AppError> count_wikilink_mentions(
    db::Pool& pool, const std::string& vault_id, const std::vector<std::string>& doc_ids, std::stop_token stop) {
    std::map<std::string, std::size_t> counts;
    if (doc_ids.empty()) return counts;
    struct Linked {
        std::string doc_id;
        std::vector<std::string> links;
    };
    std::vector<Linked> linked;
    // Several notes may share a name; a link to it then counts for each of them.
    std::multimap<std::string, std::string> names;  // lower-cased name -> doc id
    auto rows = TRY(read_documents(
        pool, stop, [&](db::Connection& conn) { return documents::local_vault_notes(conn, vault_id, doc_ids); }));
    for (const auto& row : rows) {
        Linked doc{row.doc_id, {}};
        auto add_name = [&](std::string_view name) {
            std::string key = to_lower_root(trim_white_space(name));
            // Blank names are left out, or a blank link would point to every untitled note.
            if (!key.empty()) names.emplace(std::move(key), doc.doc_id);
        };
        add_name(row.title);
        // The stem of notes/Plan.md is Plan, so a link may use the file name too. If it equals the
        // title, the note is listed twice under one key, and the sets in linkers absorb the
        // repeat.
        add_name(std::filesystem::path(row.relative_path).stem().string());
        if (auto parsed = parse_json(row.wikilinks.value_or("")); parsed && parsed->is_array()) {
            std::vector<std::string> links;
            // The list is taken whole or not at all: one item that is not a string discards every
            // link of the note. The note can still be linked to by name.
            bool all_texts = true;
            for (const auto& item : *parsed) {
                if (!item.is_string()) {
                    all_texts = false;
                    break;
                }
                links.push_back(to_lower_root(trim_white_space(item.get<std::string>())));
            }
            if (all_texts) doc.links = std::move(links);
        }
        linked.push_back(std::move(doc));
    }
    // Keyed by the target, with a set of linking notes, so repeated links from one note count
    // once.
    std::map<std::string, std::set<std::string>> linkers;
    for (const auto& doc : linked) {
        for (const auto& link : doc.links) {
            auto [first, last] = names.equal_range(link);
            // Goes through every note bearing the linked name, leaving out the linking note
            // itself.
            for (auto it = first; it != last; ++it)
                if (it->second != doc.doc_id) linkers[it->second].insert(doc.doc_id);
        }
    }
    for (const auto& [doc_id, set] : linkers) counts[doc_id] = set.size();
    return counts;
}

// Uses the same loader as ordinary candidates, so the fields are filled alike. An id that yields
// no row is an empty optional, not an error.
Result<std::optional<DocumentFields>, AppError> load_pinned_document(db::Pool& pool,
                                                                           const std::string& vault_id,
                                                                           const std::string& doc_id,
                                                                           std::stop_token stop) {
    auto loaded = TRY(load_candidate_documents(pool, vault_id, {doc_id}, stop));
    if (loaded.empty()) return std::optional<DocumentFields>{};
    return std::optional<DocumentFields>(std::move(loaded.front()));
}

// Type, title and snippet are filled only where empty, so a snippet from a search is not replaced
// by the start of the body. The other fields are overwritten, even by empty values.
void apply_document_fields(DocumentCandidate& candidate, const DocumentFields& f) {
    auto& r = candidate.result;
    if (r.doc_type.empty()) r.doc_type = f.doc_type;
    if (r.title.empty()) r.title = f.title.value_or("");
    if (r.snippet.empty()) r.snippet = truncate_with_ellipsis(f.body.value_or(""));
    r.created_at = f.created_at;
    r.decision_id = f.decision_id;
    candidate.project_id = f.project_id;
    candidate.language_code = f.language_code;
    r.note_type = f.note_type;
    candidate.note_source_type = f.note_source_type;
    r.memory_category = f.memory_category;
    r.memory_status = f.memory_status;
    candidate.memory_confidence = f.memory_confidence;
    candidate.memory_scope = f.memory_scope;
    candidate.memory_owner_user_id = f.memory_owner_user_id;
    r.verification_state = f.verification_state;
    r.source_type_inner = f.source_type_inner;
    candidate.verified_rank = f.verified_rank;
    // Gives pick_key in the fusion code a real document id, so the cap counts this document by
    // itself.
    candidate.loaded_doc_id = f.doc_id;
}

}  // namespace lumeth::retrieval
