// Vector search figures at 100,000 vectors of 1536 numbers, for vectors that gather around
// topics like text embeddings and for uniform noise on the sphere (the worst case):
//  - the time until the index is ready at start-up and the memory it holds;
//  - latency p50/p95 of nearest_from_index (k 256, what hybrid search asks for its first
//    query variant, and k 20) beside the KNN statement of chunk_vectors on the same file;
//  - recall@20 and recall@256 against the exact answer, computed with chunk_vectors'
//    arithmetic over 200 queries, and how many answers were identical.
// Run by scripts/bench; LUMETH_BENCH_VECTORS sets the count (1000000 for the 1M vault:
// about 13 GB of disk and 6 GB of memory for the exact answers), LUMETH_BENCH_DB keeps the
// vault's file for later runs, LUMETH_BENCH_1M=1 adds a run at 1M.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lumeth/backend/db/database.h"
#include "lumeth/base/settings.h"
#include "lumeth/indexing/embeddings.h"
#include "lumeth/indexing/vector_index.h"
#include "support/temp_dir.h"

using namespace lumeth;
using Clock = std::chrono::steady_clock;
using Vector = std::vector<float>;

namespace {

constexpr std::size_t kDims = indexing::kVectorDimensions;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "bench setup failed: %s\n", what);
        std::exit(1);
    }
}

// Topics, sub-topics and a shared direction, as text embeddings have; or uniform noise.
class Source {
public:
    Source(bool clustered, std::uint64_t seed) : clustered_(clustered), rng_(seed) {
        if (!clustered) return;
        common_ = unit(gaussian());
        std::vector<Vector> topics;
        for (int t = 0; t < 200; ++t) topics.push_back(unit(gaussian()));
        for (int s = 0; s < 4000; ++s) {
            Vector v = topics[rng_() % topics.size()];
            const Vector n = gaussian();
            for (std::size_t i = 0; i < kDims; ++i) v[i] += 0.9f * n[i] / std::sqrt(float(kDims));
            subtopics_.push_back(unit(v));
        }
    }
    Vector next() {
        if (!clustered_) {
            std::uniform_real_distribution<float> u(-1, 1);
            Vector v(kDims);
            for (auto& x : v) x = u(rng_);
            return unit(v);
        }
        Vector v = subtopics_[rng_() % subtopics_.size()];
        const Vector n = gaussian();
        for (std::size_t i = 0; i < kDims; ++i) v[i] = 0.45f * common_[i] + v[i] + 0.75f * n[i] / std::sqrt(float(kDims));
        return unit(v);
    }

private:
    Vector gaussian() {
        std::normal_distribution<float> n;
        Vector v(kDims);
        for (auto& x : v) x = n(rng_);
        return v;
    }
    static Vector unit(Vector v) {
        double s = 0;
        for (float x : v) s += double(x) * x;
        for (auto& x : v) x = float(x / std::sqrt(s));
        return v;
    }
    bool clustered_;
    std::mt19937_64 rng_;
    Vector common_;
    std::vector<Vector> subtopics_;
};

// chunk_vectors' distance: one running float sum in order.
float l2(const float* a, const float* b) {
    float s = 0;
    for (std::size_t i = 0; i < kDims; ++i) {
        const float t = a[i] - b[i];
        s += t * t;
    }
    return static_cast<float>(std::sqrt(static_cast<double>(s)));
}

// The exact k nearest rowids (1-based in insertion order) by brute force on 8 threads.
std::vector<std::vector<std::int64_t>> brute_force(const std::vector<float>& data, const std::vector<Vector>& queries,
                                                   std::size_t k) {
    const std::size_t n = data.size() / kDims;
    std::vector<std::vector<std::int64_t>> out(queries.size());
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            std::vector<std::pair<float, std::int64_t>> d(n);
            for (std::size_t q = t; q < queries.size(); q += 8) {
                for (std::size_t i = 0; i < n; ++i) d[i] = {l2(queries[q].data(), &data[i * kDims]), std::int64_t(i + 1)};
                std::partial_sort(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(k), d.end());
                for (std::size_t i = 0; i < k; ++i) out[q].push_back(d[i].second);
            }
        });
    for (auto& t : threads) t.join();
    return out;
}

struct Percentiles {
    double p50, p95;
};
Percentiles percentiles(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double p) { return v.empty() ? 0.0 : v[static_cast<std::size_t>(p * double(v.size() - 1))]; };
    return {at(0.5), at(0.95)};
}

