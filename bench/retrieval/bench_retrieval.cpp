// Hybrid search figures: vaults of 10,000 and 100,000 chunks (one note per chunk, keyword
// rows and 1536-number vectors from the fake embedding) searched by hybrid retrieval, with
// the query embedding answered in process and its time taken out; beside them, the FTS5
// and vec0 statements the pipeline issues for the same queries, run directly on the same
// file. Prints p50/p95 and the ratio pipeline : engine. The vectors are the fake
// embedding's, uniform on the sphere: the hardest case for the vector index, which answers
// the semantic step. Run by scripts/bench.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "lumeth/backend/db/database.h"
#include "lumeth/backend/services/retrieval/graph.h"
#include "lumeth/backend/services/retrieval/hydration.h"
#include "lumeth/backend/services/retrieval/keyword.h"
#include "lumeth/backend/services/retrieval/metadata.h"
#include "lumeth/backend/services/retrieval/pipeline.h"
#include "lumeth/backend/services/retrieval/semantic.h"
#include "lumeth/backend/services/retrieval/text.h"
#include "lumeth/indexing/embeddings.h"
#include "lumeth/indexing/vector_index.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/settings.h"
#include "lumeth/providers/lib/provider.h"
#include "support/temp_dir.h"
#include "support/fakes/fake_providers.h"

using namespace lumeth;
using namespace lumeth::retrieval;
using Clock = std::chrono::steady_clock;

namespace {

// Runs one vault size after another, each in its own temporary database: seeding fills the tables,
// then the same fixed queries go through the retrieval service and through the bare SQL
// statements. The embedder, the registry cell and its counter of time spent are shared by the
// runs, so a run reads differences of the counter and not its value. The vector index must be
// ready before seeding, and seeding must end before the first search. Two rounds go over the
// queries and only the second is kept for the percentiles. A failed setup step or search ends the
// process through check.
constexpr std::size_t kDims = indexing::kVectorDimensions;
// Queries per round, and so the number of samples behind the hybrid, keyword and FTS5 figures, as
// one round is kept.
constexpr int kQueries = 40;
// Goes into the pipeline's request and into the pool size worked out in engine_times and
// time_steps, so that the direct statements ask for as many rows as the search would. Change it
// here only.
constexpr std::size_t kLimit = 20;
// Reported by the embedder and written to each vector_ref row, so the stored vectors and the query
// embedding carry the same model name.
constexpr const char* kModel = "bench-embedding";

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Embeds in process with the fake's vectors and keeps the time it spent, so that time can
// be taken out of the pipeline's figure.
class InProcessEmbedder final : public llm::LlmProvider {
public:
    // The three chat calls answer with an error value, so a step that asked for a chat model would
    // get a failure and no invented text.
    Result<llm::LlmResponse, llm::LlmError> complete(llm::LlmRequest, std::stop_token) override {
        return std::unexpected(llm::LlmError::provider("no chat"));
    }
    Result<Json, llm::LlmError> complete_structured(llm::LlmRequest, std::string_view, std::stop_token) override {
        return std::unexpected(llm::LlmError::provider("no chat"));
    }
    Result<llm::LlmStream, llm::LlmError> stream(llm::LlmRequest, std::stop_token) override {
        return std::unexpected(llm::LlmError::provider("no chat"));
    }
    Result<llm::EmbeddingResult, llm::LlmError> embed(llm::EmbeddingRequest request, std::stop_token) override {
        const auto t0 = Clock::now();
        llm::EmbeddingResult result;
        // The same function and dimension count as in seed, which puts query vectors and stored
        // vectors in one space. Results keep the order of the request's texts.
        for (const auto& text : request.texts) result.embeddings.push_back(fakes::fake_embedding(text, kDims));
        result.model = kModel;
        result.dimensions = kDims;
        // Whole microseconds: a call of 1.2345 ms adds 1234, so rounding loses less than one
        // microsecond a call.
        spent_us += static_cast<std::int64_t>(ms_since(t0) * 1000.0);
        return result;
    }
    std::string name() const override { return "bench"; }
    std::optional<std::string> model() const override { return kModel; }
    std::optional<std::string> embedding_model() const override { return kModel; }
    bool supports_embeddings() const override { return true; }
    bool supports_streaming() const override { return false; }
    bool is_local() const override { return true; }
    bool supports_task(llm::TaskType task) const override { return task == llm::TaskType::Embedding; }

