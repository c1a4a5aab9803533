/*
 * Settles the type of an entity from three signals: the type a model proposed, words and phrases
 * found in the name and the surrounding text, and the part the name plays in relations.
 * relation_role_hints condenses a list of relations into a map from lower-cased name to role, and
 * choose_entity_type takes that map as its last and strongest input. Between them,
 * infer_type_from_name gives a guess from the name alone, which decides only where the model's
 * type is vague or doubtful.
 */
#include "lumeth/backend/kg/type_choice.h"

#include <optional>
#include <span>
#include <utility>

#include "lumeth/backend/kg/entity_types.h"
#include "lumeth/backend/services/retrieval/text.h"
#include "lumeth/base/unicode.h"

namespace lumeth::kg {
namespace {

constexpr std::string_view kOrganizationWords[] = {
    "inc",        "corp",     "llc",        "ltd",         "company",     "group",       "foundation",
    "institute",  "university", "college",  "school",      "bank",        "association", "organization",
    "department", "ministry", "agency",     "committee",   "council",     "commission",  "board",
    "team",       "club",     "capital",    "ventures",    "partners",    "holdings",    "pbc",
    "laboratories", "labs",   "technologies", "systems",   "networks",    "semiconductor", "research",
    "materials",  "academy",  "museum",     "gallery",     "conservatory", "society",    "league",
    "guild",      "studio",   "workshop",   "ensemble",    "orchestra",   "collective",  "movement",
    "alliance",   "consortium",
};
constexpr std::string_view kPlaceWords[] = {
    "city",   "town",  "village", "country", "state",    "province", "region", "county", "district",
    "street", "avenue", "road",   "boulevard", "park",   "river",    "lake",   "mountain", "ocean",
    "sea",    "island", "building", "tower", "center",   "centre",   "station",
};
constexpr std::string_view kEventWords[] = {
    "conference", "summit",  "meeting",      "festival", "war",       "battle",     "revolution",
    "election",   "championship", "olympics", "world cup", "tournament", "ceremony", "anniversary",
};
// Each phrase is appended to the lower-cased name, so its leading space ties it to the end of the
// name and its trailing space ends the word: "acme" is found in "when acme acquired beta".
constexpr std::string_view kOrganizationPhrases[] = {
    " invested in ", " acquired ", " was acquired by ", " competes with ", " partnered with ", " operates ",
    " funded ",      " financed ", " backed ",          " launched ",      " merged with ",    " advised ",
    " underwrote ",  " supplies ", " raised ",          " ipo'd ",         " went public ",
};

// An end without a role yields no hint: "founded" says that its target is an organization but
// leaves the founder open.
struct RoleRow {
    std::string_view relation_type;
    std::optional<NameRole> from;
    std::optional<NameRole> to;
};
constexpr auto kOrg = NameRole::Organization;
constexpr auto kPerson = NameRole::Person;
const RoleRow kRoleRows[] = {
    {"founded", std::nullopt, kOrg},   {"acquired", kOrg, kOrg},          {"invested_in", kOrg, kOrg},
    {"merged_with", kOrg, kOrg},       {"competes_with", kOrg, kOrg},     {"partnered_with", kOrg, kOrg},
    {"underwrote_ipo", kOrg, kOrg},    {"member_of", kPerson, kOrg},      {"studied_at", kPerson, kOrg},
    {"mentored", kPerson, kPerson},    {"befriended", kPerson, kPerson},  {"studied_under", kPerson, kPerson},
    {"collaborated_with", kPerson, kPerson},
};

// Matches anywhere in the text, not only at word boundaries, and compares case exactly, so callers
// pass lower-cased text and the lists stay in lower case.
bool holds_any(std::string_view text, std::span<const std::string_view> words) {
    for (auto w : words)
        if (text.find(w) != std::string_view::npos) return true;
    return false;
}

// Organization wins over Person whatever the order of the relations: a name first seen in
// "mentored" and later in "acquired" ends as Organization, and a later Person role does not change
// it back. Blank names are dropped.
void give_role(RelationRoleHints& hints, std::string_view name, std::optional<NameRole> role) {
    if (!role) return;
    std::string key = to_lower_root(trim_white_space(name));
    if (key.empty()) return;
    auto [it, inserted] = hints.emplace(std::move(key), *role);
    if (!inserted && *role == NameRole::Organization) it->second = NameRole::Organization;
}

}  // namespace

// Relation types are trimmed and lower-cased before the lookup, so " Founded " finds its row.
// Types without a row add nothing.
RelationRoleHints relation_role_hints(const std::vector<KgRelationCandidate>& relations) {
    RelationRoleHints hints;
    for (const auto& relation : relations) {
        const std::string type = to_lower_root(trim_white_space(relation.relation_type));
        for (const auto& row : kRoleRows) {
            if (row.relation_type != type) continue;
            give_role(hints, relation.from, row.from);
            give_role(hints, relation.to, row.to);
        }
    }
    return hints;
}

// The order of the lists decides ties: "city university" is an organization because that list is
// tried before the places. The person test gets the name in its original case and applies to two
// to four words only.
std::string_view infer_type_from_name(std::string_view name, std::string_view lower_name) {
    if (holds_any(lower_name, kOrganizationWords)) return "organization";
    if (holds_any(lower_name, kPlaceWords)) return "place";
    if (holds_any(lower_name, kEventWords)) return "event";
    const std::size_t words = retrieval::split_white_space(name).size();
    if (words >= 2 && words <= 4 && looks_like_person_name(name)) return "person";
    return "concept";
}

std::string_view choose_entity_type(std::string_view model_type, std::string_view name, std::string_view lower_text,
                                    const RelationRoleHints& hints) {
    const std::string n = to_lower_root(name);
    const std::string_view normalized = normalize_entity_type(model_type);
    std::string_view guess = infer_type_from_name(name, n);
    // The text can only turn a person or concept guess into an organization; a place or event
    // guess stands. An empty name is kept out because the needle would then be the bare phrase and
    // match any sentence that has it.
    if ((guess == "person" || guess == "concept") && !n.empty()) {
        for (auto phrase : kOrganizationPhrases) {
            const std::string needle = n + std::string(phrase);
            if (lower_text.find(needle) != std::string_view::npos) {
                guess = "organization";
                break;
            }
        }
    }

    std::string_view type;
    if (normalized == "other") {
        type = guess;
    } else if (normalized == "person") {
        // The model's "person" is overruled only when the guess is an organization and the name
        // does not look like a person's.
        type = guess == "organization" && !looks_like_person_name(name) ? "organization" : "person";
    } else if (normalized == "concept") {
        type = (guess == "place" || guess == "event" || guess == "person" || guess == "organization") ? guess
                                                                                                      : "concept";
    } else {
        // A specific type from the model beats the guess, though a relation hint below may still
        // replace it.
        type = normalized;
    }

    // Hints come last and can replace even a specific type: a "place" with an Organization hint
    // becomes an organization. Only a person whose name looks like one resists. A Person hint is
    // weaker, as it needs such a name and leaves an organization alone.
    if (auto hint = hints.find(n); hint != hints.end()) {
        if (hint->second == NameRole::Organization) {
            if (!(type == "person" && looks_like_person_name(name))) type = "organization";
        } else if (type != "organization" && looks_like_person_name(name)) {
            type = "person";
        }
    }
    return type;
}

}  // namespace lumeth::kg
