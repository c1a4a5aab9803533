// The vector search index against chunk_vectors itself: the same rows and distances for
// clustered and uniform vectors with and without filters, writes seen at once, a start-up
// that repairs tables written past the index, and a process killed during a burst of
// writes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <random>
#include <set>
#include <thread>

#include "fixture.h"
#include "lumeth/backend/db/database.h"
#include "lumeth/indexing/embeddings.h"
#include "lumeth/indexing/vector_index.h"

namespace lumeth::indexing::test {
namespace {

using Vector = std::vector<float>;

// Vectors that gather around topics and sub-topics, with a direction they all share, as
// text embeddings do; or uniform noise on the sphere.
class VectorSource {
public:
    VectorSource(bool clustered, std::uint64_t seed) : clustered_(clustered), rng_(seed) {
        if (!clustered) return;
        common_ = unit(gaussian());
        for (int t = 0; t < 40; ++t) topics_.push_back(unit(gaussian()));
        for (int s = 0; s < 400; ++s) {
            Vector v = topics_[rng_() % topics_.size()];
            const Vector noise = gaussian();
            for (std::size_t i = 0; i < v.size(); ++i) v[i] += 0.9f * noise[i] / std::sqrt(float(v.size()));
            subtopics_.push_back(unit(v));
        }
    }
    Vector next() {
        if (!clustered_) {
            Vector v(kVectorDimensions);
            std::uniform_real_distribution<float> u(-1, 1);
            for (auto& x : v) x = u(rng_);
            return unit(v);
        }
        Vector v = subtopics_[rng_() % subtopics_.size()];
        const Vector noise = gaussian();
        for (std::size_t i = 0; i < v.size(); ++i)
            v[i] = 0.45f * common_[i] + v[i] + 0.75f * noise[i] / std::sqrt(float(v.size()));
        return unit(v);
    }

private:
    Vector gaussian() {
        std::normal_distribution<float> n;
        Vector v(kVectorDimensions);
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
    std::vector<Vector> topics_, subtopics_;
};

struct Exact {
    std::int64_t rowid;
    double distance;
};

// The KNN statement of chunk_vectors with the same filters.
std::vector<Exact> exact_nearest(db::Connection& conn, const NearestQuery& q) {
    std::string sql = "SELECT rowid, distance FROM chunk_vectors WHERE embedding MATCH ? AND k = ? AND vault_id = ?";
    if (q.project_ids) sql += " AND project_id IN (" + db::placeholders(q.project_ids->size()) + ")";
    if (!q.doc_types.empty()) sql += " AND doc_type IN (" + db::placeholders(q.doc_types.size()) + ")";
    auto stmt = conn.prepare_uncached(sql);
    EXPECT_TRUE(stmt);
    const std::string blob(reinterpret_cast<const char*>(q.embedding.data()), q.embedding.size() * sizeof(float));
    int i = 1;
    stmt->bind(i++, db::Blob{blob});
    stmt->bind(i++, static_cast<std::int64_t>(q.k));
    stmt->bind(i++, q.vault_id);
    if (q.project_ids)
        for (const auto& p : *q.project_ids) stmt->bind(i++, p);
    for (const auto& t : q.doc_types) stmt->bind(i++, t);
    std::vector<Exact> out;
    while (*stmt->step()) out.push_back({stmt->int64(0), stmt->real(1)});
    return out;
}

class VectorIndexTest : public IndexingTest {
protected:
    void SetUp() override {
        IndexingTest::SetUp();
        // The index makes its tables when it first opens; from then on every write keeps them.
        EXPECT_TRUE(VectorIndex::open(pool)->wait_ready(std::chrono::seconds(60)));
    }

    // `n` vectors in `vault`, in projects p0..p2 and "global", of types note and source.
    std::vector<std::int64_t> load(const std::string& vault, VectorSource& source, std::size_t n,
                                   const std::string& version_prefix = "v") {
        std::vector<std::int64_t> rowids;
        auto conn = pool->acquire();
        auto tx = (*conn)->begin_immediate();
        EXPECT_TRUE(tx);
        for (std::size_t i = 0; i < n; ++i) {
            const Vector v = source.next();
            const char* projects[] = {"p0", "p1", "p2", "global"};
            VectorRowInput row{"chunk-" + version_prefix + std::to_string(i), version_prefix + std::to_string(i % 50),
                               vault, i % 3 == 0 ? "source" : "note", i % 5 == 0 ? "fr" : "en", projects[i % 4],
                               "text " + std::to_string(i)};
            auto rowid = insert_vector_row(**conn, row, v);
            EXPECT_TRUE(rowid) << (rowid ? "" : rowid.error().message);
            rowids.push_back(*rowid);
        }
        EXPECT_TRUE(tx->commit());
        return rowids;
    }