    // Grows over the whole process and is not reset; run loads it before and after a search and
    // subtracts. Atomic, so embed may be called from another thread than the one reading it.
    std::atomic<std::int64_t> spent_us{0};
};

// A vocabulary of made-up words; bodies draw from it with a skew, so some words are common.
std::vector<std::string> vocabulary() {
    // Fifteen syllables in two places and three endings give 15 * 15 * 3 = 675 words. The order
    // matters: the first 45 words all start with "ka", and low indexes are the ones body_text
    // favours and run builds its queries from.
    const char* syllables[] = {"ka", "lo", "mi", "ra", "te", "nu", "so", "vi", "da", "pe", "zu", "ri", "ko", "ma", "shi"};
    std::vector<std::string> words;
    for (const char* a : syllables)
        for (const char* b : syllables)
            for (const char* c : {"n", "l", "r"}) words.push_back(std::string(a) + b + c);
    return words;  // 675 words
}

// The splitmix64 generator: the state moves on by a fixed odd step and the result is mixed from a
// copy of it. Unsigned arithmetic wraps by definition, so a starting state gives the same sequence
// on each platform.
std::uint64_t next(std::uint64_t& state) {
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Takes the state by reference and uses exactly 40 draws, so successive bodies continue one
// sequence instead of repeating the same text.
std::string body_text(const std::vector<std::string>& words, std::uint64_t& state) {
    std::string body;
    for (int w = 0; w < 40; ++w) {
        // Square of a uniform draw: low indexes (common words) come up more often.
        const double u = static_cast<double>(next(state) >> 11) / 9007199254740992.0;
        // The shift leaves 53 bits and the divisor is 2^53, so u lies in [0, 1) and the index
        // stays below the word count. For 675 words, u = 0.5 gives 0.25 * 675 = 168.75, index 168:
        // half of the draws fall in the first quarter of the list.
        body += words[static_cast<std::size_t>(u * u * static_cast<double>(words.size()))];
        // Ends a sentence after words 12, 24 and 36; the last four words are followed by spaces.
        body += w % 12 == 11 ? ". " : " ";
    }
    return body;
}

// Does not return on failure, which is why callers may dereference a checked value on the next
// line. The message goes to standard error, apart from the figures.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "bench setup failed: %s\n", what);
        std::exit(1);
    }
}

