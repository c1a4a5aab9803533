#include "lumeth/backend/services/relations/extraction.h"

#include <algorithm>
#include <limits>

#include "lumeth/backend/services/anchors.h"
#include "lumeth/backend/services/relations/write.h"
#include "lumeth/base/unicode.h"

namespace lumeth::relations {
namespace {

bool is_foreign_key_failure(const db::DbError& error) {
    return error.message.find("FOREIGN KEY constraint failed") != std::string::npos ||
           error.message.find("(code: 787)") != std::string::npos || error.extended_code == 787;
}

std::string name_key(const std::map<std::string, std::string>& names, const std::string& id) {
    auto it = names.find(id);
    if (it == names.end()) return {};
    return to_lower_root(trim_white_space(it->second));
}

// The anchor of the quote: an anchor of the document with exactly this quote, else a new
// one at the quote's first place in `text`; none when the quote is in neither.
Result<std::optional<std::string>, GraphWriteError> evidence_anchor(db::Connection& conn,
                                                                    const ExtractionTarget& target,
                                                                    std::string_view text, const std::string& quote) {
    if (auto found = TRY(anchors::anchor_with_quote(conn, target.doc_id, quote))) return found;
    const std::size_t start = text.find(quote);
    if (start == std::string_view::npos) return std::optional<std::string>{};
    const std::size_t end = std::min(text.size(), start + quote.size());
    // Offsets are stored as 32-bit numbers.
    if (end > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return std::optional<std::string>{};
    anchors::CreateAnchorRequest request;
    request.doc_id = target.doc_id;
    request.doc_version_id = target.doc_version_id;
    request.start_offset = static_cast<std::int32_t>(start);
    request.end_offset = static_cast<std::int32_t>(end);
    request.quote = quote;
    auto anchor = anchors::create_anchor(conn, target.vault_id, request);
    if (!anchor) return std::unexpected(GraphWriteError(std::move(anchor).error()));
    return std::optional<std::string>(std::move(anchor->anchor_id));
}

}  // namespace

Result<std::size_t, GraphWriteError> write_extracted_relations(db::Connection& conn, const ExtractionTarget& target,
                                                               std::string_view text,
                                                               const std::map<std::string, std::string>& entity_names,
                                                               const std::vector<ResolvedRelation>& relations) {
    std::size_t created = 0;
    const std::string& vault = target.vault_id.str();
    for (const auto& relation : relations) {
        const std::string from_name = name_key(entity_names, relation.from_id);
        if (!from_name.empty() && from_name == name_key(entity_names, relation.to_id)) continue;
        const std::string quote(trim_white_space(relation.evidence_quote));
        if (quote.empty()) continue;
        const auto anchor_id = TRY(evidence_anchor(conn, target, text, quote));
        if (!anchor_id) continue;
        (void)conn.execute("INSERT OR IGNORE INTO kg_anchor (anchor_id, doc_id, rule_pack_version) VALUES (?, ?, ?)",
                           *anchor_id, target.doc_id, target.rule_pack_version);

        // The relation by its ends and type, whatever its status; else a new inferred one.
        std::optional<std::string> relation_id = TRY(conn.query_text(
            "SELECT relation_id FROM relation WHERE vault_id = ? AND entity_id_from = ? AND entity_id_to = ? AND "
            "relation_type = ?",
            vault, relation.from_id, relation.to_id, relation.relation_type));
        if (!relation_id) {
            auto made = create_relation(conn, target.vault_id, relation.from_id, relation.relation_type,
                                        relation.to_id, relation.confidence);
            if (!made) return std::unexpected(GraphWriteError(std::move(made).error()));
            relation_id = std::move(*made);
            ++created;
        }

        // From the document's anchors (CROSS JOIN keeps that order) to the evidence index: a
        // relation found in many documents has evidence from each, which the planner's own
        // order walked (4 ms a lookup at 5,000 documents, inside the write transaction).
        const bool supported = TRY(conn.exists(
            "SELECT 1 FROM anchor a CROSS JOIN relation_evidence re ON re.anchor_id = a.anchor_id WHERE "
            "re.relation_id = ? AND a.doc_id = ? AND a.quote = ? LIMIT 1",
            *relation_id, target.doc_id, quote));
        if (supported) continue;
        auto inserted = conn.execute(
            "INSERT OR IGNORE INTO relation_evidence (relation_evidence_id, relation_id, anchor_id) VALUES (?, ?, ?)",
            new_uuid_v4(), *relation_id, *anchor_id);
        if (!inserted && !is_foreign_key_failure(inserted.error()))
            return std::unexpected(GraphWriteError(inserted.error()));
    }
    return created;
}

}  // namespace lumeth::relations
