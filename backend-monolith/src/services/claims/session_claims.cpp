#include "lumeth/backend/services/claims/session_claims.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"

namespace lumeth::claims {
namespace {

using KeySet = std::unordered_set<std::string>;

constexpr std::string_view kInsertClaim =
    "INSERT INTO claim (claim_id, vault_id, claim_kind, statement, reasoning, confidence, verification_state, scope, "
    "source_type, source_id, asserted_at, owner_user_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, "
    "'unverified', 'workspace', 'session', ?, ?, ?, ?, ?)";

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

db::DbResult<KeySet> stored_keys(db::Connection& conn, std::string_view sql, const std::string& a,
                                 const std::string& b) {
    auto stmt = TRY(conn.prepare(sql));
    stmt.bind_all(a, b);
    KeySet keys;
    while (TRY(stmt.step())) {
        std::string key = normalize_claim_key(stmt.text(0));
        if (!key.empty()) keys.insert(std::move(key));
    }
    return keys;
}

struct ClaimsAnswer {
    std::vector<LlmClaim> claims;
};
LUMETH_RECORD(ClaimsAnswer, claims)

}  // namespace

std::string normalize_claim_key(std::string_view statement) {
    std::string out;
    bool pending_space = false;
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(statement.size());
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(statement.data()), i, length, c);
        if (c >= 0 && u_isalnum(c)) {
            if (pending_space && !out.empty()) out += ' ';
            pending_space = false;
            if (c >= 'A' && c <= 'Z')
                out += static_cast<char>(c - 'A' + 'a');
            else
                out.append(statement.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        } else {
            pending_space = true;
        }
    }
    return out;
}

std::string normalize_confidence(std::string_view confidence) {
    const std::string word = ascii_lower(trim_white_space(confidence));
    if (word == "high" || word == "low") return word;
    return "medium";
}

std::string normalize_claim_kind(std::string_view kind) {
    static constexpr std::array<std::string_view, 7> kKinds = {"fact",       "belief",     "principle", "preference",
                                                                "constraint", "hypothesis", "decision"};
    const std::string word = ascii_lower(trim_white_space(kind));
    for (auto k : kKinds)
        if (word == k) return word;
    return "belief";
}

Result<std::vector<LlmClaim>, std::string> parse_claims_response(std::string_view text) {
    auto doc = parse_json_document(text);
    if (!doc) return std::unexpected(std::move(doc).error());
    auto answer = decode_json<ClaimsAnswer>(*doc);
    if (!answer) return std::unexpected(std::move(answer).error());
    return std::move(answer->claims);
}

Result<std::size_t, std::string> store_session_claims(db::Pool& pool, const VaultId& vault_id,
                                                      const SessionId& session_id, const UserId& user_id,
                                                      const std::vector<LlmClaim>& claims) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected("Failed to begin transaction: " + conn.error().message);
    auto tx = (*conn)->begin_immediate();
    if (!tx) return std::unexpected("Failed to begin transaction: " + tx.error().message);
    auto keys = stored_keys(**conn,
                            "SELECT statement FROM claim WHERE vault_id = ? AND source_type = 'session' AND "
                            "source_id = ? AND deleted_at IS NULL",
                            vault_id.str(), session_id.str());
    if (!keys) return std::unexpected("Failed to read claims: " + keys.error().message);
    std::size_t stored = 0;
    for (const auto& claim : claims) {
        const std::string statement(trim_white_space(claim.statement));
        if (statement.empty() || statement.size() > kMaxStatementBytes) continue;
        std::string key = normalize_claim_key(statement);
        if (key.empty() || keys->contains(key)) continue;
        const std::string claim_id = new_uuid_v4();
        const std::string now = now_rfc3339();
        auto inserted = (*conn)->execute(kInsertClaim, claim_id, vault_id.str(), normalize_claim_kind(claim.claim_kind),
                                         statement, std::string(trim_white_space(claim.reasoning)),
                                         normalize_confidence(claim.confidence), session_id.str(), now, user_id.str(),
                                         now, now);
        if (!inserted) return std::unexpected("Failed to insert claim: " + inserted.error().message);
        auto evidence = (*conn)->execute(
            "INSERT INTO claim_evidence (evidence_id, claim_id, source_type, source_id, snippet_text, ordinal, "
            "created_at) VALUES (?, ?, 'session', ?, ?, 0, ?)",
            new_uuid_v4(), claim_id, session_id.str(), std::string(trim_white_space(claim.evidence_snippet)), now);
        if (!evidence) return std::unexpected("Failed to insert claim evidence: " + evidence.error().message);
        keys->insert(std::move(key));
        ++stored;
    }
    if (auto done = tx->commit(); !done) return std::unexpected("Failed to commit transaction: " + done.error().message);
    return stored;
}

std::vector<TripletClaimItem> triplet_section_items(const Json& payload, std::string_view member) {
    std::vector<TripletClaimItem> out;
    if (!payload.is_object()) return out;
    auto it = payload.find(std::string(member));
    if (it == payload.end() || !it->is_array()) return out;
    for (const auto& element : *it) {
        if (!element.is_object()) continue;
        auto text = element.find("text");
        if (text == element.end() || !text->is_string()) continue;
        const std::string trimmed(trim_white_space(text->get<std::string>()));
        if (trimmed.empty()) continue;
        auto confidence = element.find("confidence");
        out.push_back({trimmed, confidence != element.end() && confidence->is_string()
                                    ? confidence->get<std::string>()
                                    : std::string("medium")});
    }
    return out;
}

Result<std::size_t, std::string> promote_triplet_claims(db::Pool& pool, const VaultId& vault_id,
                                                        const SessionId& session_id, const UserId& user_id,
                                                        const TripletClaims& items) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected("Failed to begin transaction: " + conn.error().message);
    auto tx = (*conn)->begin_immediate();
    if (!tx) return std::unexpected("Failed to begin transaction: " + tx.error().message);
    auto keys = stored_keys(**conn,
                            "SELECT statement FROM claim WHERE vault_id = ? AND owner_user_id = ? AND deleted_at IS NULL",
                            vault_id.str(), user_id.str());
    if (!keys) return std::unexpected("Failed to read claims: " + keys.error().message);
    const std::string now = now_rfc3339();
    std::size_t stored = 0;
    struct Section {
        const std::vector<TripletClaimItem>& items;
        const char* kind;
        const char* reasoning;
    };
    const Section sections[] = {
        {items.assumptions, "hypothesis", "Promoted from session insight triplet assumption"},
        {items.tensions, "belief", "Promoted from session insight triplet tension"},
        {items.next_steps, "hypothesis", "Promoted from session insight triplet next_step"},
    };
    for (const auto& section : sections) {
        for (const auto& item : section.items) {
            std::string key = normalize_claim_key(item.text);
            if (key.empty() || keys->contains(key)) continue;
            auto inserted = (*conn)->execute(kInsertClaim, new_uuid_v4(), vault_id.str(), std::string(section.kind),
                                             item.text, std::string(section.reasoning),
                                             normalize_confidence(item.confidence), session_id.str(), now,
                                             user_id.str(), now, now);
            if (!inserted) return std::unexpected("Failed to insert promoted claim: " + inserted.error().message);
            keys->insert(std::move(key));
            ++stored;
        }
    }
    if (auto done = tx->commit(); !done) return std::unexpected("Failed to commit transaction: " + done.error().message);
    return stored;
}

}  // namespace lumeth::claims
