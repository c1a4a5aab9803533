// The start-up backfill: once per backend start, after the address report, queues work
// that is still missing — indexing for notes whose HTML body was indexed as markup (before
// notes were indexed as their text; once indexed again they are not found again), and,
// with session compounding on, session compounding for ended think sessions that no
// insight covers yet, and indexing and entity extraction for system-made draft insights
// without chunks or entity mentions. It only inserts job rows; the workers do the work.
// Runs on its own thread, one statement at a time; every failure ends it quietly.
#pragma once

#include <cstddef>
#include <stop_token>

#include "lumeth/base/pool.h"

namespace lumeth::jobs {

inline constexpr std::size_t kBackfillSessionLimit = 25;
inline constexpr std::size_t kBackfillInsightLimit = 50;

// What one run queued (for tests; nobody else reads it).
struct BackfillReport {
    std::size_t notes_reindexed = 0;
    bool flag_on = false;
    std::size_t sessions_queued = 0;
    std::size_t insights_handled = 0;
    std::size_t index_jobs = 0;
    std::size_t extract_jobs = 0;
};

BackfillReport run_startup_backfill(db::Pool& pool, std::stop_token stop = {});

}  // namespace lumeth::jobs
