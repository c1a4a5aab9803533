/*
 * Searches the chunk_fts table of one vault for a query text and returns the matching chunks as
 * scored hits. The text first becomes an FTS5 expression; the filters then become SQL conditions,
 * and their values are bound in the order the conditions were appended. SQLite orders the rows by
 * exact title, phrase, title and bm25, and a hit's score comes from its place in that order plus a
 * bonus, not from the bm25 number. A stop is looked for before a connection is taken and before
 * each row is read, and comes back as an ordinary error text.
 */
#include "lumeth/backend/services/retrieval/keyword.h"

#include <algorithm>

#include "lumeth/backend/db/db_error.h"
#include "lumeth/backend/services/retrieval/cancel.h"
#include "lumeth/indexing/keyword_index.h"
#include "lumeth/base/unicode.h"

namespace lumeth::retrieval {
namespace {

// Caps matched_terms per hit; the words that come first in the query win.
constexpr std::size_t kMaxMatchedTerms = 5;

// Title weight 6.0 and body weight 1.6: FTS5 gives bm25 weights by column position, the
// six UNINDEXED columns included, so the two indexed columns are the seventh and eighth.
constexpr std::string_view kSelect =
    "SELECT chunk_id, doc_version_id, title, body, "
    "snippet(chunk_fts, 7, '', '', ' ... ', 18) AS body_snippet, "
    "snippet(chunk_fts, 7, '[[', ']]', ' ... ', 18) AS body_snippet_highlighted, "
    "CASE WHEN LOWER(TRIM(title)) = LOWER(TRIM(?)) AND TRIM(?) != '' THEN 1 ELSE 0 END AS title_exact, "
    "CASE WHEN INSTR(LOWER(title), LOWER(?)) > 0 AND TRIM(?) != '' THEN 1 ELSE 0 END AS title_match, "
    "CASE WHEN INSTR(LOWER(title || ' ' || body), LOWER(?)) > 0 AND TRIM(?) != '' THEN 1 ELSE 0 END "
    "AS phrase_match, "
    "bm25(chunk_fts, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 6.0, 1.6) AS bm25_score "
    "FROM chunk_fts WHERE vault_id = ? AND chunk_fts MATCH ?";

// A NUL ends an FTS5 expression early (the module reads it as a C string), so it counts as
// a blank in the phrase.
std::string without_nul(std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '\0', ' ');
    return out;
}

// The bonuses do not add up: the strongest flag alone counts. The chain tests the flags in the
// same order as the ORDER BY of the search, so the bonus cannot grow from one row to the next and
// the scores fall with the index. Row 0 with an exact title gets 1 + 0.35 = 1.35; row 1 with a
// phrase match gets 0.5 + 0.18 = 0.68. Changing one order without the other breaks this.
float position_score(std::size_t index, bool title_exact, bool phrase_match, bool title_match) {
    float bonus = 0.0f;
    if (title_exact)
        bonus = 0.35f;
    else if (phrase_match)
        bonus = 0.18f;
    else if (title_match)
        bonus = 0.08f;
    return 1.0f / (1.0f + static_cast<float>(index)) + bonus;
}

}  // namespace

// Gives no value when the text holds no word, as there is then nothing to match. For "red fox" the
// result is the quoted phrase, OR the terms red* and fox*, so loose matches come in beside exact
// ones. A phrase under 2 or over kMaxPhraseChars characters is left out, and the terms stand alone
// without parentheses.
std::optional<std::string> fts_match_expression(std::string_view text) {
    const std::string cleaned = without_nul(trim_white_space(text));
    const auto words = split_alphanumeric_words(cleaned);
    if (words.empty()) return std::nullopt;
    std::vector<std::string> clauses;
    const std::string phrase = join(split_white_space(cleaned));
    const std::size_t phrase_chars = char_count(phrase);
    if (phrase_chars >= 2 && phrase_chars <= kMaxPhraseChars) clauses.push_back(indexing::quote_fts_phrase(phrase));
    std::vector<std::string> terms;
    // Short words must match whole, as a prefix of one or two characters would match far too much:
    // "of" stays as it is, "fox" becomes fox*.
    for (const auto& word : words) terms.push_back(char_count(word) >= 3 ? word + "*" : word);
    clauses.push_back(join(terms));
    if (clauses.size() == 1) return clauses.front();
    return "(" + clauses[0] + ") OR (" + clauses[1] + ")";
}