// One note per chunk: document, version, note, chunk, keyword row, vector and vector_ref.
void seed(db::Pool& pool, const std::string& vault_id, std::size_t chunks) {
    const auto words = vocabulary();
    // A fixed start makes the bodies the same from run to run, and the first 10,000 bodies of the
    // larger vault equal those of the smaller one. The ids are new each time.
    std::uint64_t state = 42;
    auto conn = pool.acquire();
    check(conn.has_value(), "connection");
    auto& c = **conn;
    const auto t0 = Clock::now();
    // One transaction per 5,000 chunks, so the cost of a commit is spread over many rows. 10,000
    // chunks take two batches, starting at 0 and 5,000.
    for (std::size_t start = 0; start < chunks; start += 5000) {
        auto tx = c.begin_immediate();
        check(tx.has_value(), "transaction");
        // The minimum ends a last, shorter batch: 12,000 chunks give a third batch from 10,000 to
        // 11,999.
        for (std::size_t i = start; i < std::min(chunks, start + 5000); ++i) {
            const std::string doc = new_uuid_v4(), version = new_uuid_v4(), chunk = new_uuid_v4();
            // Titles take the words in turn, without the skew of the bodies: note 675 has the same
            // word as note 0, and in 10,000 notes a word is in the titles of 14 or 15.
            const std::string title = "Note " + std::to_string(i) + " " + words[i % words.size()];
            const std::string body = body_text(words, state);
            // Rows go in from parent to child: the version names the document, the chunk names the
            // version, and the keyword and vector rows name the chunk.
            check(c.execute("INSERT INTO document (doc_id, vault_id, doc_type, created_at, updated_at) "
                            "VALUES (?, ?, 'note', '2024-06-01T00:00:00+00:00', '2024-06-01T00:00:00+00:00')",
                            doc, vault_id)
                      .has_value(),
                  "document");
            check(c.execute("INSERT INTO document_version (doc_version_id, doc_id, content_ref) VALUES (?, ?, ?)",
                            version, doc, body)
                      .has_value(),
                  "version");
            check(c.execute("INSERT INTO note (doc_id, title, body, source_type) VALUES (?, ?, ?, 'manual')", doc, title,
                            body)
                      .has_value(),
                  "note");
            check(c.execute("INSERT INTO chunk (chunk_id, doc_version_id, ordinal, start_offset, end_offset, "
                            "content_hash) VALUES (?, ?, 0, 0, 1, 'h')",
                            chunk, version)
                      .has_value(),
                  "chunk");
            check(c.execute("INSERT INTO chunk_fts (chunk_id, doc_version_id, doc_id, vault_id, doc_type, "
                            "language_code, title, body) VALUES (?, ?, ?, ?, 'note', 'en', ?, ?)",
                            chunk, version, doc, vault_id, title, body)
                      .has_value(),
                  "keyword row");
            const auto vector = fakes::fake_embedding(body, kDims);
            // Returns the rowid that the vector_ref row below needs, so the vector has to go in
            // first. A body is at least 240 characters long (40 words of five letters or more,
            // each with a space), so the stored text is always cut to 200.
            auto rowid = indexing::insert_vector_row(
                c, {chunk, version, vault_id, "note", "en", "global", body.substr(0, 200)}, vector);
            check(rowid.has_value(), "vector");
            // Ties the chunk to its vector by rowid; the chunk's id serves as point_id too. The
            // 1536 is written out in the statement and does not follow kDims, so the two have to
            // be changed together.
            check(c.execute("INSERT INTO vector_ref (vector_ref_id, chunk_id, point_id, embedding_model_id, "
                            "embedding_dim, vector_rowid) VALUES (?, ?, ?, ?, 1536, ?)",
                            new_uuid_v4(), chunk, chunk, kModel, *rowid)
                      .has_value(),
                  "vector_ref");
        }
        check(tx->commit().has_value(), "commit");
        // A progress line after each 100,000 chunks: the batch starting at 95,000 is number 19 and
        // reports 100,000. The 10,000 vault prints none.
        if ((start / 5000) % 20 == 19)
            std::fprintf(stderr, "  %zu chunks written, %.0f s\n", start + 5000, ms_since(t0) / 1000.0);
    }
    std::printf("  seeded %zu chunks in %.1f s\n", chunks, ms_since(t0) / 1000.0);
}

struct Percentiles {
    double p50, p95;
};
// Sorts its own copy and takes the element at the rounded-down position, without interpolation.
// With 40 samples p50 is index 19 (0.5 * 39 = 19.5) and p95 is index 37 (37.05), the third
// largest. No samples give 0.
Percentiles percentiles(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double p) { return v.empty() ? 0.0 : v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))]; };
    return {at(0.5), at(0.95)};
}

