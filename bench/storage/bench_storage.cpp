// Storage figures: sign-in latency (dominated by Argon2id), migrating an empty file to
// the current schema, and a warm start on a current file (probe plus up-to-date check).
#include <benchmark/benchmark.h>

#include <string>

#include "lumeth/backend/db/database.h"
#include "lumeth/backend/services/accounts.h"
#include "support/temp_dir.h"

namespace {

using namespace lumeth;

// SkipWithError marks the benchmark as failed but does not leave the function, so a caller must
// return when it gets null.
db::PoolHandle open_or_abort(const std::string& path, benchmark::State& state) {
    auto pool = db::open_pool_with_retry(path);
    if (!pool) state.SkipWithError(pool.error().chain().c_str());
    return pool ? *pool : nullptr;
}

// The cost of hashing alone, to set beside the sign-in figures below.
void BM_HashPassword(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(accounts::hash_password("correct horse battery 1"));
}
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond);

// Opening the database and signing up happen before the loop and are not timed. Both variants send
// the same password, so they differ only in whether the address has an account.
void BM_SignIn(benchmark::State& state, bool known_email) {
    testing::TempDir dir;
    auto pool = open_or_abort(dir.file("lumeth.db"), state);
    if (!pool) return;
    if (!accounts::sign_up(*pool, "bench-secret", {"bench@example.org", "password1", std::nullopt})) {
        state.SkipWithError("sign-up failed");
        return;
    }
    (void)accounts::timing_dummy_hash();  // the one-time dummy hash is not part of a sign-in
    const accounts::SigninRequest request{known_email ? "bench@example.org" : "nobody@example.org", "password1"};
    for (auto _ : state) benchmark::DoNotOptimize(accounts::sign_in(*pool, "bench-secret", request));
}
BENCHMARK_CAPTURE(BM_SignIn, known_email, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SignIn, unknown_email, false)->Unit(benchmark::kMillisecond);

// The counter gives each iteration a file name of its own; with a repeated name, later iterations
// would open a file that is already migrated. Closing happens with the timer paused, so only the
// open is measured.
void BM_MigrateEmptyFile(benchmark::State& state) {
    int n = 0;
    testing::TempDir dir;
    for (auto _ : state) {
        auto pool = open_or_abort(dir.file("empty-" + std::to_string(n++) + ".db"), state);
        if (!pool) return;
        state.PauseTiming();
        pool->close();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_MigrateEmptyFile)->Unit(benchmark::kMillisecond);

void BM_WarmStart(benchmark::State& state) {
    testing::TempDir dir;
    const std::string path = dir.file("lumeth.db");
    // This open creates the file and brings it up to date, and closes it before the loop. The
    // timed opens then all find the same finished file, unlike those in BM_MigrateEmptyFile.
    if (auto first = open_or_abort(path, state)) first->close();
    else return;
    for (auto _ : state) {
        auto pool = open_or_abort(path, state);
        if (!pool) return;
        // Closing is kept out of the figure, but has to happen in each iteration so that the next
        // one opens the file anew.
        state.PauseTiming();
        pool->close();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_WarmStart)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