// The process's private resident memory (RssAnon): the database pages that the pool maps
// are shared file pages and not counted.
long rss_kib() {
    FILE* f = std::fopen("/proc/self/status", "r");
    long kib = 0;
    if (!f) return 0;
    char line[256];
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "RssAnon: %ld kB", &kib) == 1) break;
    std::fclose(f);
    return kib;
}

// Bytes this process caused to be written to storage so far.
long long written_bytes() {
    FILE* f = std::fopen("/proc/self/io", "r");
    if (!f) return -1;
    long long write = 0, cancelled = 0, value = 0;
    char line[128];
    while (std::fgets(line, sizeof line, f)) {
        if (std::sscanf(line, "write_bytes: %lld", &value) == 1) write = value;
        if (std::sscanf(line, "cancelled_write_bytes: %lld", &value) == 1) cancelled = value;
    }
    std::fclose(f);
    return write - cancelled;
}

// The cost of more vectors, written as indexing writes them: `per_transaction` vectors (one
// note's, or the notes the indexing worker takes together) in a transaction on a pooled
// connection, committed. Times and bytes are per vector.
void insert_cost(db::Pool& pool, const std::string& vault, Source& source, std::size_t count, int per_transaction) {
    constexpr int kInserts = 320;
    static int serial = 0;
    std::vector<double> took;
    const long long bytes_before = written_bytes();
    for (int i = 0; i < kInserts; i += per_transaction) {
        std::vector<Vector> vectors;
        for (int j = 0; j < per_transaction; ++j) vectors.push_back(source.next());
        const auto t1 = Clock::now();
        auto conn = pool.acquire();
        check(conn.has_value(), "connection");
        indexing::MappedVectorPages mapped(**conn);
        auto tx = (*conn)->begin_immediate();
        check(tx.has_value(), "transaction");
        for (const auto& v : vectors) {
            const std::string n = std::to_string(serial++);
            const indexing::VectorRowInput row{"extra-" + n, "extra-version-" + n, vault, "note", "en",
                                               "global",     "preview extra " + n};
            check(indexing::insert_vector_row(**conn, row, v).has_value(), "vector row");
        }
        check(tx->commit().has_value(), "commit");
        took.push_back(ms_since(t1) / per_transaction);
    }
    const long long bytes = written_bytes() - bytes_before;
    const auto f = percentiles(took);
    std::printf("  %-46s p50 %8.2f ms   p95 %8.2f ms   %.1f KB written a vector\n",
                ("insert at " + std::to_string(count / 1000) + "k, " + std::to_string(per_transaction) +
                 " a transaction, per vector")
                    .c_str(),
                f.p50, f.p95, double(bytes) / 1024.0 / kInserts);
}

