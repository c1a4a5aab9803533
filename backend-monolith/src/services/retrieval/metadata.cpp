#include "backend-monolith/src/services/retrieval/metadata.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <unordered_map>

#include "backend-monolith/src/db/db_error.h"
#include "backend-monolith/src/services/retrieval/cancel.h"
#include "backend-monolith/src/services/retrieval/text.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"

namespace lumeth::retrieval {
namespace {

constexpr std::size_t kMaxTexts = 3;
constexpr std::array<float, kMaxTexts> kTextWeights = {1.0f, 0.88f, 0.82f};
constexpr std::size_t kMaxScoredForms = 6;
constexpr std::size_t kMaxScoredTokens = 10;
constexpr float kTieEpsilon = 0.000001f;

struct FieldWeights {
    float phonetic;
    float form;
    float token;
};
// URL, title text, file name, description.
constexpr std::array<FieldWeights, 4> kFieldWeights = {{{4.2f, 3.1f, 2.8f}, {3.0f, 2.4f, 2.0f}, {2.4f, 1.9f, 1.6f},
                                                        {1.2f, 1.1f, 0.9f}}};
constexpr float kUrlEqual = 20.0f;
constexpr float kUrlContains = 12.0f;
constexpr float kTitleContains = 9.0f;
constexpr float kFileNameContains = 7.0f;
constexpr float kDescriptionContains = 4.0f;

bool phonetic(std::string_view form) { return form.starts_with(kPhoneticPrefix); }
std::string_view key_of(std::string_view form) { return form.substr(kPhoneticPrefix.size()); }
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool any_plain_form(const std::vector<std::string>& forms, auto&& test) {
    return std::any_of(forms.begin(), forms.end(), [&](const std::string& f) { return !phonetic(f) && test(f); });
}

std::optional<std::int64_t> unix_seconds(const std::string& text, bool allow_space) {
    auto parsed = parse_rfc3339(text, allow_space);
    if (!parsed) return std::nullopt;
    return std::chrono::floor<std::chrono::seconds>(parsed->time_since_epoch()).count();
}

bool blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace

std::string truncate_with_ellipsis(std::string_view text) {
    if (char_count(text) <= kEllipsisChars) return std::string(text);
    return std::string(take_chars(text, kEllipsisChars)) + "...";
}

void push_normalized_variant(std::set<std::string>& seen, std::vector<std::string>& list, std::string text) {
    std::string normalized = normalize_query_text(text);
    if (normalized.empty() || seen.contains(normalized)) return;
    seen.insert(normalized);
    list.push_back(std::move(normalized));
}

std::string phonetic_key(std::string_view folded) {
    std::string key;
    char last = 0;
    for (char raw : folded) {
        const char c = (raw >= 'A' && raw <= 'Z') ? static_cast<char>(raw - 'A' + 'a') : raw;
        char code = 0;
        switch (c) {
            case 'b': case 'f': case 'p': case 'v': code = 'b'; break;
            case 'c': case 'g': case 'k': case 'q': case 'x': code = 'k'; break;
            case 'd': case 't': code = 't'; break;
            case 'l': case 'r': code = 'l'; break;
            case 'm': case 'n': code = 'n'; break;
            case 's': case 'z': code = 's'; break;
            case 'j': code = 'j'; break;
            default:
                if (c >= '0' && c <= '9') code = c;
                break;
        }
        if (code == 0 || code == last) continue;
        key += code;
        last = code;
    }
    return key;
}

std::vector<std::string> text_match_variants(std::string_view text) {
    std::set<std::string> seen;
    std::vector<std::string> forms;
    const std::string words = normalize_query_text(text);
    if (!words.empty()) {
        push_normalized_variant(seen, forms, words);
        std::string joined = words;
        std::erase(joined, ' ');
        push_normalized_variant(seen, forms, std::move(joined));
    }
    const std::string folded = fold_for_match(text);
    if (!folded.empty()) {
        push_normalized_variant(seen, forms, folded);
        std::string joined = folded;
        std::erase(joined, ' ');
        push_normalized_variant(seen, forms, std::move(joined));
        const std::string key = phonetic_key(folded);
        if (key.size() >= 2) push_normalized_variant(seen, forms, std::string(kPhoneticPrefix) + key);
    }
    return forms;
}

void insert_alphanumeric_tokens(std::string_view text, std::vector<std::string>& tokens) {
    for (const auto& run : split_alphanumeric_runs(text)) {
        const std::string_view piece = trim_white_space(run);
        if (char_count(piece) < 2) continue;
        std::string lowered = to_lower_root(piece);
        if (std::find(tokens.begin(), tokens.end(), lowered) == tokens.end()) tokens.push_back(std::move(lowered));
    }
}

MetadataQuery metadata_query(std::string_view text) {
    MetadataQuery query;
    query.forms = text_match_variants(text);
    insert_alphanumeric_tokens(text, query.tokens);
    if (const std::string folded = fold_for_match(text); !folded.empty()) insert_alphanumeric_tokens(folded, query.tokens);
    return query;
}

float metadata_score(const std::vector<std::string>& query_forms, const std::vector<std::string>& query_tokens,
                     const MetadataFields& fields) {
    const std::array<std::vector<std::string>, 4> field_forms = {
        text_match_variants(fields.url), text_match_variants(fields.title), text_match_variants(fields.file_name),
        text_match_variants(fields.description)};
    const auto& url = field_forms[0];
    float score = 0.0f;

    const auto primary = std::find_if(query_forms.begin(), query_forms.end(), [](const std::string& f) { return !phonetic(f); });
    if (primary != query_forms.end()) {
        const std::string& q = *primary;
        if (any_plain_form(url, [&](const std::string& f) { return f == q; }))
            score = kUrlEqual;
        else if (any_plain_form(url, [&](const std::string& f) { return contains(f, q); }))
            score = kUrlContains;
        if (any_plain_form(field_forms[1], [&](const std::string& f) { return contains(f, q); })) score += kTitleContains;
        if (any_plain_form(field_forms[2], [&](const std::string& f) { return contains(f, q); })) score += kFileNameContains;
        if (any_plain_form(field_forms[3], [&](const std::string& f) { return contains(f, q); }))
            score += kDescriptionContains;
    }

    for (std::size_t j = 0; j < query_forms.size() && j < kMaxScoredForms; ++j) {
        const std::string& form = query_forms[j];
        const bool is_phonetic = phonetic(form);
        if (is_phonetic ? char_count(key_of(form)) < 2 : char_count(form) < 2) continue;
        const float factor = j == 0 ? 1.0f : j == 1 ? (is_phonetic ? 0.86f : 0.88f) : (is_phonetic ? 0.72f : 0.74f);
        for (std::size_t field = 0; field < field_forms.size(); ++field) {
            const auto& forms = field_forms[field];
            if (is_phonetic) {
                const std::string_view key = key_of(form);
                const bool hit = std::any_of(forms.begin(), forms.end(), [&](const std::string& f) {
                    return phonetic(f) && contains(key_of(f), key);
                });
                if (hit) score += factor * kFieldWeights[field].phonetic;
            } else {
                if (any_plain_form(forms, [&](const std::string& f) { return contains(f, form); }))
                    score += factor * kFieldWeights[field].form;
            }
        }
    }

    for (std::size_t t = 0; t < query_tokens.size() && t < kMaxScoredTokens; ++t) {
        const auto token_forms = text_match_variants(query_tokens[t]);
        for (std::size_t field = 0; field < field_forms.size(); ++field) {
            const bool hit = std::any_of(token_forms.begin(), token_forms.end(), [&](const std::string& tf) {
                return !phonetic(tf) &&
                       any_plain_form(field_forms[field], [&](const std::string& f) { return contains(f, tf); });
            });
            if (hit) score += kFieldWeights[field].token;
        }
    }
    return score;
}

void sort_metadata_hits(std::vector<DocumentMetadataHit>& hits) {
    std::stable_sort(hits.begin(), hits.end(), [](const DocumentMetadataHit& a, const DocumentMetadataHit& b) {
        if (a.score != b.score) return a.score > b.score;
        if (a.created_ts.has_value() != b.created_ts.has_value()) return a.created_ts.has_value();
        if (a.created_ts && b.created_ts) return *a.created_ts > *b.created_ts;
        return false;
    });
}

Result<std::vector<DocumentMetadataHit>, http::AppError> metadata_search_for_query(
    db::Pool& pool, const std::string& vault_id, std::string_view text, std::size_t limit,
    const scope::ScopeFilter& scope_filter, std::stop_token stop) {
    const MetadataQuery query = metadata_query(text);
    if (query.forms.empty() && query.tokens.empty()) return std::vector<DocumentMetadataHit>{};
    const std::size_t row_limit = std::clamp<std::size_t>(limit > 300 / 8 ? 300 : limit * 8, 80, 300);
    const auto condition = scope::sql_in_placeholders(scope_filter, "d.project_id");

    // CROSS JOIN keeps `source` the outer table: SQLite would otherwise walk every document
    // of the vault by its update time looking for the few that are sources.
    std::string sql =
        "SELECT d.doc_id, d.created_at, s.title, s.file_name, s.url, s.description, s.language_code, s.source_type "
        "FROM source s CROSS JOIN document d ON s.doc_id = d.doc_id "
        "WHERE d.vault_id = ? AND d.deleted_at IS NULL";
    if (!condition.sql.empty()) sql += " AND " + condition.sql;
    sql += " ORDER BY d.updated_at DESC LIMIT ?";

    TRY(check_stop(stop));
    auto conn = TRY(acquire_connection(pool));
    StatementInterrupt interrupt(stop, *conn);
    auto stmt = conn->prepare_uncached(sql);
    if (!stmt) return std::unexpected(http::AppError::database(db::database_error_text(stmt.error())));
    int index = 1;
    stmt->bind(index++, vault_id);
    for (const auto& value : condition.binds) stmt->bind(index++, value);
    stmt->bind(index, static_cast<std::int64_t>(row_limit));

    std::vector<DocumentMetadataHit> hits;
    while (true) {
        auto row = stmt->step();
        if (!row) return std::unexpected(http::AppError::database(db::database_error_text(row.error())));
        if (!*row) break;
        const auto title = stmt->optional_text(2);
        const auto file_name = stmt->optional_text(3);
        const auto url = stmt->optional_text(4);
        MetadataFields fields;
        fields.title = title ? *title : file_name ? *file_name : url ? *url : std::string();
        fields.url = url.value_or("");
        fields.file_name = file_name.value_or("");
        fields.description = stmt->optional_text(5).value_or("");
        const float score = metadata_score(query.forms, query.tokens, fields);
        if (!(score > 0.0f)) continue;

        DocumentMetadataHit hit;
        hit.doc_id = stmt->text(0);
        hit.created_ts = unix_seconds(stmt->text(1), true);
        hit.snippet = truncate_with_ellipsis(!blank(fields.description) ? fields.description
                                             : !blank(fields.url)       ? fields.url
                                                                        : fields.file_name);
        hit.title = !blank(fields.title) ? fields.title : !blank(fields.url) ? fields.url : fields.file_name;
        hit.language_code = stmt->optional_text(6);
        hit.source_type = stmt->optional_text(7);
        hit.score = score;
        hits.push_back(std::move(hit));
    }
    TRY(check_stop(stop));
    sort_metadata_hits(hits);
    if (hits.size() > limit) hits.resize(limit);
    return hits;
}

Result<std::vector<DocumentMetadataHit>, http::AppError> document_metadata_search(
    db::Pool& pool, const std::string& vault_id, const std::vector<std::string>& texts, std::size_t limit,
    const scope::ScopeFilter& scope_filter, std::stop_token stop) {
    if (texts.empty() || limit == 0) return std::vector<DocumentMetadataHit>{};
    std::vector<DocumentMetadataHit> merged;  // insertion order
    std::unordered_map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < texts.size() && i < kMaxTexts; ++i) {
        const std::size_t per_text = i == 0 ? limit : std::min(std::max<std::size_t>(limit / 2, 20), limit);
        auto hits = TRY(metadata_search_for_query(pool, vault_id, texts[i], per_text, scope_filter, stop));
        for (auto& hit : hits) {
            hit.score *= kTextWeights[i];
            auto found = position.find(hit.doc_id);
            if (found == position.end()) {
                position.emplace(hit.doc_id, merged.size());
                merged.push_back(std::move(hit));
                continue;
            }
            DocumentMetadataHit& stored = merged[found->second];
            if (hit.score > stored.score) {
                stored = std::move(hit);
            } else if (std::fabs(hit.score - stored.score) < kTieEpsilon && hit.created_ts &&
                       (!stored.created_ts || *stored.created_ts < *hit.created_ts)) {
                stored = std::move(hit);
            }
        }
    }
    sort_metadata_hits(merged);
    if (merged.size() > limit) merged.resize(limit);
    return merged;
}

}  // namespace lumeth::retrieval
