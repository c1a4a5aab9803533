/*
 * Finds source documents by their URL, title, file name and description, comparing in memory
 * instead of in SQL. The statement just picks the most recently updated sources in scope; their
 * fields and the query are then turned into lists of match forms, and points are added up for the
 * forms and tokens that occur in a field. Plain and phonetic forms share one list and are told
 * apart by a prefix, so each comparison has to check which kind it holds. A search over several
 * texts scans once, scores per text, and merges the weighted hits by document.
 */
#include "lumeth/backend/services/retrieval/metadata.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#include "lumeth/backend/services/retrieval/cancel.h"
#include "lumeth/backend/services/retrieval/hydration.h"
#include "lumeth/backend/services/retrieval/text.h"
#include "lumeth/base/unicode.h"

namespace lumeth::retrieval {
namespace {

// Also the length of kTextWeights, which the merge indexes by text position, so its loop must stop
// here.
constexpr std::size_t kMaxTexts = 3;
constexpr std::array<float, kMaxTexts> kTextWeights = {1.0f, 0.88f, 0.82f};
constexpr std::size_t kMaxScoredForms = 6;
constexpr std::size_t kMaxScoredTokens = 10;
// Weighted scores closer than this count as equal when two hits for one document are merged.
constexpr float kTieEpsilon = 0.000001f;

// The points one match is worth in one field: for a phonetic form, a plain form, and a single
// query token.
struct FieldWeights {
    float phonetic;
    float form;
    float token;
};
// URL, title text, file name, description.
constexpr std::array<FieldWeights, 4> kFieldWeights = {{{4.2f, 3.1f, 2.8f}, {3.0f, 2.4f, 2.0f}, {2.4f, 1.9f, 1.6f},
                                                        {1.2f, 1.1f, 0.9f}}};
// Bonuses for the first plain query form. The two URL values exclude each other; the other three
// are added on top.
constexpr float kUrlEqual = 20.0f;
constexpr float kUrlContains = 12.0f;
constexpr float kTitleContains = 9.0f;
constexpr float kFileNameContains = 7.0f;
constexpr float kDescriptionContains = 4.0f;

bool phonetic(std::string_view form) { return form.starts_with(kPhoneticPrefix); }
// The form must carry the prefix: substr throws when the form is shorter than it.
std::string_view key_of(std::string_view form) { return form.substr(kPhoneticPrefix.size()); }
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Skips phonetic forms, so that ordinary text cannot match the letters of a key by chance. An
// empty list gives false.
bool any_plain_form(const std::vector<std::string>& forms, auto&& test) {
    return std::any_of(forms.begin(), forms.end(), [&](const std::string& f) { return !phonetic(f) && test(f); });
}

// The match forms of the four scored fields: URL, title text, file name, description.
using FieldForms = std::array<std::vector<std::string>, 4>;

// The order must stay that of kFieldWeights and of the indexes 0 to 3 in score_forms.
FieldForms field_forms(const MetadataFields& fields) {
    return {text_match_variants(fields.url), text_match_variants(fields.title), text_match_variants(fields.file_name),
            text_match_variants(fields.description)};
}

// Sums three layers: the bonuses for the first plain form, the forms by position, and the tokens.
// Take query forms "cat" and phonetic "kt", a token "cat", and a title alone that contains them.
// That gives 9.0 for the title bonus, 2.4 for the form, 0.86 * 3.0 = 2.58 for the key and 2.0 for
// the token, 15.98 together. A result of 0 means that nothing matched.
float score_forms(const std::vector<std::string>& query_forms, const std::vector<std::string>& query_tokens,
                  const FieldForms& field_forms) {
    const auto& url = field_forms[0];
    float score = 0.0f;

    // A query may have no plain form; the bonuses are then skipped and the other layers still
    // count.
    const auto primary = std::find_if(query_forms.begin(), query_forms.end(), [](const std::string& f) { return !phonetic(f); });
    if (primary != query_forms.end()) {
        const std::string& q = *primary;
        // Equality is tested first because an equal form is also a contained one and would
        // otherwise get the lower value.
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
        // The prefix is left out of the length, or a key of one code would pass. A form skipped
        // here still uses up its position, so the factor of the later ones does not change.
        if (is_phonetic ? char_count(key_of(form)) < 2 : char_count(form) < 2) continue;
        // Earlier forms are closer to the text as typed and weigh more; a phonetic form counts
        // slightly less than a plain one at the same position.
        const float factor = j == 0 ? 1.0f : j == 1 ? (is_phonetic ? 0.86f : 0.88f) : (is_phonetic ? 0.72f : 0.74f);
        for (std::size_t field = 0; field < field_forms.size(); ++field) {
            const auto& forms = field_forms[field];
            if (is_phonetic) {
                const std::string_view key = key_of(form);
                // Keys are compared with keys alone: "kt" is found in "nkt".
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

    // A token scores at most once per field, however many of its forms match. Found in both URL
    // and title it brings 2.8 + 2.0 = 4.8. Phonetic forms of tokens are ignored, so sound alone
    // scores through the whole-query forms.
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

// One source row as scanned, with the match forms of its fields made once.
struct ScannedSource {
    std::string doc_id;
    std::optional<std::int64_t> created_ts;
    MetadataFields fields;
    // Derived from fields, so it must be made after they are filled in.
    FieldForms forms;
    std::optional<std::string> language_code;
    std::optional<std::string> source_type;
};

// How many of the newest sources are scored for a result limit.
std::size_t scanned_rows(std::size_t limit) {
    // Eight rows per wanted result, between 80 and 300: a limit of 5 gives 80, 20 gives 160, 37
    // gives 296, and from 38 on it is 300. Comparing with 300 / 8 first keeps limit * 8 from
    // overflowing for a huge limit.
    return std::clamp<std::size_t>(limit > 300 / 8 ? 300 : limit * 8, 80, 300);
}

// The newest `count` live sources of the vault within the scope.
Result<std::vector<ScannedSource>, AppError> scan_sources(db::Pool& pool, const std::string& vault_id,
                                                                std::size_t count, const scope::ScopeFilter& scope_filter,
                                                                std::stop_token stop) {
    const auto condition = scope::sql_in_placeholders(scope_filter, "d.project_id");
    // CROSS JOIN keeps `source` the outer table: SQLite would otherwise walk every document
    // of the vault by its update time looking for the few that are sources.
    std::string sql =
        "SELECT d.doc_id, d.created_at, s.title, s.file_name, s.url, s.description, s.language_code, s.source_type "
        "FROM source s CROSS JOIN document d ON s.doc_id = d.doc_id "
        "WHERE d.vault_id = ? AND d.deleted_at IS NULL";
    if (!condition.sql.empty()) sql += " AND " + condition.sql;
    sql += " ORDER BY d.updated_at DESC LIMIT ?";
    // The order follows the question marks: vault, then the values of the scope condition, then
    // the row count.
    auto bind = [&](db::Stmt& stmt) {
        int index = 1;
        stmt.bind(index++, vault_id);
        for (const auto& value : condition.binds) stmt.bind(index++, value);
        stmt.bind(index, static_cast<std::int64_t>(count));
    };
    std::vector<ScannedSource> sources;
    // The text changes with the number of scope values. With at most one there are few texts,
    // worth keeping prepared; longer lists would fill the cache with texts that seldom return.
    const auto preparation = condition.binds.size() <= 1 ? Preparation::Cached : Preparation::Once;
    auto on_row = [&](db::Stmt& row) {
        const auto title = row.optional_text(2);
        const auto file_name = row.optional_text(3);
        const auto url = row.optional_text(4);
        ScannedSource source;
        source.doc_id = row.text(0);
        source.created_ts = unix_seconds(row.text(1), true);
        // The first value that is not NULL becomes the title. An empty or blank title is not NULL
        // and stays, which is why score_sources tests for blanks again.
        source.fields.title = title ? *title : file_name ? *file_name : url ? *url : std::string();
        source.fields.url = url.value_or("");
        source.fields.file_name = file_name.value_or("");
        source.fields.description = row.optional_text(5).value_or("");
        // Made here once per row, so that scoring several texts does not repeat the work.
        source.forms = field_forms(source.fields);
        source.language_code = row.optional_text(6);
        source.source_type = row.optional_text(7);
        sources.push_back(std::move(source));
    };
    TRY(for_each_row(pool, stop, sql, bind, on_row, preparation));
    return sources;
}

// The hits of one query text among the first `scanned` sources, best first, at most `limit`.
std::vector<DocumentMetadataHit> score_sources(const std::vector<ScannedSource>& sources, std::size_t scanned,
                                               const MetadataQuery& query, std::size_t limit) {
    std::vector<DocumentMetadataHit> hits;
    // Looks at the first `scanned` rows alone, which gives a text with a smaller limit the same
    // rows as a narrower scan of its own.
    for (std::size_t i = 0; i < sources.size() && i < scanned; ++i) {
        const ScannedSource& source = sources[i];
        const float score = score_forms(query.forms, query.tokens, source.forms);
        // The points are positive, so zero means no match in the four fields.
        if (!(score > 0.0f)) continue;
        const MetadataFields& fields = source.fields;
        DocumentMetadataHit hit;
        hit.doc_id = source.doc_id;
        hit.created_ts = source.created_ts;
        // Takes the first field that is not blank: description, then URL, then file name.
        hit.snippet = truncate_with_ellipsis(!is_blank(fields.description) ? fields.description
                                             : !is_blank(fields.url)       ? fields.url
                                                                           : fields.file_name);
        hit.title = !is_blank(fields.title) ? fields.title : !is_blank(fields.url) ? fields.url : fields.file_name;
        hit.language_code = source.language_code;
        hit.source_type = source.source_type;
        hit.score = score;
        hits.push_back(std::move(hit));
    }
    // Sorting has to come before the cut, or the rows kept would be the most recently updated ones
    // and not the best.
    sort_metadata_hits(hits);
    if (hits.size() > limit) hits.resize(limit);
    return hits;
}

}  // namespace

// Counts characters, not bytes, so a multi-byte character is not split. The three dots come on top
// of kEllipsisChars.
std::string truncate_with_ellipsis(std::string_view text) {
    if (char_count(text) <= kEllipsisChars) return std::string(text);
    return std::string(take_chars(text, kEllipsisChars)) + "...";
}

// Duplicates are found after normalizing, so two spellings with the same normalized text give one
// entry. The list keeps the order of insertion, on which the factors in score_forms depend; seen
// must belong to the same list.
void push_normalized_variant(std::set<std::string>& seen, std::vector<std::string>& list, std::string text) {
    std::string normalized = normalize_query_text(text);
    if (normalized.empty() || seen.contains(normalized)) return;
    seen.insert(normalized);
    list.push_back(std::move(normalized));
}

// Maps consonants that sound alike to one code and drops vowels, spaces and other bytes; digits
// stand for themselves. "robert" gives l, b, l, t, so "lblt".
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
        // A skipped letter leaves `last` alone, so equal codes merge across vowels as well:
        // "paper" gives b, then a second b that is dropped, then l, so "bl".
        if (code == 0 || code == last) continue;
        key += code;
        last = code;
    }
    return key;
}

// Gives up to five forms, from the closest to the loosest: the normalized words, the same run
// together, the folded text, that run together, and the phonetic key. For "data base" these
// include "database", and the key is "tbs". The position decides the factor in score_forms, so a
// new form belongs at the place its weight should have. Text that normalizes and folds to nothing
// gives an empty list.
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
        // A key of a single code would be found in nearly any other key, so it takes at least two.
        if (key.size() >= 2) push_normalized_variant(seen, forms, std::string(kPhoneticPrefix) + key);
    }
    return forms;
}

// Adds to the tokens already there and skips those present, so calls for several spellings can
// share one list. Pieces of one character are dropped.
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
    // The folded spelling adds a token just where it differs from the one already taken from the
    // text as typed.
    if (const std::string folded = fold_for_match(text); !folded.empty()) insert_alphanumeric_tokens(folded, query.tokens);
    return query;
}

