#include "lumeth/backend/services/retrieval/hydration.h"

#include <chrono>
#include <filesystem>

#include "lumeth/backend/services/retrieval/metadata.h"
#include "lumeth/backend/services/retrieval/cancel.h"
#include "lumeth/backend/services/retrieval/text.h"
#include "lumeth/base/json.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"

namespace lumeth::retrieval {
namespace {

// The statements over a candidate list write the vault test as "+d.vault_id": the unary
// plus keeps SQLite from scanning the whole vault by its vault index, so the bound id list
// drives the lookup (measured: 8 ms against 0.3 ms for 100 ids in a vault of 10,000).

// The fields of a document: its kind tables, the latest output version, the insight row
// and the latest document version. The rank column is always 0 (the rank comes from the
// verification state).
constexpr std::string_view kDocumentFields =
    "SELECT d.doc_id, d.doc_type, d.created_at, d.project_id, "
    "CASE WHEN n.note_type = 'insight' AND ("
    "COALESCE(n.tags, '[]') LIKE '%\"decision\"%' "
    "OR COALESCE(n.tags, '[]') LIKE '%\"key-decision\"%') "
    "THEN d.doc_id ELSE NULL END as decision_id, "
    "COALESCE(dv.language_code, ts.language_code, s.language_code, 'en') as language_code, "
    "COALESCE(n.title, s.title, o.title, ts.topic) as title, "
    "CASE WHEN d.doc_type = 'output' THEN COALESCE(dv.normalized_text_ref, ov.body, o.goal, '') "
    "WHEN d.doc_type = 'think_session' THEN COALESCE(dv.normalized_text_ref, ts.output_summary, '') "
    "ELSE COALESCE(n.body, s.description, dv.normalized_text_ref, '') END as body, "
    "n.note_type, n.source_type, NULL as memory_category, NULL as memory_status, "
    "NULL as memory_confidence, NULL as memory_scope, NULL as memory_owner_user_id, "
    "i.status as verification_state, s.source_type as source_type_inner, 0 as verified_rank"
    " FROM document d"
    " LEFT JOIN note n ON n.doc_id = d.doc_id"
    " LEFT JOIN source s ON s.doc_id = d.doc_id"
    " LEFT JOIN output o ON o.doc_id = d.doc_id"
    " LEFT JOIN output_version ov ON ov.output_doc_id = d.doc_id AND ov.version_number = "
    "(SELECT MAX(ov2.version_number) FROM output_version ov2 WHERE ov2.output_doc_id = d.doc_id)"
    " LEFT JOIN think_session ts ON ts.doc_id = d.doc_id"
    " LEFT JOIN insight i ON i.doc_id = d.doc_id"
    " LEFT JOIN document_version dv ON dv.doc_id = d.doc_id AND dv.version_number = "
    "(SELECT MAX(dv2.version_number) FROM document_version dv2 WHERE dv2.doc_id = d.doc_id)";

// Archived insights, and draft insights that came from a session, are never loaded.
constexpr std::string_view kInsightRules =
    " AND (n.note_type IS NULL OR n.note_type != 'insight' OR i.status != 'archived')"
    " AND (n.note_type IS NULL OR n.note_type != 'insight' OR i.status != 'draft' OR i.origin != 'session')";

// Binds the vault id, then `ids`, then `more`.
auto bind_lists(const std::string& vault_id, const std::vector<std::string>& ids,
                std::vector<std::string> more = {}) {
    return [&vault_id, &ids, more = std::move(more)](db::Stmt& stmt) {
        int index = 1;
        stmt.bind(index++, vault_id);
        for (const auto& id : ids) stmt.bind(index++, id);
        for (const auto& value : more) stmt.bind(index++, value);
    };
}

}  // namespace

std::optional<std::int64_t> unix_seconds(std::string_view text, bool allow_space) {
    auto parsed = parse_rfc3339(text, allow_space);
    if (!parsed) return std::nullopt;
    return parsed->seconds;  // the fraction is never negative: already rounded down
}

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
    const std::string sql =
        "SELECT dv.doc_version_id, dv.doc_id FROM document_version dv "
        "INNER JOIN document d ON dv.doc_id = d.doc_id "
        "WHERE +d.vault_id = ? AND d.deleted_at IS NULL AND dv.doc_version_id IN (" +
        db::placeholders(doc_version_ids.size()) + ")";
    TRY(for_each_row(pool, stop, sql, bind_lists(vault_id, doc_version_ids),
                     [&](db::Stmt& row) { out.emplace(row.text(0), row.text(1)); }));
    return out;
}