// The statements the pipeline's keyword and semantic steps issue for one query, run
// directly on a connection of the same file: one FTS5 statement and one vec0 KNN statement
// per searched variant (the search functions without anything around them).
struct EngineTimes {
    // Sums over the searched variants of one query, not single statements. knn_ms stays 0 when the
    // caller turns the KNN part off.
    double fts_ms = 0;
    double knn_ms = 0;
};
EngineTimes engine_times(db::Connection& c, const std::string& vault_id, const std::string& query, bool knn) {
    EngineTimes t;
    // The query stands in both places, without the alias expansion that time_steps does first. The
    // list is then cut to kMaxVariants, and the loop runs only the first kSearchedVariants of it.
    auto variants = build_query_variants(query, query, std::nullopt).texts;
    if (variants.size() > kMaxVariants) variants.resize(kMaxVariants);
    const std::size_t pool_size = candidate_pool_size(effective_limit(kLimit));
    for (std::size_t i = 0; i < variants.size() && i < kSearchedVariants; ++i) {
        // The row limit depends on the variant's position as well as on the pool size, so the
        // index passed here has to be the one in the variant list.
        const std::size_t limit = variant_limit(pool_size, i);
        const std::string& text = variants[i];
        // A text that yields no match expression skips only the FTS5 statement; the KNN part below
        // still runs for it.
        if (auto match = fts_match_expression(text)) {
            // The bm25 weights go by column, in the order seed lists them: 0 for the six id and
            // type columns, 6.0 for the title, 1.6 for the body. Column 7 in snippet, counted from
            // 0, is the body. FTS5 gives better matches lower bm25 values, hence ASC on the score
            // but DESC on the three flags.
            auto stmt = c.prepare(
                "SELECT chunk_id, doc_version_id, title, body, snippet(chunk_fts, 7, '', '', ' ... ', 18), "
                "snippet(chunk_fts, 7, '[[', ']]', ' ... ', 18), "
                "CASE WHEN LOWER(TRIM(title)) = LOWER(TRIM(?)) AND TRIM(?) != '' THEN 1 ELSE 0 END AS title_exact, "
                "CASE WHEN INSTR(LOWER(title), LOWER(?)) > 0 AND TRIM(?) != '' THEN 1 ELSE 0 END AS title_match, "
                "CASE WHEN INSTR(LOWER(title || ' ' || body), LOWER(?)) > 0 AND TRIM(?) != '' THEN 1 ELSE 0 END "
                "AS phrase_match, bm25(chunk_fts, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 6.0, 1.6) AS bm25_score "
                "FROM chunk_fts WHERE vault_id = ? AND chunk_fts MATCH ? "
                "ORDER BY title_exact DESC, phrase_match DESC, title_match DESC, bm25_score ASC LIMIT ?");
            check(stmt.has_value(), "fts statement");
            const std::string normalized = normalize_query_text(text);
            // In placeholder order: the text twice for title_exact and twice for title_match, the
            // normalized text twice for phrase_match, then vault, match expression and limit.
            stmt->bind_all(text, text, text, text, normalized, normalized, vault_id, *match,
                           static_cast<std::int64_t>(limit));
            const auto t0 = Clock::now();
            // SQLite does the work of a query while it is stepped, so the loop drains the rows and
            // drops them. Preparing and binding stay outside the clock.
            while (*stmt->step()) {
            }
            t.fts_ms += ms_since(t0);
        }
        if (!knn) continue;
        const auto vector = fakes::fake_embedding(text, kDims);
        const std::string vector_text = *indexing::vector_to_json_text(vector);
        // Inside the rest of the loop body this name hides the bool parameter, which was tested
        // just above. vec0 takes the vector as JSON text, made before the clock starts.
        auto knn = c.prepare(
            "SELECT chunk_id, doc_version_id, text, doc_type, language_code, project_id, distance "
            "FROM chunk_vectors WHERE embedding MATCH ? AND k = ? AND vault_id = ?");
        check(knn.has_value(), "knn statement");
        // k is neighbour_count(limit) and not the limit itself.
        knn->bind_all(vector_text, static_cast<std::int64_t>(neighbour_count(limit)), vault_id);
        const auto t0 = Clock::now();
        while (*knn->step()) {
        }
        t.knn_ms += ms_since(t0);
    }
    return t;
}