// Makes the field forms anew on each call; a scan keeps them with the row instead.
float metadata_score(const std::vector<std::string>& query_forms, const std::vector<std::string>& query_tokens,
                     const MetadataFields& fields) {
    return score_forms(query_forms, query_tokens, field_forms(fields));
}

// Higher score first, then documents with a creation time before those without, then the newer
// one. What is still equal keeps its order. Scores are compared exactly because a tolerance would
// not be transitive, which std::stable_sort requires of its comparison.
void sort_metadata_hits(std::vector<DocumentMetadataHit>& hits) {
    std::stable_sort(hits.begin(), hits.end(), [](const DocumentMetadataHit& a, const DocumentMetadataHit& b) {
        if (a.score != b.score) return a.score > b.score;
        if (a.created_ts.has_value() != b.created_ts.has_value()) return a.created_ts.has_value();
        if (a.created_ts && b.created_ts) return *a.created_ts > *b.created_ts;
        return false;
    });
}

Result<std::vector<DocumentMetadataHit>, AppError> metadata_search_for_query(
    db::Pool& pool, const std::string& vault_id, std::string_view text, std::size_t limit,
    const scope::ScopeFilter& scope_filter, std::stop_token stop) {
    const MetadataQuery query = metadata_query(text);
    // With no form and no token nothing could score, so the database is not read.
    if (query.forms.empty() && query.tokens.empty()) return std::vector<DocumentMetadataHit>{};
    const std::size_t scanned = scanned_rows(limit);
    const auto sources = TRY(scan_sources(pool, vault_id, scanned, scope_filter, stop));
    auto hits = score_sources(sources, scanned, query, limit);
    // A stop that came during scoring turns the hits into an error instead of a result nobody
    // waits for.
    TRY(check_stop(stop));
    return hits;
}

