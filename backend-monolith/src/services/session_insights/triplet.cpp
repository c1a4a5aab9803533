/*
 * Converts session triplets to and from JSON and reads and writes their rows in
 * session_insight_triplet, which holds one row per session. Generation results go in through
 * upsert_triplet, while later edits and the link to a saved note use narrower updates that leave
 * the other columns alone. Two of the lookups also check the vault and skip deleted documents; the
 * remaining queries go by session id alone, so their callers must have settled access beforehand.
 */
#include "lumeth/backend/services/session_insights/triplet.h"

#include "lumeth/base/rows.h"

namespace lumeth::session_insights {

// Malformed JSON and JSON of the wrong shape both come back as a string error, the first from the
// parser and the second from the decoder.
Result<SessionTriplet, std::string> parse_session_triplet(std::string_view text) {
    auto doc = parse_json_document(text);
    if (!doc) return std::unexpected(std::move(doc).error());
    return decode_json<SessionTriplet>(*doc);
}

std::string serialize_session_triplet(const SessionTriplet& triplet) { return dump_json(encode_json(triplet)); }

// Filters by session id only, without the vault and deletion checks of find_vault_triplet_payload.
// A missing row is an empty optional, not an error.
db::DbResult<std::optional<StoredTriplet>> find_stored_triplet(db::Connection& conn, const SessionId& session_id) {
    return db::query_row<StoredTriplet>(
        conn, "SELECT json_payload, model_id, provider_name FROM session_insight_triplet WHERE session_id = ?",
        session_id.str());
}

// The join to document makes the lookup depend on the vault: a triplet whose document sits in
// another vault or is deleted looks the same to the caller as one that does not exist.
Result<std::optional<std::string>, AppError> find_vault_triplet_payload(db::Connection& conn, const VaultId& vault_id,
                                                                        const SessionId& session_id) {
    auto stmt = conn.prepare(
        "SELECT sit.json_payload FROM session_insight_triplet sit JOIN document d ON sit.session_id = d.doc_id "
        "WHERE sit.session_id = ? AND d.vault_id = ? AND d.deleted_at IS NULL");
    if (!stmt) return lumeth::internal_error("Failed to fetch insights: ", stmt.error());
    stmt->bind_all(session_id.str(), vault_id.str());
    auto row = stmt->step();
    // Two levels are checked: a failed step is a database error, while a successful step without a
    // row means there is nothing to return.
    if (!row) return lumeth::internal_error("Failed to fetch insights: ", row.error());
    if (!*row) return std::optional<std::string>{};
    return std::optional<std::string>(stmt->text(0));
}

// Same encoding as serialize_session_triplet, but kept as a Json value so that callers can add
// entries to it before dumping.
Json serialize_session_triplet_to_body(const SessionTriplet& triplet) { return encode_json(triplet); }

// Stores the provenance under the given name, replacing an entry that already has that name.
void serialize_model_info_entry(Json& body, std::string_view name, const Provenance& provenance) {
    body[std::string(name)] = encode_json(provenance);
}

// Inserts the session's row or overwrites it when one exists, which requires session_id to be
// unique in the table. saved_note_id is not among the columns, so regenerating a triplet keeps an
// existing link to a saved note.
db::DbResult<void> upsert_triplet(db::Connection& conn, const SessionId& session_id, const std::string& json_payload,
                                  const std::string& generated_at, const std::optional<std::string>& model_id,
                                  const std::string& provider_name) {
    // generated_at is bound twice, the second time for updated_at, so both columns hold the same
    // time after a generation.
    auto r = conn.execute(
        "INSERT INTO session_insight_triplet (session_id, json_payload, generated_at, model_id, provider_name, "
        "evidence_policy, updated_at)\nVALUES (?, ?, ?, ?, ?, ?, ?)\nON CONFLICT(session_id) DO UPDATE SET\n"
        "json_payload = excluded.json_payload,\ngenerated_at = excluded.generated_at,\nmodel_id = excluded.model_id,\n"
        "provider_name = excluded.provider_name,\nevidence_policy = excluded.evidence_policy,\n"
        "updated_at = excluded.updated_at",
        session_id.str(), json_payload, generated_at, model_id, provider_name, kEvidencePolicy, generated_at);
    if (!r) return std::unexpected(std::move(r).error());
    return {};
}

// Inner joins mean that the triplet, its document and its think_session row must all exist; if one
// is absent, the result is empty. Topic and language come from the session, not from the payload.
db::DbResult<std::optional<TripletForSave>> find_triplet_for_save(db::Connection& conn, const VaultId& vault_id,
                                                                  const SessionId& session_id) {
    return db::query_row<TripletForSave>(
        conn,
        "SELECT sit.json_payload, sit.saved_note_id, ts.topic, ts.language_code FROM session_insight_triplet sit "
        "JOIN document d ON sit.session_id = d.doc_id JOIN think_session ts ON d.doc_id = ts.doc_id "
        "WHERE sit.session_id = ? AND d.vault_id = ? AND d.deleted_at IS NULL",
        session_id.str(), vault_id.str());
}

// An UPDATE that matches no row is not an error in SQL, so success here does not prove that the
// session has a triplet.
db::DbResult<void> set_saved_note_id(db::Connection& conn, const SessionId& session_id, const std::string& note_id,
                                     const std::string& now) {
    auto r = conn.execute("UPDATE session_insight_triplet SET saved_note_id = ?, updated_at = ? WHERE session_id = ?",
                          note_id, now, session_id.str());
    if (!r) return std::unexpected(std::move(r).error());
    return {};
}

// Replaces the payload and moves updated_at only. generated_at, model and provider keep describing
// the original generation, unlike in upsert_triplet.
db::DbResult<void> write_triplet_payload(db::Connection& conn, const SessionId& session_id,
                                         const std::string& json_payload, const std::string& now) {
    auto r = conn.execute("UPDATE session_insight_triplet SET json_payload = ?, updated_at = ? WHERE session_id = ?",
                          json_payload, now, session_id.str());
    if (!r) return std::unexpected(std::move(r).error());
    return {};
}

}  // namespace lumeth::session_insights