// Where a keyword-only search spends its time: each step's function timed on its own.
struct StepTimes {
    // One sample per call of time_steps in each list, so the lists stay equally long.
    std::vector<double> alias, keyword, graph, metadata, lookup, load, links;
};
// The steps feed one another: the expanded query gives the variants, the keyword hits give the
// versions, these give the document ids, and the ids go to loading and link counting. The order
// can't be changed freely. Work between two steps, such as building the variants, is not timed.
void time_steps(db::Pool& pool, const std::string& vault_id, const std::string& query, StepTimes& t) {
    auto t0 = Clock::now();
    const std::string expanded = expand_query_aliases(pool, vault_id, query);
    t.alias.push_back(ms_since(t0));
    auto variants = build_query_variants(expanded, query, std::nullopt).texts;
    if (variants.size() > kMaxVariants) variants.resize(kMaxVariants);
    const std::size_t pool_size = candidate_pool_size(effective_limit(kLimit));
    std::vector<std::string> versions;
    t0 = Clock::now();
    // A variant whose search fails adds nothing. A version found by several variants is listed
    // several times, as nothing here removes duplicates.
    for (std::size_t i = 0; i < variants.size() && i < kSearchedVariants; ++i)
        if (auto hits = keyword_search(pool, vault_id, variants[i], std::nullopt, variant_limit(pool_size, i)))
            for (const auto& h : *hits) versions.push_back(h.doc_version_id);
    t.keyword.push_back(ms_since(t0));
    // The graph and metadata steps run for their time only. Their hits are dropped, so the later
    // steps see just the documents that the keyword step found.
    t0 = Clock::now();
    (void)graph_alias_search(pool, vault_id, variants, pool_size, scope::All{});
    t.graph.push_back(ms_since(t0));
    t0 = Clock::now();
    (void)document_metadata_search(pool, vault_id, variants, pool_size, scope::All{});
    t.metadata.push_back(ms_since(t0));
    t0 = Clock::now();
    auto docs = lookup_doc_ids_by_version(pool, vault_id, versions);
    t.lookup.push_back(ms_since(t0));
    std::vector<std::string> ids;
    for (const auto& [v, d] : *docs) ids.push_back(d);
    t0 = Clock::now();
    (void)load_candidate_documents(pool, vault_id, ids);
    t.load.push_back(ms_since(t0));
    t0 = Clock::now();
    (void)count_wikilink_mentions(pool, vault_id, ids);
    t.links.push_back(ms_since(t0));
}