Result<std::vector<DocumentFields>, AppError> load_candidate_documents(db::Pool& pool,
                                                                             const std::string& vault_id,
                                                                             const std::vector<std::string>& doc_ids,
                                                                             std::stop_token stop) {
    std::vector<DocumentFields> out;
    if (doc_ids.empty()) return out;
    std::string sql(kDocumentFields);
    sql += " WHERE +d.vault_id = ? AND d.doc_id IN (" + db::placeholders(doc_ids.size()) + ") AND d.deleted_at IS NULL";
    sql += kInsightRules;

    TRY(for_each_row(pool, stop, sql, bind_lists(vault_id, doc_ids), [&](db::Stmt& row) {
        DocumentFields f;
        f.doc_id = row.text(0);
        f.doc_type = row.text(1);
        if (auto created = row.optional_text(2)) f.created_at = unix_seconds(*created);
        f.project_id = row.optional_text(3);
        f.decision_id = row.optional_text(4);
        f.language_code = row.optional_text(5);
        f.title = row.optional_text(6);
        f.body = row.optional_text(7);
        f.note_type = row.optional_text(8);
        f.note_source_type = row.optional_text(9);
        f.memory_category = row.optional_text(10);
        f.memory_status = row.optional_text(11);
        f.memory_confidence = row.optional_text(12);
        f.memory_scope = row.optional_text(13);
        f.memory_owner_user_id = row.optional_text(14);
        f.verification_state = row.optional_text(15);
        f.source_type_inner = row.optional_text(16);
        f.verified_rank = verified_rank_of(f.verification_state);
        out.push_back(std::move(f));
    }));
    return out;
}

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
    std::set<std::string> out;
    if (doc_ids.empty() || tags.empty()) return out;
    std::string sql =
        "SELECT DISTINCT n.doc_id FROM note n JOIN document d ON n.doc_id = d.doc_id "
        "WHERE +d.vault_id = ? AND d.deleted_at IS NULL AND n.doc_id IN (" +
        db::placeholders(doc_ids.size()) + ") AND n.tags IS NOT NULL AND (";
    for (std::size_t i = 0; i < tags.size(); ++i) sql += i ? " OR n.tags LIKE ? ESCAPE '\\'" : "n.tags LIKE ? ESCAPE '\\'";
    sql += ")";
    std::vector<std::string> patterns;
    for (const auto& tag : tags) patterns.push_back(tag_pattern(tag));
    TRY(for_each_row(pool, stop, sql, bind_lists(vault_id, doc_ids, std::move(patterns)),
                     [&](db::Stmt& row) { out.insert(row.text(0)); }));
    return out;
}

Result<std::map<std::string, std::size_t>, AppError> count_wikilink_mentions(
    db::Pool& pool, const std::string& vault_id, const std::vector<std::string>& doc_ids, std::stop_token stop) {
    std::map<std::string, std::size_t> counts;
    if (doc_ids.empty()) return counts;
    const std::string sql =
        "SELECT d.doc_id, n.title, lvfh.relative_path, lvfh.wikilinks FROM document d "
        "INNER JOIN note n ON n.doc_id = d.doc_id "
        "INNER JOIN local_vault_file_hash lvfh ON lvfh.doc_id = d.doc_id "
        "WHERE +d.vault_id = ? AND d.doc_id IN (" +
        db::placeholders(doc_ids.size()) + ") AND d.deleted_at IS NULL AND n.source_type = 'local_vault'";
    struct Linked {
        std::string doc_id;
        std::vector<std::string> links;
    };
    std::vector<Linked> documents;
    std::multimap<std::string, std::string> names;  // lower-cased name -> doc id
    TRY(for_each_row(pool, stop, sql, bind_lists(vault_id, doc_ids), [&](db::Stmt& row) {
        Linked doc{row.text(0), {}};
        auto add_name = [&](std::string_view name) {
            std::string key = to_lower_root(trim_white_space(name));
            if (!key.empty()) names.emplace(std::move(key), doc.doc_id);
        };
        add_name(row.text(1));
        add_name(std::filesystem::path(row.text(2)).stem().string());
        if (auto parsed = parse_json(row.optional_text(3).value_or("")); parsed && parsed->is_array()) {
            std::vector<std::string> links;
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
        documents.push_back(std::move(doc));
    }));
    std::map<std::string, std::set<std::string>> linkers;
    for (const auto& doc : documents) {
        for (const auto& link : doc.links) {
            auto [first, last] = names.equal_range(link);
            for (auto it = first; it != last; ++it)
                if (it->second != doc.doc_id) linkers[it->second].insert(doc.doc_id);
        }
    }
    for (const auto& [doc_id, set] : linkers) counts[doc_id] = set.size();
    return counts;
}

Result<std::optional<DocumentFields>, AppError> load_pinned_document(db::Pool& pool,
                                                                           const std::string& vault_id,
                                                                           const std::string& doc_id,
                                                                           std::stop_token stop) {
    auto loaded = TRY(load_candidate_documents(pool, vault_id, {doc_id}, stop));
    if (loaded.empty()) return std::optional<DocumentFields>{};
    return std::optional<DocumentFields>(std::move(loaded.front()));
}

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
    candidate.loaded_doc_id = f.doc_id;
}

}  // namespace lumeth::retrieval