void run(bool clustered, std::size_t count) {
    std::printf("\n%s vectors, %zu of them\n", clustered ? "clustered" : "uniform", count);
    testing::TempDir dir;
    // LUMETH_BENCH_DB=path keeps the vault's file there, and a later run of the same count
    // and kind starts from it instead of writing the vectors again (a 1M vault takes a while).
    std::string file = dir.file("lumeth.db");
    if (auto keep = setting("LUMETH_BENCH_DB"))
        file = *keep + (clustered ? ".clustered-" : ".uniform-") + std::to_string(count) + ".db";
    const bool reuse = std::filesystem::exists(file);
    auto opened = db::open_pool_with_retry(file);
    check(opened.has_value(), "database");
    auto pool = *opened;
    const std::string vault = "bench-vault";
    Source source(clustered, 42);
    std::vector<float> data;
    data.reserve(count * kDims);
    // The index makes its tables when it first opens; the vectors written after it keep them.
    if (!reuse) check(indexing::VectorIndex::open(pool)->wait_ready(std::chrono::minutes(10)), "index tables");
    const bool startup_only = setting("LUMETH_BENCH_STARTUP_ONLY").has_value();
    auto t0 = Clock::now();
    if (!(reuse && startup_only)) {
        auto conn = pool->acquire();
        for (std::size_t start = 0; start < count; start += 5000) {
            std::optional<db::Transaction> tx;
            if (!reuse) {
                auto begun = (*conn)->begin_immediate();
                check(begun.has_value(), "transaction");
                tx.emplace(std::move(*begun));
            }
            for (std::size_t i = start; i < std::min(count, start + 5000); ++i) {
                const Vector v = source.next();
                if (!startup_only) data.insert(data.end(), v.begin(), v.end());
                if (reuse) continue;
                const indexing::VectorRowInput row{"chunk-" + std::to_string(i), "version-" + std::to_string(i / 4),
                                                   vault, "note", "en", "global", "preview " + std::to_string(i)};
                check(indexing::insert_vector_row(**conn, row, v).has_value(), "vector row");
            }
            if (tx) check(tx->commit().has_value(), "commit");
            if (!reuse && (start / 5000) % 20 == 19)
                std::fprintf(stderr, "  %zu vectors written, %.0f s\n", start + 5000, ms_since(t0) / 1000.0);
        }
    }
    if (reuse)
        std::printf("  the vault's file %s reused (its vectors drawn again in %.1f s)\n", file.c_str(),
                    ms_since(t0) / 1000.0);
    else
        std::printf("  seeded in %.1f s (chunk_vectors and the index tables)\n", ms_since(t0) / 1000.0);

    std::vector<Vector> queries;
    Source query_source(clustered, 4242);  // same topics, other draws
    Source same_topics(clustered, 42);
    for (int q = 0; q < 200; ++q) queries.push_back(clustered ? same_topics.next() : query_source.next());
    // Clustered queries: fresh draws around the data's sub-topics.
    if (clustered && !startup_only) {
        Source again(true, 42);
        for (std::size_t i = 0; i < count; ++i) (void)again.next();  // past the data's draws
        for (auto& q : queries) q = again.next();
    }

    // Start-up: the time until ready, and a search meanwhile.
    const long rss_before = rss_kib();
    t0 = Clock::now();
    indexing::VectorIndexOptions options;
    if (auto text = setting("LUMETH_BENCH_LOAD_THREADS")) options.load_threads = std::stoul(*text);
    auto index = indexing::VectorIndex::open(pool, options);
    double meanwhile_ms = 0;
    {
        auto conn = pool->acquire();
        const auto t1 = Clock::now();
        auto answer = indexing::nearest_from_index(**conn, {vault, queries[0], 20, std::nullopt, {}});
        meanwhile_ms = ms_since(t1);
        check(answer.has_value() && (!*answer || index->ready()), "search while loading");
    }
    check(index->wait_ready(std::chrono::minutes(10)), "index ready");
    const double ready_ms = ms_since(t0);
    const auto stats = index->stats();
    std::printf("  start-up: ready after %.0f ms (check %lld ms, load %lld ms); a search meanwhile is left to "
                "chunk_vectors (the index answered in %.2f ms)\n",
                ready_ms, static_cast<long long>(stats.check_time.count()),
                static_cast<long long>(stats.load_time.count()), meanwhile_ms);
    std::printf("  memory: %.1f MB held by the index (%.0f bytes a vector), private memory of the process +%.1f MB; per 100k vectors "
                "%.1f MB\n",
                double(stats.memory_bytes) / 1e6, double(stats.memory_bytes) / double(count),
                double(rss_kib() - rss_before) / 1024.0, double(stats.memory_bytes) / 1e6 * 100'000.0 / double(count));

    // LUMETH_BENCH_STARTUP_ONLY=1 stops here (with LUMETH_BENCH_DB: start-up of a kept vault).
    // A grown code table is written again in one piece once the index is ready: the searches
    // are timed after that.
    for (int i = 0; i < 3000 && !index->stats().settled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (auto laid = index->stats().layout_time)
        std::printf("  after ready, the code table was written again in one piece in %lld ms\n",
                    static_cast<long long>(laid->count()));
    if (startup_only) return;
    auto conn = pool->acquire();
    std::vector<double> fast256, fast20, exact256, exact20;
    std::vector<std::vector<std::int64_t>> got20(queries.size()), got256(queries.size());
    std::size_t fallbacks = 0;
    for (std::size_t q = 0; q < queries.size(); ++q) {
        for (std::size_t k : {std::size_t(256), std::size_t(20)}) {
            const auto t1 = Clock::now();
            auto rows = indexing::nearest_from_index(**conn, {vault, queries[q], k, std::nullopt, {}});
            const double took = ms_since(t1);
            check(rows.has_value(), "fast search");
            if (!*rows) {
                ++fallbacks;
                continue;
            }
            (k == 256 ? fast256 : fast20).push_back(took);
            for (const auto& r : **rows) (k == 256 ? got256 : got20)[q].push_back(r.rowid);
        }
    }
    // The KNN statement of chunk_vectors, the baseline, on the first 30 queries
    // (LUMETH_BENCH_KNN_QUERIES: seconds a statement at 1M).
    std::size_t knn_queries = 30;
    if (auto text = setting("LUMETH_BENCH_KNN_QUERIES")) knn_queries = std::min<std::size_t>(std::stoul(*text), 200);
    for (std::size_t q = 0; q < knn_queries; ++q) {
        for (std::size_t k : {std::size_t(256), std::size_t(20)}) {
            const std::string blob(reinterpret_cast<const char*>(queries[q].data()), kDims * sizeof(float));
            auto stmt = (*conn)->prepare(
                "SELECT chunk_id, doc_version_id, text, doc_type, language_code, project_id, distance FROM "
                "chunk_vectors WHERE embedding MATCH ? AND k = ? AND vault_id = ?");
            check(stmt.has_value(), "knn");
            stmt->bind_all(db::Blob{blob}, static_cast<std::int64_t>(k), vault);
            const auto t1 = Clock::now();
            while (*stmt->step()) {
            }
            (k == 256 ? exact256 : exact20).push_back(ms_since(t1));
        }
    }
    const auto truth256 = brute_force(data, queries, 256);
    auto recall = [&](const std::vector<std::vector<std::int64_t>>& got, std::size_t k, std::size_t& identical) {
        std::size_t found = 0, wanted = 0;
        identical = 0;
        for (std::size_t q = 0; q < queries.size(); ++q) {
            if (got[q].empty()) continue;
            std::set<std::int64_t> expected(truth256[q].begin(), truth256[q].begin() + static_cast<std::ptrdiff_t>(k));
            for (auto r : got[q]) found += expected.count(r);
            wanted += k;
            identical += std::equal(got[q].begin(), got[q].end(), truth256[q].begin());
        }
        return double(found) / double(std::max<std::size_t>(wanted, 1));
    };
    std::size_t same20 = 0, same256 = 0;
    const double r20 = recall(got20, 20, same20), r256 = recall(got256, 256, same256);
    const auto f256 = percentiles(fast256), f20 = percentiles(fast20), e256 = percentiles(exact256),
               e20 = percentiles(exact20);
    std::printf("  %-46s p50 %8.2f ms   p95 %8.2f ms\n", "index, k 256", f256.p50, f256.p95);
    const std::string knn256 = "chunk_vectors KNN statement, k 256 (" + std::to_string(knn_queries) + " queries)";
    const std::string knn20 = "chunk_vectors KNN statement, k 20 (" + std::to_string(knn_queries) + " queries)";
    std::printf("  %-46s p50 %8.2f ms   p95 %8.2f ms\n", knn256.c_str(), e256.p50, e256.p95);
    std::printf("  %-46s p50 %8.2f ms   p95 %8.2f ms\n", "index, k 20", f20.p50, f20.p95);
    std::printf("  %-46s p50 %8.2f ms   p95 %8.2f ms\n", knn20.c_str(), e20.p50, e20.p95);
    std::printf("  recall@20 %.4f (%zu/200 answers identical), recall@256 %.4f (%zu/200 identical), %zu of 400 left "
                "to chunk_vectors\n",
                r20, same20, r256, same256, fallbacks);
    for (int per_transaction : {1, 32}) insert_cost(*pool, vault, source, count, per_transaction);
    if (setting("LUMETH_BENCH_DB")) {
        // The vault is kept as it was seeded: the vectors the insert figures added go again.
        auto tx = (*conn)->begin_immediate();
        check(tx.has_value(), "transaction");
        std::vector<std::int64_t> extra;
        auto stmt = (*conn)->prepare("SELECT vector_rowid FROM chunk_vector_copy WHERE chunk_id LIKE 'extra-%'");
        check(stmt.has_value(), "extra rows");
        while (*stmt->step()) extra.push_back(stmt->int64(0));
        for (auto rowid : extra) check(indexing::delete_vector_row(**conn, rowid).has_value(), "extra row");
        check(tx->commit().has_value(), "commit");
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t count = 100'000;
    if (auto text = setting("LUMETH_BENCH_VECTORS")) count = std::stoul(*text);
    bool clustered = true, uniform = true;
    if (argc > 1) {
        clustered = std::string(argv[1]) != "uniform";
        uniform = std::string(argv[1]) != "clustered";
    }
    std::printf("Vector search over the index beside chunk_vectors (1536 numbers a vector)\n");
    if (clustered) run(true, count);
    if (uniform) run(false, count);
    // LUMETH_BENCH_1M=1 adds the 1M vault (clustered vectors; about 20 minutes to build).
    if (setting("LUMETH_BENCH_1M") && count != 1'000'000) run(true, 1'000'000);
    return 0;
}