void run(std::size_t chunks, const std::shared_ptr<llm::RegistryCell>& cell,
         const std::shared_ptr<InProcessEmbedder>& embedder) {
    // Declared before the pool, the index and the service, so it is destroyed after them, when
    // they have let go of the database file.
    testing::TempDir dir;
    auto opened = db::open_pool_with_retry(dir.file("lumeth.db"));
    check(opened.has_value(), "database");
    auto pool = *opened;
    const std::string user = new_uuid_v4(), vault = new_uuid_v4();
    {
        // The inner block gives this connection back before the index opens and seeding asks for
        // one.
        auto conn = pool->acquire();
        check((*conn)->execute("INSERT INTO user (user_id, email, password_hash) VALUES (?, 'b@example.com', 'x')", user)
                  .has_value(),
              "user");
        check((*conn)->execute("INSERT INTO vault (vault_id, name) VALUES (?, 'Bench')", vault).has_value(), "vault");
        check((*conn)->execute("INSERT INTO user_vault (user_id, vault_id, role) VALUES (?, ?, 'owner')", user, vault)
                  .has_value(),
              "membership");
    }
    std::printf("\n%zu chunks\n", chunks);
    // The vector index makes its tables when it first opens; the seeded vectors keep them.
    auto vector_index = indexing::VectorIndex::open(pool);
    // Seeding inserts straight into those tables, so it has to wait; no readiness within ten
    // seconds ends the bench.
    check(vector_index->wait_ready(std::chrono::seconds(10)), "vector index");
    seed(*pool, vault, chunks);

    RetrievalService service;
    service.permits = std::make_shared<RetrievalPermits>(kSearchPermits);
    service.reads = open_retrieval_read_pool(pool);  // as the backend's service reads
    service.embedding = EmbeddingAccess{cell, pool, "bench-secret", true};

    const auto words = vocabulary();
    std::vector<std::string> queries;
    // Draws from the low, common end of the vocabulary: q = 0 takes words 0 and 5, q = 10 takes
    // words 10 and 15. The first 60 words get about 30 percent of the draws in body_text (the
    // square root of 60 / 675), so the queries meet many notes.
    for (int q = 0; q < kQueries; ++q)
        queries.push_back(words[static_cast<std::size_t>(q * 7) % 60] + " " + words[static_cast<std::size_t>(q * 13 + 5) % 120]);

    std::vector<double> hybrid_ms, keyword_ms, fts_ms, knn_ms, engine_ms;
    StepTimes steps;
    std::size_t results = 0;
    // The KNN statement reads every vector of the file (seconds a statement at 1M): above
    // 200k chunks it runs for the first LUMETH_BENCH_KNN_QUERIES queries only (default 5).
    std::size_t knn_queries = queries.size();
    // A setting of 40 or more runs the statement for the whole list, since the test below is only
    // q < knn_queries.
    if (chunks > 200'000) {
        knn_queries = 5;
        if (auto text = setting("LUMETH_BENCH_KNN_QUERIES")) knn_queries = std::stoul(*text);
    }
    for (int round = 0; round < 2; ++round) {  // the first round warms the caches
        for (std::size_t q = 0; q < queries.size(); ++q) {
            const std::string& query = queries[q];
            const bool knn = q < knn_queries;
            RetrievalRequest request;
            request.query = query;
            request.limit = kLimit;
            // Read before the clock starts, so the difference covers this search alone. A search
            // of 12.5 ms during which the counter grew by 2,500 is recorded as 10.0 ms.
            const std::int64_t before = embedder->spent_us.load();
            auto t0 = Clock::now();
            auto found = hybrid_retrieve(service, pool, vault, request);
            const double total = ms_since(t0) - static_cast<double>(embedder->spent_us.load() - before) / 1000.0;
            check(found.has_value(), "hybrid retrieval");
            // The same request goes out again with only its mode changed. Nothing is subtracted
            // from this time.
            request.mode = "keyword";
            t0 = Clock::now();
            auto keyword = hybrid_retrieve(service, pool, vault, request);
            const double keyword_total = ms_since(t0);
            check(keyword.has_value(), "keyword retrieval");
            // Acquired after both searches, so the bench itself holds no connection from this pool
            // while they are timed.
            auto conn = pool->acquire();
            const EngineTimes engine = engine_times(**conn, vault, query, knn);
            if (round == 0) continue;
            time_steps(*pool, vault, query, steps);
            results += found->size();
            hybrid_ms.push_back(total);
            keyword_ms.push_back(keyword_total);
            fts_ms.push_back(engine.fts_ms);
            // The engine total is recorded only where both parts ran; otherwise it would mix in
            // sums made of FTS5 time alone. With five such queries p95 is index 3, the second
            // largest.
            if (knn) {
                knn_ms.push_back(engine.knn_ms);
                engine_ms.push_back(engine.fts_ms + engine.knn_ms);
            }
        }
    }
    // Percentiles are taken for each list on its own, so the p95 of the engine total need not be
    // the sum of the two p95s above it.
    const auto h = percentiles(hybrid_ms), k = percentiles(keyword_ms), f = percentiles(fts_ms),
               v = percentiles(knn_ms), e = percentiles(engine_ms);
    std::printf("  %-44s p50 %8.2f ms   p95 %8.2f ms\n", "hybrid retrieval (embedding excluded)", h.p50, h.p95);
    std::printf("  %-44s p50 %8.2f ms   p95 %8.2f ms\n", "keyword-only retrieval", k.p50, k.p95);
    std::printf("  %-44s p50 %8.2f ms   p95 %8.2f ms\n", "raw FTS5 statements (per search)", f.p50, f.p95);
    std::printf("  %-44s p50 %8.2f ms   p95 %8.2f ms   (%zu queries)\n", "raw vec0 KNN statements (per search)", v.p50,
                v.p95, knn_ms.size());
    std::printf("  %-44s p50 %8.2f ms   p95 %8.2f ms   (%zu queries)\n", "raw engine total", e.p50, e.p95,
                engine_ms.size());
    std::printf("  keyword-only steps, p50 ms: aliases %.2f, keyword %.2f, graph %.2f, metadata %.2f, versions %.2f, "
                "documents %.2f, links %.2f\n",
                percentiles(steps.alias).p50, percentiles(steps.keyword).p50, percentiles(steps.graph).p50,
                percentiles(steps.metadata).p50, percentiles(steps.lookup).p50, percentiles(steps.load).p50,
                percentiles(steps.links).p50);
    // LUMETH_BENCH_KEEP_DB=path keeps a copy of the vault's file for looking at query plans.
    if (auto keep = setting("LUMETH_BENCH_KEEP_DB")) {
        // Closing the pool first keeps it from writing during the copy. Each size overwrites the
        // same path, so a default run leaves the file of the 100,000 vault.
        pool->close();
        std::filesystem::copy_file(dir.file("lumeth.db"), *keep, std::filesystem::copy_options::overwrite_existing);
    }
    // Divides percentile by percentile, not query by query: 30 ms against 20 ms prints 1.50. The
    // tiny lower bound avoids dividing by zero when there are no engine samples. Above 200,000
    // chunks the two sides cover different numbers of queries.
    std::printf("  ratio pipeline : engine   p50 %.2f   p95 %.2f   (%zu queries, %.1f results each)\n",
                h.p50 / std::max(e.p50, 1e-9), h.p95 / std::max(e.p95, 1e-9), hybrid_ms.size(),
                static_cast<double>(results) / static_cast<double>(std::max<std::size_t>(hybrid_ms.size(), 1)));
}

}  // namespace