    std::shared_ptr<VectorIndex> open_index(VectorIndexOptions options = {.exact_below = 0}) {
        auto index = VectorIndex::open(pool, options);
        EXPECT_TRUE(index->wait_ready(std::chrono::seconds(60)));
        return index;
    }

    std::optional<std::vector<VectorRow>> fast(const NearestQuery& q) {
        auto conn = pool->acquire();
        auto rows = nearest_from_index(**conn, q);
        EXPECT_TRUE(rows);
        return rows ? *rows : std::nullopt;
    }
    std::vector<Exact> exact(const NearestQuery& q) {
        auto conn = pool->acquire();
        return exact_nearest(**conn, q);
    }
};

// Over clustered and uniform vectors, with and without filters, the index gives the rows of
// chunk_vectors' own KNN query in the same order with the same distances; where the
// re-ranking is capped below the vault's size, recall@k stays at 0.99 or more.
TEST_F(VectorIndexTest, AnswersAsChunkVectorsDoes) {
    const auto clustered = add_vault(), uniform = add_vault(), other = add_vault();
    VectorSource topics(true, 7), noise(false, 7);
    load(clustered, topics, 1500, "v");
    load(uniform, noise, 1500, "v");
    load(other, topics, 300, "w");
    struct Case {
        const char* name;
        bool clustered;
        std::size_t k;
        std::optional<std::vector<std::string>> projects;
        std::vector<std::string> types;
        std::size_t max_candidates;
    };
    const Case cases[] = {
        {"clustered, k 20", true, 20, std::nullopt, {}, 4096},
        {"clustered, k 256", true, 256, std::nullopt, {}, 4096},
        {"clustered, projects and types", true, 20, std::vector<std::string>{"p1", "global"}, {"note"}, 4096},
        {"uniform, k 20", false, 20, std::nullopt, {}, 4096},
        {"clustered, re-ranking capped at 200", true, 20, std::nullopt, {}, 200},
        {"uniform, re-ranking capped at 1000", false, 20, std::nullopt, {}, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto index = open_index({.exact_below = 0, .max_candidates = c.max_candidates});
        EXPECT_EQ(index->stats().vectors, 3300u);
        const auto& vault = c.clustered ? clustered : uniform;
        VectorSource queries(c.clustered, 7);  // the same topics
        std::size_t found = 0, wanted = 0, same = 0;
        const int rounds = 25;
        for (int i = 0; i < rounds; ++i) {
            const Vector v = queries.next();
            NearestQuery q{vault, v, c.k, c.projects, c.types};
            auto rows = fast(q);
            ASSERT_TRUE(rows) << "the index did not answer";
            const auto truth = exact(q);
            ASSERT_EQ(rows->size(), truth.size());
            std::set<std::int64_t> expected;
            for (const auto& t : truth) expected.insert(t.rowid);
            bool identical = true;
            for (std::size_t r = 0; r < rows->size(); ++r) {
                const auto& row = (*rows)[r];
                found += expected.count(row.rowid);
                identical = identical && row.rowid == truth[r].rowid && row.distance == truth[r].distance;
                EXPECT_EQ(row.doc_version_id.substr(0, 1), "v");
                if (c.projects) {
                    EXPECT_TRUE(row.project_id == "p1" || row.project_id == "global");
                }
                if (!c.types.empty()) {
                    EXPECT_EQ(row.doc_type, "note");
                }
            }
            wanted += truth.size();
            same += identical;
            // The nearest distance is chunk_vectors' own, to the last bit.
            auto conn = pool->acquire();
            const std::string blob(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
            auto own = (*conn)->prepare("SELECT vec_distance_l2(embedding, ?) FROM chunk_vectors WHERE rowid = ?");
            own->bind_all(db::Blob{blob}, rows->front().rowid);
            ASSERT_TRUE(*own->step());
            EXPECT_EQ(rows->front().distance, own->real(0));
        }
        const double recall = double(found) / double(wanted);
        EXPECT_GE(recall, 0.99) << "recall " << recall;
        if (c.max_candidates >= 4096) {
            EXPECT_EQ(same, std::size_t(rounds));
        }
    }
}

// Small vaults, queries the index cannot judge and an index that is not open are left to
// chunk_vectors.
TEST_F(VectorIndexTest, LeavesWhatItCannotAnswerToChunkVectors) {
    const auto vault = add_vault();
    VectorSource source(true, 3);
    load(vault, source, 300);
    const Vector v = source.next();
    EXPECT_FALSE(fast({vault, v, 10, std::nullopt, {}}));  // not open
    auto index = open_index({.exact_below = 400});
    EXPECT_FALSE(fast({vault, v, 10, std::nullopt, {}}));  // 300 vectors, below 400
    index.reset();
    index = open_index();
    EXPECT_TRUE(fast({vault, v, 10, std::nullopt, {}}));
    EXPECT_FALSE(fast({vault, Vector(kVectorDimensions, 0.0f), 10, std::nullopt, {}}));
    EXPECT_FALSE(fast({vault, v, 0, std::nullopt, {}}));
    EXPECT_FALSE(fast({"no-such-vault", v, 10, std::nullopt, {}}));
}

// Equal vectors lie at equal distances; the index orders them as chunk_vectors does (by
// where it stored them), also where the tie straddles the k-th place.
TEST_F(VectorIndexTest, OrdersEqualDistancesAsChunkVectorsDoes) {
    const auto vault = add_vault();
    VectorSource source(true, 23);
    load(vault, source, 700);
    const Vector twin = source.next();
    {
        auto conn = pool->acquire();
        auto tx = (*conn)->begin_immediate();
        for (int i = 0; i < 6; ++i) {
            ASSERT_TRUE(insert_vector_row(**conn, {"twin" + std::to_string(i), "vt", vault, "note", "en", "global", "t"},
                                          twin));
            // Some twins land in the next storage chunk of chunk_vectors.
            for (int j = 0; j < 90; ++j)
                ASSERT_TRUE(insert_vector_row(**conn, {"fill", "vf", vault, "note", "en", "global", "f"}, source.next()));
        }
        ASSERT_TRUE(tx->commit());
    }
    auto index = open_index();
    for (std::size_t k : {3u, 6u, 10u}) {
        SCOPED_TRACE(k);
        NearestQuery q{vault, twin, k, std::nullopt, {}};
        auto rows = fast(q);
        ASSERT_TRUE(rows);
        const auto truth = exact(q);
        ASSERT_EQ(rows->size(), truth.size());
        for (std::size_t r = 0; r < truth.size(); ++r) EXPECT_EQ((*rows)[r].rowid, truth[r].rowid) << r;
    }
}

// Inserts, deletions and project moves reach the index as their transaction commits; a
// rolled-back insert never does, and a deleted vector is never answered.
TEST_F(VectorIndexTest, FollowsWritesAsTheyCommit) {
    const auto vault = add_vault();
    VectorSource source(true, 11);
    load(vault, source, 1200);
    auto index = open_index();
    const Vector probe = source.next();
    auto nearest_to = [&](const Vector& v) {
        auto rows = fast({vault, v, 5, std::nullopt, {}});
        EXPECT_TRUE(rows);
        return rows ? *rows : std::vector<VectorRow>{};
    };

    // Rolled back: not there.
    {
        auto conn = pool->acquire();
        auto tx = (*conn)->begin_immediate();
        ASSERT_TRUE(insert_vector_row(**conn, {"ghost", "vg", vault, "note", "en", "global", "g"}, probe));
        ASSERT_TRUE(tx->rollback());
    }
    EXPECT_NE(nearest_to(probe).front().chunk_id, "ghost");
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_vector_copy WHERE chunk_id = 'ghost'"), 0);

    // Committed: the nearest at once.
    {
        auto conn = pool->acquire();
        auto tx = (*conn)->begin_immediate();
        ASSERT_TRUE(insert_vector_row(**conn, {"fresh", "vnew", vault, "note", "en", "global", "f"}, probe));
        ASSERT_TRUE(tx->commit());
    }
    EXPECT_EQ(nearest_to(probe).front().chunk_id, "fresh");

    // A project move is seen by project filters; the version's deletion removes it.
    EmbeddingStore writer(pool, nullptr);
    exec("INSERT INTO document (doc_id, vault_id, doc_type) VALUES ('dnew', ?, 'note')", vault);
    exec("INSERT INTO project (project_id, vault_id, name) VALUES ('pm', ?, 'Moved')", vault);
    exec("UPDATE document SET project_id = 'pm' WHERE doc_id = 'dnew'");
    exec("INSERT INTO document_version (doc_version_id, doc_id, version_number) VALUES ('vnew', 'dnew', 1)");
    exec("INSERT INTO chunk (chunk_id, doc_version_id, ordinal, start_offset, end_offset, content_hash) "
         "VALUES ('fresh', 'vnew', 0, 0, 1, 'h')");
    exec("INSERT INTO vector_ref (vector_ref_id, chunk_id, point_id, embedding_model_id, embedding_dim, vector_rowid) "
         "SELECT 'ref-fresh', 'fresh', 'fresh', 'm', 1536, vector_rowid FROM chunk_vector_copy WHERE chunk_id = "
         "'fresh'");
    ASSERT_TRUE(update_document_vectors_project(writer, "dnew"));
    auto moved = fast({vault, probe, 5, std::vector<std::string>{"pm"}, {}});
    ASSERT_TRUE(moved);
    ASSERT_EQ(moved->size(), 1u);
    EXPECT_EQ(moved->front().chunk_id, "fresh");
    EXPECT_EQ(moved->front().model, "m");

    ASSERT_TRUE(delete_chunk_vectors(writer, std::vector<std::string>{"vnew"}));
    EXPECT_NE(nearest_to(probe).front().chunk_id, "fresh");
    EXPECT_EQ(index->stats().vectors, 1200u);
}

// Rows written into chunk_vectors past the index, and index rows whose vector is gone, are
// repaired when the index opens.
TEST_F(VectorIndexTest, StartUpMakesTheTablesMatchChunkVectors) {
    const auto vault = add_vault();
    VectorSource source(true, 5);
    load(vault, source, 700);
    const Vector outside = source.next();
    const std::string blob(reinterpret_cast<const char*>(outside.data()), outside.size() * sizeof(float));
    exec("INSERT INTO chunk_vectors (chunk_id, embedding, doc_version_id, vault_id, doc_type, language_code, "
         "project_id, text) VALUES ('outside', ?, 'vo', ?, 'note', 'en', 'global', 'o')",
         db::Blob{blob}, vault);
    exec("DELETE FROM chunk_vectors WHERE rowid = (SELECT MIN(rowid) FROM chunk_vectors)");
    exec("DELETE FROM chunk_vector_code WHERE vector_rowid = (SELECT MAX(vector_rowid) - 1 FROM chunk_vector_code)");

    auto index = open_index();
    EXPECT_EQ(index->stats().repaired, 3u);  // two copied (one code was missing), one removed
    const char* match =
        "SELECT COUNT(*) FROM chunk_vectors v WHERE NOT EXISTS (SELECT 1 FROM chunk_vector_code c WHERE "
        "c.vector_rowid = v.rowid) OR NOT EXISTS (SELECT 1 FROM chunk_vector_copy c WHERE c.vector_rowid = v.rowid)";
    EXPECT_EQ(count(match), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_vector_code"), count("SELECT COUNT(*) FROM chunk_vectors"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_vector_copy"), count("SELECT COUNT(*) FROM chunk_vectors"));
    auto rows = fast({vault, outside, 1, std::nullopt, {}});
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->front().chunk_id, "outside");
}

// Copies removed or added by hand, which only the copies' tally tells apart from the codes,
// are repaired at the next start; a start after a clean one repairs nothing.
TEST_F(VectorIndexTest, StartUpNoticesCopiesWrittenPastTheIndex) {
    const auto vault = add_vault();
    VectorSource source(true, 6);
    load(vault, source, 300);
    open_index();
    exec("DELETE FROM chunk_vector_copy WHERE vector_rowid = (SELECT MIN(vector_rowid) FROM chunk_vector_copy)");
    exec("INSERT INTO chunk_vector_copy SELECT vector_rowid + 100000, chunk_id, doc_version_id, vault_id, doc_type, "
         "language_code, project_id, text, embedding FROM chunk_vector_copy WHERE vector_rowid = "
         "(SELECT MAX(vector_rowid) FROM chunk_vector_copy)");
    EXPECT_EQ(open_index()->stats().repaired, 2u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_vector_copy"), count("SELECT COUNT(*) FROM chunk_vectors"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_vectors v WHERE NOT EXISTS (SELECT 1 FROM chunk_vector_copy c "
                    "WHERE c.vector_rowid = v.rowid)"),
              0);
    EXPECT_EQ(open_index()->stats().repaired, 0u);