Result<std::vector<DocumentMetadataHit>, AppError> document_metadata_search(
    db::Pool& pool, const std::string& vault_id, const std::vector<std::string>& texts, std::size_t limit,
    const scope::ScopeFilter& scope_filter, std::stop_token stop) {
    if (texts.empty() || limit == 0) return std::vector<DocumentMetadataHit>{};
    // One scan serves every text: a text's rows are the first of the widest scan (the first
    // text's), as the statement orders them.
    std::optional<std::vector<ScannedSource>> sources;
    std::vector<DocumentMetadataHit> merged;  // insertion order
    std::unordered_map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < texts.size() && i < kMaxTexts; ++i) {
        // Later texts get half the limit, at least 20, but not more than the limit itself: with 50
        // the first text gets 50 and the others 25; with 10 they get 10 each.
        const std::size_t per_text = i == 0 ? limit : std::min(std::max<std::size_t>(limit / 2, 20), limit);
        const MetadataQuery query = metadata_query(texts[i]);
        if (query.forms.empty() && query.tokens.empty()) continue;
        // The scan waits for the first text that has something to match and is sized by the full
        // limit, even if that text is not the first. With a limit of 50 it reads up to 300 rows,
        // of which a later text with 25 uses the first 200.
        if (!sources) sources = TRY(scan_sources(pool, vault_id, scanned_rows(limit), scope_filter, stop));
        auto hits = score_sources(*sources, scanned_rows(per_text), query, per_text);
        TRY(check_stop(stop));
        for (auto& hit : hits) {
            // The weight goes on before the comparison below, so a hit from a later text must beat
            // the stored one at its reduced score.
            hit.score *= kTextWeights[i];
            auto found = position.find(hit.doc_id);
            if (found == position.end()) {
                // The index stays valid because merged just grows inside this loop and better hits
                // replace an entry in place.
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
