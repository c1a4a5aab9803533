// Score fusion, the diversified pick, evidence tiers, card JSON and the session ordering:
// pure functions pinned to their worked examples.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "lumeth/backend/routes/cards.h"
#include "lumeth/backend/services/retrieval/cards.h"
#include "lumeth/backend/services/retrieval/fusion.h"
#include "lumeth/backend/services/retrieval/pipeline.h"
#include "lumeth/backend/services/retrieval/semantic.h"
#include "lumeth/backend/services/retrieval/session_context.h"

namespace lumeth::retrieval {
namespace {

using Strings = std::vector<std::string>;
// A fixed clock in seconds, passed in as the current time, keeps every age in these tests exact.
constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::int64_t kDay = 86'400;

// The candidate counts as loaded because loaded_doc_id is set. It is copied from the result, since
// the parameter has already been moved from. Ranks, scores and created_at stay unset, so each test
// adds only the signals it is about.
DocumentCandidate candidate(std::string doc_id, std::string doc_type = "note") {
    DocumentCandidate c;
    c.result.doc_id = std::move(doc_id);
    c.result.doc_type = std::move(doc_type);
    c.loaded_doc_id = c.result.doc_id;
    return c;
}

// A rank r contributes 1 / (60 + r), the contributions are summed, and the factors multiply the
// sum. Rank 1 gives 1/61 and rank 2 gives 1/62. Rows without created_at, mode, pin or requested
// languages have neutral factors, so each row isolates one effect.
TEST(Fusion, ScoreOfRanksAndFactors) {
    const Tuning tuning;
    auto ranked = [](std::optional<std::size_t> k, std::optional<std::size_t> s, std::optional<std::size_t> g) {
        auto c = candidate("d");
        c.keyword_rank = k;
        c.semantic_rank = s;
        c.graph_rank = g;
        return c;
    };
    struct Case {
        const char* name;
        DocumentCandidate c;
        int mode = 0;
        std::set<std::string> pinned = {};
        Strings languages = {};
        float score;
    };
    auto insight = ranked(1, std::nullopt, std::nullopt);
    insight.result.note_type = "insight";
    // Age 0 earns the full recency lift: three first ranks give 3/61, times 1.15. The feature
    // multiplier is not part of this score, or three channels together would raise it further.
    auto fresh = ranked(1, 1, 1);
    fresh.result.created_at = kNow;
    auto verified = ranked(1, std::nullopt, std::nullopt);
    // Each step of verified_rank adds 0.18: rank 1 expects 1.18 and rank 2 expects 1.36. Unlike
    // the other ranks, a higher number is better here.
    verified.verified_rank = 2;
    auto confirmed = ranked(1, std::nullopt, std::nullopt);
    confirmed.verified_rank = 1;
    auto english = ranked(1, std::nullopt, std::nullopt);
    english.language_code = "en-US";
    auto source = ranked(1, std::nullopt, std::nullopt);
    source.result.doc_type = "source";
    // The integer after each candidate is the mode code: 1 decision, 2 drafting, 3 ideation, 4
    // analysis, 0 none. The set holds pinned document ids, and "d" is the id that ranked gives
    // every candidate.
    const Case cases[] = {
        {"no rank", ranked(std::nullopt, std::nullopt, std::nullopt), 0, {}, {}, 0.0f},
        {"keyword rank 1", ranked(1, std::nullopt, std::nullopt), 0, {}, {}, 1.0f / 61},
        {"keyword rank 2", ranked(2, std::nullopt, std::nullopt), 0, {}, {}, 1.0f / 62},
        {"first everywhere, fresh", fresh, 0, {}, {}, (3.0f / 61) * 1.15f},
        {"decision lifts insights", insight, 1, {}, {}, 1.2f / 61},
        {"drafting lifts insights", insight, 2, {}, {}, 1.1f / 61},
        {"drafting lifts sources", source, 2, {}, {}, 1.1f / 61},
        {"analysis lifts every note", ranked(1, std::nullopt, std::nullopt), 4, {}, {}, 1.1f / 61},
        {"ideation changes nothing", insight, 3, {}, {}, 1.0f / 61},
        {"pinned", ranked(1, std::nullopt, std::nullopt), 0, {"d"}, {}, 1.3f / 61},
        {"verified", verified, 0, {}, {}, 1.36f / 61},
        {"confirmed", confirmed, 0, {}, {}, 1.18f / 61},
        {"language match", english, 0, {}, {"en"}, 1.12f / 61},
        {"no code", ranked(1, std::nullopt, std::nullopt), 0, {}, {"en"}, 0.96f / 61},
    };
    // The tolerance is far below the gap between neighbouring ranks, since 1/61 and 1/62 differ by
    // about 0.00026.
    for (const auto& c : cases)
        EXPECT_NEAR(score_candidate(c.c, tuning, kNow, c.mode, c.pinned, c.languages), c.score, 1e-6) << c.name;
}

// The factor is 1 + 0.15 * 2^(-age / half-life). The half-life is 90 days for a source and 14 for
// a note, a think session or an output, so each reaches 1.075 at its own half-life. A note of 90
// days has passed more than six half-lives and keeps only about 1.0017.
TEST(Fusion, RecencyHalfLives) {
    const Tuning tuning;
    struct Case {
        std::string doc_type;
        std::optional<std::int64_t> age_days;
        float factor;
    } cases[] = {
        {"source", 90, 1.075f},      {"note", 14, 1.075f},       {"note", 90, 1.0017338f},
        {"think_session", 14, 1.075f}, {"session", 0, 1.15f},    {"note", std::nullopt, 1.0f},
        {"output", 14, 1.075f},
    };
    for (const auto& c : cases) {
        auto d = candidate("d", c.doc_type);
        // Without an age created_at stays unset, and the factor must then be exactly neutral
        // instead of treating the document as very old or very new.
        if (c.age_days) d.result.created_at = kNow - *c.age_days * kDay;
        EXPECT_NEAR(recency_factor(d, tuning, kNow), c.factor, 1e-5) << c.doc_type;
    }
    // A timestamp ahead of the clock is not clamped to age 0: minus one half-life doubles the
    // lift, so 1 + 0.15 * 2 = 1.3.
    auto future = candidate("d");
    future.result.created_at = kNow + 14 * kDay;
    EXPECT_NEAR(recency_factor(future, tuning, kNow), 1.3f, 1e-5);
}

// A match gives 1.12, a mismatch 0.88, a missing code 0.96, and no requested language 1. Case and
// underscores do not matter, but a prefix must end at a subtag border, so "eng" does not match
// "en". The match runs one way: "en-US" satisfies "en", while plain "en" does not satisfy "en-gb".
// One matching entry in the list is enough.
TEST(Fusion, LanguageFactor) {
    struct Case {
        std::optional<std::string> code;
        Strings requested;
        float factor;
    } cases[] = {
        {"en-US", {"en"}, 1.12f}, {"eng", {"en"}, 0.88f},        {std::nullopt, {"en"}, 0.96f},
        {"ko", {}, 1.0f},         {"en-gb", {"en-gb"}, 1.12f},   {"en_GB-oxendict", {"en-gb"}, 1.12f},
        {"en", {"en-gb"}, 0.88f}, {"fr", {"en", "fr"}, 1.12f},
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(language_factor(c.code, c.requested), c.factor) << c.code.value_or("-");
}

// Mode names ignore case, "writer" shares the code of "drafting", and a missing mode gets the same
// 0 as "general".
TEST(Fusion, ModeCodesLinksAndFeatures) {
    struct ModeCase {
        std::optional<std::string> mode;
        int code;
    } modes[] = {{"Decision", 1}, {"drafting", 2}, {"writer", 2}, {"ideation", 3},
                 {"analysis", 4}, {"general", 0},  {std::nullopt, 0}};
    for (const auto& m : modes) EXPECT_EQ(mode_code(m.mode), m.code) << m.mode.value_or("-");

    // Each link adds 0.08 and the count stops at 3, so seven links give the same 0.24 as three.
    // The bonus is added to the score, which lets a document with score 0 still gain from its
    // links.
    EXPECT_FLOAT_EQ(link_bonus(0.5f, 0), 0.5f);
    EXPECT_FLOAT_EQ(link_bonus(0.5f, 1), 0.58f);
    EXPECT_FLOAT_EQ(link_bonus(0.0f, 3), 0.24f);
    EXPECT_FLOAT_EQ(link_bonus(0.0f, 7), 0.24f);

    auto keyword_only = candidate("k");
    keyword_only.keyword_rank = 1;
    auto all = candidate("a");
    all.keyword_rank = 1;
    all.semantic_rank = 2;
    all.graph_rank = 3;
    all.result.semantic_score = 0.5f;
    all.keyword_score = 1.0f;
    all.result.phrase_match = true;
    all.result.matched_terms = Strings{"a", "b", "c", "d", "e", "f"};
    EXPECT_FLOAT_EQ(feature_multiplier(keyword_only), 1.0f);
    // The semantic part is 0.05 times the score, so 0.5 adds 0.025; the clamped check below pins
    // the same rate. The near comparison allows for rounding in the sum.
    EXPECT_NEAR(feature_multiplier(all), 1.08f + 0.04f + 0.025f + std::log(2.0f) * 0.01f + 0.06f + 0.04f, 1e-6);
    auto semantic_only = candidate("s");
    semantic_only.semantic_rank = 1;
    semantic_only.result.semantic_score = 3.0f;  // clamped to 1
    EXPECT_FLOAT_EQ(feature_multiplier(semantic_only), 1.05f);
}

// The two candidates differ only in their ids and still reach 1, so ids do not count towards
// similarity.
TEST(Fusion, SimilarityOfIdenticalCandidatesIsOne) {
    auto a = candidate("a");
    a.language_code = "en";
    a.result.top_entity_id = "e1";
    a.result.title = "Heron pond";
    auto b = a;
    b.result.doc_id = "b";
    b.loaded_doc_id = "b";
    EXPECT_FLOAT_EQ(similarity(make_pick_entry(a), make_pick_entry(b)), 1.0f);
    // Pins the relevance share at 0.78 through its complement; the odd last digits are float
    // rounding.
    EXPECT_FLOAT_EQ(1.0f - kRelevanceShare, 0.22000003f);
    EXPECT_FLOAT_EQ(title_overlap(title_words("Heron pond"), title_words("heron, POND!")), 1.0f);
    // Overlap is shared words over distinct words: "pond" is shared, and heron, pond and life make
    // three, hence 1/3. Case and punctuation drop out before the comparison.
    EXPECT_FLOAT_EQ(title_overlap(title_words("Heron pond"), title_words("pond life")), 1.0f / 3);
    EXPECT_FLOAT_EQ(title_overlap(title_words("x"), title_words("pond")), 0.0f);
}

// The id also serves as the title, so the words in it decide how alike two entries look. Title and
// score are set before make_pick_entry takes over the candidate.
std::vector<PickEntry> entries(std::initializer_list<std::pair<const char*, float>> items) {
    std::vector<PickEntry> out;
    for (const auto& [id, score] : items) {
        auto c = candidate(id);
        c.result.score = score;
        c.result.title = id;
        out.push_back(make_pick_entry(std::move(c)));
    }
    return out;
}

Strings ids(const std::vector<PickEntry>& picked) {
    Strings out;
    for (const auto& e : picked) out.push_back(e.candidate.result.doc_id);
    return out;
}

// The arguments after the entries are how many to pick and how many entries may share one document
// key.
TEST(Fusion, DiversifiedPick) {
    // All fit: sorted order, no pick.
    EXPECT_EQ(ids(select_others(entries({{"a", 0.9f}, {"b", 0.8f}, {"c", 0.7f}, {"d", 0.1f}}), 5, 1)),
              (Strings{"a", "b", "c", "d"}));
    EXPECT_TRUE(select_others(entries({{"a", 0.9f}}), 0, 1).empty());

    // A near-copy of the first pick loses to a different, weaker document.
    auto others = entries({{"heron pond", 1.0f}, {"heron pond ", 0.8f}, {"fish market", 0.6f}});
    others[2].candidate.result.doc_type = "source";
    EXPECT_EQ(ids(select_others(others, 2, 1)), (Strings{"heron pond", "fish market"}));

    // Candidates without a loaded document share the key "unknown": one of them, then the
    // loaded ones, then the rest without a quota.
    auto unknown = entries({{"u1", 1.0f}, {"u2", 0.99f}, {"u3", 0.98f}, {"l1", 0.2f}, {"l2", 0.1f}});
    for (int i = 0; i < 3; ++i) unknown[static_cast<std::size_t>(i)].candidate.loaded_doc_id.reset();
    // Only three distinct keys exist for four places. The quota pass gives u1, l1 and l2, and the
    // last place goes to u2 as the best entry left over.
    EXPECT_EQ(ids(select_others(unknown, 4, 1)), (Strings{"u1", "l1", "l2", "u2"}));

    // All scores 0: the epsilon normaliser, the penalty decides, the first in order wins ties.
    auto zeros = entries({{"z1", 0.0f}, {"z2", 0.0f}, {"z3", 0.0f}});
    EXPECT_EQ(ids(select_others(zeros, 2, 1)), (Strings{"z1", "z3"}));
    const float epsilon = FLT_EPSILON;
    // The result is an index into the entries, and with nothing picked before there is no penalty
    // to apply.
    EXPECT_EQ(pick_diverse(zeros, {}, epsilon, 1, nullptr), std::optional<std::size_t>(0));
}

// The limit is capped at 100 and the pool is three times the limit but at least 50. The edge lies
// between 16, where 48 is raised to 50, and 17, which gives 51. A limit of 0 stays 0 yet still has
// a pool of 50.
TEST(Sizes, LimitsPoolsAndNeighbours) {
    struct Case {
        std::size_t limit, effective, pool;
    } cases[] = {{16, 16, 50}, {17, 17, 51}, {500, 100, 300}, {0, 0, 50}, {100, 100, 300}};
    for (const auto& c : cases) {
        EXPECT_EQ(effective_limit(c.limit), c.effective);
        EXPECT_EQ(candidate_pool_size(effective_limit(c.limit)), c.pool);
    }
    EXPECT_EQ(variant_limit(50, 0), 50u);
    EXPECT_EQ(variant_limit(50, 1), 25u);
    EXPECT_EQ(variant_limit(30, 2), 20u);
    // Eight neighbours per wanted result up to 256, a cap reached exactly at 32. The largest
    // size_t must also land on the cap, whatever the multiplication does.
    struct Knn {
        std::size_t limit, k;
    } knn[] = {{10, 80}, {32, 256}, {100, 256}, {std::numeric_limits<std::size_t>::max(), 256}};
    for (const auto& c : knn) EXPECT_EQ(neighbour_count(c.limit), c.k);
    // The score is 1 / (1 + distance), so it falls from 1 towards 0 and never divides by zero for
    // a distance of 0 or more.
    EXPECT_FLOAT_EQ(distance_score(0), 1.0f);
    EXPECT_FLOAT_EQ(distance_score(1), 0.5f);
    EXPECT_FLOAT_EQ(distance_score(3), 0.25f);
}

// The doc type is matched first and exactly, so "NOTE" and "note " fall through to the uncited
// tier. After that a note looks only at note_type and a source only at source_type: the web inbox
// note stays high, and a source marked insight is still a web excerpt. Outputs ignore both fields.
TEST(EvidenceTiers, RuleTable) {
    struct Case {
        std::string doc_type;
        std::optional<std::string> note_type, source_type;
        std::string tier, reason;
    } cases[] = {
        {"note", "insight", std::nullopt, "high", "Insight note"},
        {"note", "inbox", "web", "high", "User note"},
        {"note", "standard", std::nullopt, "high", "User note"},
        {"note", std::nullopt, std::nullopt, "low", "Uncategorized note"},
        {"note", "daily_brief", std::nullopt, "low", "Uncategorized note"},
        {"source", std::nullopt, std::nullopt, "low", "Unknown source type"},
        {"source", std::nullopt, "local_vault", "low", "Unknown source type"},
        {"source", std::nullopt, "video", "medium", "Audio/video transcript"},
        {"source", std::nullopt, "audio", "medium", "Audio/video transcript"},
        {"source", "insight", "web", "medium", "Web excerpt"},
        {"source", std::nullopt, "file", "medium", "Document excerpt"},
        {"output", "insight", "web", "low", "Generated output"},
        {"think_session", std::nullopt, std::nullopt, "low", "Session text only"},
        {"", std::nullopt, std::nullopt, "low", "Hypothesis / Uncited"},
        {"decision", std::nullopt, std::nullopt, "low", "Hypothesis / Uncited"},
        {"NOTE", "insight", std::nullopt, "low", "Hypothesis / Uncited"},
        {"note ", "insight", std::nullopt, "low", "Hypothesis / Uncited"},
    };
    for (const auto& c : cases) {
        const auto tier = classify_evidence_tier(c.doc_type, c.note_type, c.source_type);
        EXPECT_EQ(tier.tier, c.tier) << c.doc_type;
        EXPECT_EQ(tier.reason, c.reason) << c.doc_type;
        EXPECT_EQ(tier.version, "v1");
    }
}

// Lists the members in iteration order, so comparing the list checks their order as well as their
// presence.
std::vector<std::string> member_names(const Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

// Text comparison pins member order and the difference between an absent member and a null one.
// Unset optional fields of a card are left out, while anchor offsets, the evidence chunk_id and
// the coaching entry are written as null.
TEST(Cards, JsonShapes) {
    ContextCard bare;
    bare.card_id = "c";
    bare.result_type = "document";
    bare.doc_id = "d";
    bare.doc_type = "note";
    bare.title = "T";
    bare.snippet = "S";
    // JSON has no NaN, so the score must come out as null and the member must remain.
    bare.score = std::numeric_limits<float>::quiet_NaN();
    bare.source = "keyword";
    EXPECT_EQ(dump_json(card_json(bare)),
              R"({"card_id":"c","result_type":"document","doc_id":"d","doc_type":"note","title":"T","snippet":"S",)"
              R"("score":null,"source":"keyword","is_pinned":false})");

    ContextCard full = bare;
    full.score = 0.5f;
    full.decision_id = "d";
    full.chunk_id = "k";
    full.anchors = std::vector<CardAnchor>{CardAnchor{"k", std::nullopt, std::nullopt}};
    full.why = CardWhy{CardFtsMatch{Strings{}, false, std::nullopt, std::nullopt}, CardVectorMatch{}, CardBoosts{},
                       std::nullopt, CardGraphPath{"e", Strings{"direct_entity_match"}, 0u, std::nullopt}};
    // These fields are assigned in a different order from the expected one, which shows that the
    // output order does not follow assignment.
    full.created_at = 7;
    full.conflict_payload =
        CardConflictPayload{"contradiction", EvidenceRef{"note", "a", std::nullopt, "v", "x"},
                            EvidenceRef{"note", "b", "k", std::nullopt, "y"}, "pending", std::nullopt};
    full.relationship = CardRelationship{{"Heron"}, {CardDirectRelation{"A", "eats", "B", "accepted", std::nullopt}}};
    const Json j = card_json(full);
    EXPECT_EQ(member_names(j), (Strings{"card_id", "result_type", "doc_id", "doc_type", "decision_id", "title",
                                        "snippet", "score", "source", "is_pinned", "chunk_id", "anchors", "why",
                                        "created_at", "conflict_payload", "relationship"}));
    EXPECT_EQ(dump_json(j["anchors"]), R"([{"chunk_id":"k","start_offset":null,"end_offset":null}])");
    EXPECT_EQ(dump_json(j["why"]),
              R"({"fts":{"matched_terms":[],"phrase_match":false},"vector":{},"boosts":{},)"
              R"("graph":{"entity_id":"e","relation_path":["direct_entity_match"],"hop_distance":0}})");
    EXPECT_EQ(j["conflict_payload"]["coaching"], Json(nullptr));
    EXPECT_EQ(dump_json(j["conflict_payload"]["evidence_a"]),
              R"({"source_type":"note","source_id":"a","chunk_id":null,"doc_version_id":"v","snippet_text":"x"})");
    EXPECT_EQ(dump_json(j["relationship"]),
              R"({"shared_entities":["Heron"],"direct_relations":[{"from":"A","relation_type":"eats","to":"B","status":"accepted"}]})");

    auto empty = cards_response(CardsResponse{{}, "q"});
    EXPECT_EQ(empty.status, 200u);
    EXPECT_EQ(empty.body, R"({"cards":[],"query_id":"q"})");
    // A failed result becomes an error body with the status of its AppError, and no cards member
    // appears.
    auto failed = cards_response(std::unexpected(AppError::bad_request("Query is required")));
    EXPECT_EQ(failed.status, 400u);
    EXPECT_EQ(failed.body, R"({"error":{"code":"BAD_REQUEST","message":"Bad request: Query is required"}})");
}

// The source string alone decides which match sections appear. Every row carries a semantic score,
// yet keyword, graph and pinned results get no vector section. The boosts object is present even
// when empty.
TEST(Cards, AssembledFromResults) {
    struct Case {
        std::string source;
        bool fts, vector;
    } cases[] = {{"hybrid", true, true}, {"keyword", true, false}, {"semantic", false, true},
                 {"graph", false, false}, {"pinned", false, false}};
    for (const auto& c : cases) {
        RetrievalResult r;
        r.doc_id = "d";
        r.doc_type = "source";
        r.source = c.source;
        r.source_type_inner = "web";
        r.semantic_score = 0.75f;
        const Json why = card_json(card_from_result(r))["why"];
        EXPECT_EQ(why.contains("fts"), c.fts) << c.source;
        EXPECT_EQ(why.contains("vector"), c.vector) << c.source;
        EXPECT_EQ(why["boosts"], Json::object()) << c.source;
    }
    RetrievalResult chunk;
    chunk.doc_id = "d";
    chunk.doc_type = "note";
    chunk.note_type = "standard";
    chunk.chunk_id = "k";
    chunk.source = "keyword";
    chunk.top_entity_name = "Heron";
    chunk.hop_distance = 1u;
    // Having a chunk_id makes the card a chunk with one anchor, and clearing it below turns the
    // same result into a document without anchors. The tier is derived from the doc and note types
    // on the way.
    const ContextCard card = card_from_result(chunk);
    EXPECT_EQ(card.result_type, "chunk");
    EXPECT_EQ(card.evidence_tier, "high");
    EXPECT_EQ(card.evidence_tier_reason, "User note");
    ASSERT_TRUE(card.anchors);
    EXPECT_EQ(card.anchors->front().chunk_id, "k");
    EXPECT_EQ(card.why->graph_boost_entity, "Heron");
    EXPECT_EQ(card.why->graph->hop_distance, 1u);
    // 36 characters is the length of a UUID in its usual text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(card.card_id.size(), 36u);
    chunk.chunk_id.reset();
    EXPECT_EQ(card_from_result(chunk).result_type, "document");
    EXPECT_FALSE(card_from_result(chunk).anchors);
}

RetrievalResult item(std::string id, std::optional<std::string> note_type = std::nullopt, bool pinned = false) {
    RetrievalResult r;
    r.doc_id = std::move(id);
    r.note_type = std::move(note_type);
    r.is_pinned = pinned;
    return r;
}

Strings doc_ids(const std::vector<RetrievalResult>& results) {
    Strings out;
    for (const auto& r : results) out.push_back(r.doc_id);
    return out;
}

// The target is the limit held between 6 and 100, and the pool is three times the target but at
// most 100. So 33 gives 99, while 34 would give 102 and is cut to 100.
TEST(SessionContext, TargetsPoolsAndOrder) {
    struct Size {
        std::size_t limit, target, pool;
    } sizes[] = {{0, 6, 18}, {1, 6, 18}, {6, 6, 18}, {33, 33, 99}, {34, 34, 100}, {40, 40, 100}, {500, 100, 100}};
    for (const auto& s : sizes) {
        EXPECT_EQ(session_target_size(s.limit), s.target) << s.limit;
        EXPECT_EQ(session_pool_size(session_target_size(s.limit)), s.pool) << s.limit;
    }

    std::vector<RetrievalResult> mixed;
    for (int i = 1; i <= 8; ++i) mixed.push_back(item("i" + std::to_string(i), "insight"));
    // The input becomes i1, i2, n1, i3 to i8, n2. Three insights lead, then the remaining items
    // follow in input order: n1, i4, i5. The six places are then full, and n2 is left out.
    mixed.insert(mixed.begin() + 2, item("n1", "standard"));
    mixed.push_back(item("n2"));
    EXPECT_EQ(doc_ids(order_session_results(mixed, 6)), (Strings{"i1", "i2", "i3", "n1", "i4", "i5"}));

    // The repeated id is kept once, and the pinned item moves to the front although it came last.
    std::vector<RetrievalResult> pinned_last = {item("a"), item("a"), item("b"), item("p", std::nullopt, true)};
    EXPECT_EQ(doc_ids(order_session_results(pinned_last, 6)), (Strings{"p", "a", "b"}));

    std::vector<RetrievalResult> principles;
    for (int i = 1; i <= 3; ++i) {
        auto r = item("pr" + std::to_string(i), "insight");
        r.memory_category = "principles";
        r.memory_status = "active";
        r.verification_state = "verified";
        principles.push_back(r);
    }
    auto unverified = item("pr4", "insight");
    unverified.memory_category = "principles";
    principles.insert(principles.begin(), unverified);
    principles.push_back(item("i9", "insight"));
    // The input is pr4, pr1, pr2, pr3, i9. Two active, verified principles lead, then i9 as an
    // ordinary insight, and the leftover principles follow in input order. So the unverified pr4
    // comes before pr3, which is verified but third in line.
    EXPECT_EQ(doc_ids(order_session_results(principles, 6)), (Strings{"pr1", "pr2", "i9", "pr4", "pr3"}));

    std::vector<RetrievalResult> many_pinned;
    for (int i = 0; i < 9; ++i) many_pinned.push_back(item("p" + std::to_string(i), std::nullopt, true));
    // Pins do not widen the result: nine pinned items are still cut to the target of 6.
    EXPECT_EQ(order_session_results(many_pinned, 6).size(), 6u);

    // The text is 1999 bytes plus one three-byte UTF-8 character, 2002 in all. The limit counts
    // bytes, and the character is dropped whole, because keeping part of it would leave invalid
    // UTF-8.
    EXPECT_EQ(cut_session_context(std::string(1999, 'a') + "\xEC\x84\x9C"), std::string(1999, 'a'));
    EXPECT_EQ(cut_session_context("short"), "short");
}

}  // namespace
}  // namespace lumeth::retrieval
