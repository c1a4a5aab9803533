/*
 * Builds a placeholder summary for an entity id and reads a row's confidence by column name.
 */
#include "lumeth/backend/services/relations/records.h"

namespace lumeth::relations {

EntitySummary unknown_entity_summary(const std::string& entity_id) {
    return EntitySummary{entity_id, "Unknown", EntityType::Other};
}

// A row without the column and a NULL value both give nullopt.
std::optional<float> get_confidence_column(const db::Stmt& row) {
    for (int column = 0; column < row.column_count(); ++column) {
        if (row.column_name(column) != "confidence") continue;
        if (row.is_null(column)) return std::nullopt;
        return static_cast<float>(row.real(column));
    }
    return std::nullopt;
}

}  // namespace lumeth::relations