std::string truncate_snippet(std::string_view text) {
    if (char_count(text) <= kSnippetChars) return std::string(text);
    const std::string_view head = take_chars(text, kSnippetChars);
    // This is a view into head, so the pointer difference below counts the leading blanks, which
    // stay: head "  ab " gives an end of 2 + 2 = 4.
    const std::string_view trimmed = trim_white_space(head);
    // Only the trailing white space goes.
    const std::size_t end = trimmed.empty() ? 0 : static_cast<std::size_t>(trimmed.data() - head.data()) + trimmed.size();
    return std::string(head.substr(0, end)) + "...";
}

Result<std::vector<KeywordHit>, std::string> keyword_search(db::Pool& pool, const std::string& vault_id,
                                                            std::string_view text,
                                                            const std::optional<KeywordFilter>& filter,
                                                            std::size_t limit, std::stop_token stop) {
    const std::string trimmed(trim_white_space(text));
    auto match = fts_match_expression(trimmed);
    // A text without words is an empty success, not an error, and takes no connection.
    if (!match) return std::vector<KeywordHit>{};
    const std::string normalized = normalize_query_text(trimmed);

    std::string sql(kSelect);
    // Points into the filter, without a copy; it stays null unless the scope is a list of
    // projects.
    const std::vector<std::string>* project_ids = nullptr;
    bool global = false;
    if (filter) {
        project_ids = std::get_if<std::vector<std::string>>(&filter->scope);
        global = std::holds_alternative<scope::Global>(filter->scope);
    }
    const bool source = filter && filter->source_type && !is_blank(*filter->source_type);
    const bool exclude = filter && filter->exclude_source_type && !is_blank(*filter->exclude_source_type);
    // Project and note source type are not columns of the FTS table, so they need this subquery,
    // which is added only when one of them is filtered on. The LEFT JOIN keeps documents that have
    // no note.
    if (global || project_ids || source || exclude) {
        sql += " AND doc_id IN (SELECT d.doc_id FROM document d LEFT JOIN note n ON d.doc_id = n.doc_id "
               "WHERE d.deleted_at IS NULL";
        if (global) sql += " AND d.project_id IS NULL";
        if (project_ids) {
            std::string marks;
            // Three ids give "?,?,?". An empty list gives IN (), which SQLite accepts as matching
            // nothing, so just the documents without a project remain.
            for (std::size_t i = 0; i < project_ids->size(); ++i) marks += i ? ",?" : "?";
            sql += " AND (d.project_id IN (" + marks + ") OR d.project_id IS NULL)";
        }
        if (source) sql += " AND n.source_type = ?";
        // In SQL, NULL != ? is not true, so without the second test a document with no source type
        // would be excluded too.
        if (exclude) sql += " AND (n.source_type != ? OR n.source_type IS NULL)";
        sql += ")";
    }
    const bool kinds = filter && filter->doc_types && !filter->doc_types->empty();
    const bool languages = filter && filter->language_codes && !filter->language_codes->empty();
    if (kinds) sql += " AND doc_type IN (" + db::placeholders(filter->doc_types->size()) + ")";
    if (languages) sql += " AND language_code IN (" + db::placeholders(filter->language_codes->size()) + ")";
    // bm25 gives smaller numbers to better matches, hence ASC.
    sql += " ORDER BY title_exact DESC, phrase_match DESC, title_match DESC, bm25_score ASC LIMIT ? ";

    auto failed = [](const std::string& message) { return std::unexpected("Keyword search failed: " + message); };
    if (stop.stop_requested()) return failed(kCancelledText);
    auto conn = pool.acquire();
    if (!conn) return failed(db::database_error_text(conn.error()));
    // Declared after conn, so it is destroyed before the connection is given up.
    StatementInterrupt interrupt(stop, **conn);
    // Texts with at most one value per list come in few shapes: those stay in the
    // connection's statement cache, as compiling one costs about as much as running it.
    auto at_most_one = [](const auto* list) { return !list || list->size() <= 1; };
    const bool few_shapes = at_most_one(project_ids) && at_most_one(kinds ? &*filter->doc_types : nullptr) &&
                            at_most_one(languages ? &*filter->language_codes : nullptr);
    auto stmt = few_shapes ? (*conn)->prepare(sql) : (*conn)->prepare_uncached(sql);
    if (!stmt) return failed(db::database_error_text(stmt.error()));
    // Parameters count from 1 and must follow the question marks in the text. The title flags take
    // 1 to 4, the phrase flag 5 and 6, then the vault is 7 and the match expression 8. With two
    // projects and a source type, those take 9, 10 and 11, and the limit is 12.
    int index = 1;
    for (int i = 0; i < 4; ++i) stmt->bind(index++, trimmed);
    for (int i = 0; i < 2; ++i) stmt->bind(index++, normalized);
    stmt->bind(index++, vault_id);
    stmt->bind(index++, *match);
    if (project_ids)
        for (const auto& id : *project_ids) stmt->bind(index++, id);
    if (source) stmt->bind(index++, std::string(trim_white_space(*filter->source_type)));
    if (exclude) stmt->bind(index++, std::string(trim_white_space(*filter->exclude_source_type)));
    if (kinds)
        for (const auto& kind : *filter->doc_types) stmt->bind(index++, kind);
    if (languages)
        for (const auto& code : *filter->language_codes) stmt->bind(index++, code);
    stmt->bind(index, static_cast<std::int64_t>(limit));

    const auto query_words = split_alphanumeric_words(trimmed);
    std::vector<KeywordHit> hits;
    while (true) {
        if (stop.stop_requested()) return failed(kCancelledText);
        auto row = stmt->step();
        if (!row) return failed(db::database_error_text(row.error()));
        if (!*row) break;
        const std::string title = stmt->text(2);
        const std::string body = stmt->text(3);
        const std::string body_snippet = stmt->text(4);
        const std::string highlighted = stmt->text(5);
        // Result columns count from 0, unlike parameters. Column 9, the bm25 score, serves the
        // ordering alone and is not read.
        const bool title_exact = stmt->int64(6) == 1;
        const bool title_match = stmt->int64(7) == 1;
        const bool phrase_match = stmt->int64(8) == 1;

        KeywordHit hit;
        hit.chunk_id = stmt->text(0);
        hit.doc_version_id = stmt->text(1);
        // One hit is pushed per row, so the size is the row's index from 0.
        hit.score = position_score(hits.size(), title_exact, phrase_match, title_match);
        hit.snippet = truncate_snippet(trim_white_space(body_snippet).empty() ? body : body_snippet);
        if (!trim_white_space(highlighted).empty()) hit.highlighted_snippet = truncate_snippet(highlighted);
        const std::string document_text = normalize_query_text(title + " " + body);
        // A word counts when it occurs anywhere in the text, inside longer words too: "cat" is
        // found in "category".
        for (const auto& word : query_words) {
            if (hit.matched_terms.size() >= kMaxMatchedTerms) break;
            if (document_text.find(word) == std::string::npos) continue;
            if (std::find(hit.matched_terms.begin(), hit.matched_terms.end(), word) != hit.matched_terms.end()) continue;
            hit.matched_terms.push_back(word);
        }
        hit.phrase_match = phrase_match;
        hits.push_back(std::move(hit));
    }
    return hits;
}

}  // namespace lumeth::retrieval
