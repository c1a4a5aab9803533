// The insight triplet of a think session (assumptions, tensions and next steps with their
// evidence, pain signals, a principle candidate, the evidence policy and strength) as it
// is stored in `session_insight_triplet.json_payload` and answered in responses, the
// origin reference and the provenance record of generated artifacts, and the reads of the
// stored row. The `session_insight_triplet` table is written only in this folder.
// Plain values and stateless functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumeth/backend/services/retrieval/cards.h"
#include "lumeth/base/app_error.h"
#include "lumeth/base/ids.h"
#include "lumeth/base/json.h"
#include "lumeth/base/sqlite.h"

namespace lumeth::session_insights {

using retrieval::EvidenceRef;

// A member that reads as an empty value when it is absent but refuses null, and is always
// written.
template <typename T>
struct Defaulted : T {
    using T::T;
    Defaulted() = default;
    Defaulted(const T& value) : T(value) {}
    Defaulted(T&& value) : T(std::move(value)) {}
};

}  // namespace lumeth::session_insights

namespace lumeth {
namespace json_detail {
template <typename T>
inline constexpr bool is_optional_v<session_insights::Defaulted<T>> = true;
}  // namespace json_detail

template <typename T>
struct JsonCodec<session_insights::Defaulted<T>> {
    static Result<session_insights::Defaulted<T>, std::string> decode(const Json& j, const DecodeContext& ctx) {
        auto v = JsonCodec<T>::decode(j, ctx);
        if (!v) return std::unexpected(std::move(v).error());
        return session_insights::Defaulted<T>(std::move(*v));
    }
    static Json encode(const session_insights::Defaulted<T>& v) { return JsonCodec<T>::encode(v); }
};
}  // namespace lumeth

namespace lumeth::session_insights {

// Where an item came from: a kind ("message", "selection", "manual", ...) and its id.
struct OriginRef {
    std::string type;
    std::string id;
};
LUMETH_RECORD(OriginRef, type, id)

// One assumption, tension or next step.
struct SessionTripletItem {
    std::string id;
    std::string kind;  // "assumption", "tension" or "next_step"
    std::string text;
    std::string confidence;
    std::vector<EvidenceRef> evidence_links;
};
LUMETH_RECORD(SessionTripletItem, id, kind, text, confidence, evidence_links)

// A point where the user is stuck.
struct PainSignal {
    std::string id;
    std::string text;
    OriginRef origin_ref;
    Defaulted<std::vector<EvidenceRef>> evidence_refs;
    std::string created_at;
    std::string updated_at;
};
LUMETH_RECORD(PainSignal, id, text, origin_ref, evidence_refs, created_at, updated_at)

// A rule of thumb the user might adopt.
struct PrincipleCandidate {
    std::string text;
    Defaulted<std::vector<std::string>> when_applies;
    Defaulted<std::vector<EvidenceRef>> evidence_refs;
    Defaulted<std::string> status;
};
LUMETH_RECORD(PrincipleCandidate, text, when_applies, evidence_refs, status)

// The triplet. Written compact with all ten members in this order (absent optional values
// as null); read from an object (unknown members skipped, a member given twice refused) or
// from an array whose first six values are present.
struct SessionTriplet {
    std::string generated_at;
    std::vector<SessionTripletItem> assumptions;
    std::vector<SessionTripletItem> tensions;
    std::vector<SessionTripletItem> next_steps;
    std::optional<std::string> model_info;
    std::string evidence_policy;
    std::optional<std::string> output_evidence_strength;
    std::optional<std::vector<std::string>> output_evidence_notes;
    Defaulted<std::vector<PainSignal>> pain_signals;
    std::optional<PrincipleCandidate> principle_candidate;
};
LUMETH_RECORD(SessionTriplet, generated_at, assumptions, tensions, next_steps, model_info, evidence_policy,
              output_evidence_strength, output_evidence_notes, pain_signals, principle_candidate)

// Reads a stored payload: one JSON value and nothing after it but white space. The error
// names the first problem met.
Result<SessionTriplet, std::string> parse_session_triplet(std::string_view text);
// The stored form: compact JSON, canonical (every member, in order).
std::string serialize_session_triplet(const SessionTriplet& triplet);

// Which provider and model made a generated artifact; model_id is left out when unknown.
struct Provenance {
    std::string provider_name;
    Omittable<std::string> model_id;
};
LUMETH_RECORD(Provenance, provider_name, model_id)

// The stored row of a session's triplet as the session loader reads it.
struct StoredTriplet {
    std::string json_payload;
    std::optional<std::string> model_id;
    std::optional<std::string> provider_name;
};
LUMETH_RECORD(StoredTriplet, json_payload, model_id, provider_name)

// The triplet row of the session, none without one. Does not look at the session's vault:
// the caller has checked the session.
db::DbResult<std::optional<StoredTriplet>> find_stored_triplet(db::Connection& conn, const SessionId& session_id);
// The triplet payload of a live session of the vault; none when there is no row, or the
// session is unknown, deleted or in another vault. Internal "Failed to fetch insights: {}".
Result<std::optional<std::string>, AppError> find_vault_triplet_payload(db::Connection& conn, const VaultId& vault_id,
                                                                        const SessionId& session_id);

// The response form of a triplet: the stored form's members, order and nulls.
Json serialize_session_triplet_to_body(const SessionTriplet& triplet);
// Writes the member `name` of a response object holding the provenance ("provider_name",
// then "model_id" when known). Callers without a provenance leave the member out.
void serialize_model_info_entry(Json& body, std::string_view name, const Provenance& provenance);

// The evidence policy every generated triplet is made under.
inline constexpr std::string_view kEvidencePolicy = "evidence_first_v1";

// Stores a newly generated triplet as the session's row: inserted, or on a second run the
// payload and generation columns replaced (saved_note_id stays), updated_at = generated_at.
db::DbResult<void> upsert_triplet(db::Connection& conn, const SessionId& session_id, const std::string& json_payload,
                                  const std::string& generated_at, const std::optional<std::string>& model_id,
                                  const std::string& provider_name);

// The row of a live session of the vault with what saving it needs of the session.
struct TripletForSave {
    std::string json_payload;
    std::optional<std::string> saved_note_id;
    std::string topic;
    std::string language_code;
};
LUMETH_RECORD(TripletForSave, json_payload, saved_note_id, topic, language_code)
db::DbResult<std::optional<TripletForSave>> find_triplet_for_save(db::Connection& conn, const VaultId& vault_id,
                                                                  const SessionId& session_id);
// Records the document the triplet was saved into.
db::DbResult<void> set_saved_note_id(db::Connection& conn, const SessionId& session_id, const std::string& note_id,
                                     const std::string& now);
// Replaces the payload after an edit (updated_at = now; the generation columns stay).
db::DbResult<void> write_triplet_payload(db::Connection& conn, const SessionId& session_id,
                                         const std::string& json_payload, const std::string& now);

}  // namespace lumeth::session_insights