int main(int argc, char** argv) {
    // Routing sees only the in-process embedder.
    for (const char* name : {"API_PROVIDER_BASE_URL", "API_PROVIDER_API_KEY", "OPENROUTER_API_KEY", "OPENAI_API_KEY",
                             "ANTHROPIC_API_KEY", "LOCAL_PROVIDER_BASE_URL", "OLLAMA_BASE_URL", "CHATGPT_ACCESS_TOKEN",
                             "CLAUDE_MAX_ACCESS_TOKEN", "LUMETH_CLOUD_TOKEN"})
        set_setting(name, "");
    // The registry and run hold this same object, which is how run can read the time that the
    // pipeline's embedding calls took.
    auto embedder = std::make_shared<InProcessEmbedder>();
    llm::ProviderRegistry registry;
    // The name given to the two calls below is the one name() returns. Registration comes before
    // the move, because the cell receives the registry as a const object.
    registry.register_provider(embedder);
    (void)registry.set_default_provider("bench");
    (void)registry.set_embedding_provider("bench");
    auto cell = std::make_shared<llm::RegistryCell>(std::make_shared<const llm::ProviderRegistry>(std::move(registry)));

    std::vector<std::size_t> sizes = {10'000, 100'000};
    // A size on the command line replaces the whole list and wins over LUMETH_BENCH_1M: with 50000
    // there is one run.
    if (argc > 1) sizes = {static_cast<std::size_t>(std::stoul(argv[1]))};
    // LUMETH_BENCH_1M=1 adds a vault of 1M chunks (about 18 GB of disk, half an hour to build).
    else if (setting("LUMETH_BENCH_1M"))
        sizes.push_back(1'000'000);
    std::printf("Hybrid retrieval over vaults of 1536-number vectors (limit %zu, %d queries)\n", kLimit, kQueries);
    for (std::size_t n : sizes) run(n, cell, embedder);
    return 0;
}
