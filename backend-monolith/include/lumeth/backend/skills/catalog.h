// The built-in skills: eight ready-made LLM tasks compiled into the program, each a fixed
// system prompt, trigger phrases for detection, the kind of work it is routed as and the
// permissions it needs. Nothing adds, edits or disables a skill; the catalogue is built
// once when the router is built and only read afterwards, so it needs no lock.
// Detection names the first skill (in catalogue order) one of whose phrases occurs in a
// message. Pure functions; thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumeth/base/json.h"
#include "lumeth/providers/routing/router.h"

namespace lumeth::skills {

enum class SkillPermission {
    ReadNotes,
    ReadSources,
    ReadSessions,
    ReadEntities,
    ReadKnowledge,
    WriteNotes,
    WriteSessions,
    ExternalApi,
};

// "read_notes", "read_sources", ... "external_api".
std::string_view permission_name(SkillPermission permission);

struct Skill {
    std::string skill_id;
    std::string name;
    std::string description;
    std::vector<std::string> trigger_patterns;  // as written; lowered only when matched
    std::string system_prompt;
    std::string task_type;  // "chat", "summarization", "translation" or "extraction"
    std::vector<SkillPermission> required_permissions;
    bool is_enabled = true;
};

// The public view of a skill: never its prompt, task type or permissions.
struct SkillInfo {
    std::string skill_id;
    std::string name;
    std::string description;
    std::vector<std::string> trigger_patterns;
    bool is_enabled = true;
};
LUMETH_RECORD(SkillInfo, skill_id, name, description, trigger_patterns, is_enabled)

SkillInfo skill_info(const Skill& skill);

// The eight built-in skills in catalogue order (the listing's order and detection's).
std::vector<Skill> builtin_skill_catalog();

// What the skill routes share: the catalogue and the one router of every execution.
// Read-only after construction.
struct SkillsState {
    std::vector<Skill> catalog;
    llm::LlmRouter router;

    // The first skill whose id equals `skill_id` byte for byte.
    const Skill* find(std::string_view skill_id) const;
    // The first enabled skill with a trigger phrase that occurs in `message`, both
    // lowered with the root locale's full mapping; plain substring search.
    const Skill* detect(std::string_view message) const;
};
using SkillsHandle = std::shared_ptr<const SkillsState>;

}  // namespace lumeth::skills