    // A file whose index predates the tally gets one counted from its copies.
    exec("DROP TRIGGER chunk_vector_copy_added");
    exec("DROP TRIGGER chunk_vector_copy_removed");
    exec("DROP TRIGGER chunk_vector_copy_moved");
    exec("DROP TABLE chunk_vector_tally");
    EXPECT_EQ(open_index()->stats().repaired, 0u);
    EXPECT_EQ(count("SELECT copies FROM chunk_vector_tally"), count("SELECT COUNT(*) FROM chunk_vector_copy"));
    load(vault, source, 10, "late");
    EXPECT_EQ(count("SELECT copies FROM chunk_vector_tally"), count("SELECT COUNT(*) FROM chunk_vector_copy"));
    EXPECT_EQ(open_index()->stats().repaired, 0u);
}

// A code table that has grown is written again in one piece after start-up; the index
// still answers as chunk_vectors does, and a table laid out stays as it is.
TEST_F(VectorIndexTest, LaysOutTheCodesOnceTheyHaveGrown) {
    const auto vault = add_vault();
    VectorSource source(false, 8);
    load(vault, source, 400);
    auto laid_out = [&](std::shared_ptr<VectorIndex> index) {
        for (int i = 0; i < 200 && !index->stats().settled; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return index->stats().layout_time.has_value();
    };
    EXPECT_TRUE(laid_out(open_index({.exact_below = 0, .lay_out_from = 100})));
    EXPECT_EQ(count("SELECT codes_laid_out FROM chunk_vector_tally"), 400);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_vector_code"), 400);
    {
        auto index = open_index({.exact_below = 0, .lay_out_from = 100});
        EXPECT_EQ(index->stats().repaired, 0u);
        for (int i = 0; i < 200 && !index->stats().settled; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(index->stats().layout_time);  // not grown since
        for (int i = 0; i < 5; ++i) {
            const Vector v = source.next();
            NearestQuery q{vault, v, 10, std::nullopt, {}};
            auto rows = fast(q);
            ASSERT_TRUE(rows);
            const auto truth = exact(q);
            ASSERT_EQ(rows->size(), truth.size());
            for (std::size_t r = 0; r < rows->size(); ++r) EXPECT_EQ((*rows)[r].rowid, truth[r].rowid);
        }
        load(vault, source, 10, "after");  // writes reach the table under its old name
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_vector_code"), 410);
    EXPECT_EQ(open_index({.exact_below = 0, .lay_out_from = 100})->stats().repaired, 0u);
}

// A process killed during a burst of inserts and deletions leaves the index tables in step
// with chunk_vectors; the next start answers as chunk_vectors does and never with a
// deleted vector.
TEST_F(VectorIndexTest, KilledDuringWritesStartsConsistent) {
    const auto vault = add_vault();
    const std::string file = dir.file("lumeth.db");
    pool->close();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto writer_pool = db::open_pool_with_retry(file);
        if (!writer_pool) _exit(2);
        VectorSource source(true, 19);
        for (int round = 0;; ++round) {
            {
                auto conn = (*writer_pool)->acquire();
                auto tx = (*conn)->begin_immediate();
                for (int i = 0; i < 40; ++i)
                    (void)insert_vector_row(**conn,
                                            {"c" + std::to_string(round) + "-" + std::to_string(i),
                                             "r" + std::to_string(round), vault, "note", "en", "global", "t"},
                                            source.next());
                (void)tx->commit();
            }
            if (round % 3 == 2) {
                // The vectors of an earlier round go, one transaction.
                auto conn = (*writer_pool)->acquire();
                auto tx = (*conn)->begin_immediate();
                auto stmt = (*conn)->prepare("SELECT rowid FROM chunk_vector_copy WHERE doc_version_id = ?");
                std::vector<std::int64_t> rowids;
                stmt->bind(1, "r" + std::to_string(round - 1));
                while (*stmt->step()) rowids.push_back(stmt->int64(0));
                for (auto rowid : rowids) (void)delete_vector_row(**conn, rowid);
                (void)tx->commit();
            }
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);

    auto reopened = db::open_pool_with_retry(file);
    ASSERT_TRUE(reopened);
    pool = *reopened;
    ASSERT_GT(count("SELECT COUNT(*) FROM chunk_vectors"), 40);
    auto index = open_index();
    EXPECT_EQ(index->stats().repaired, 0u);  // every write kept the tables in step
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_vector_copy"), count("SELECT COUNT(*) FROM chunk_vectors"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_vectors v WHERE NOT EXISTS (SELECT 1 FROM chunk_vector_copy c "
                    "WHERE c.vector_rowid = v.rowid)"),
              0);
    VectorSource queries(true, 19);
    for (int i = 0; i < 10; ++i) {
        const Vector v = queries.next();
        NearestQuery q{vault, v, 20, std::nullopt, {}};
        auto rows = fast(q);
        ASSERT_TRUE(rows);
        const auto truth = exact(q);
        ASSERT_EQ(rows->size(), truth.size());
        for (std::size_t r = 0; r < rows->size(); ++r) {
            EXPECT_EQ((*rows)[r].rowid, truth[r].rowid);
            EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_vectors WHERE rowid = ?", (*rows)[r].rowid), 1);
        }
    }
}

}  // namespace
}  // namespace lumeth::indexing::test
