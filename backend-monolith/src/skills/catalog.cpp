/*
 * Supplies the built-in skills and looks them up, either by exact id or by phrases found in a
 * user's message. A skill couples a system prompt and a task type with the permissions it needs,
 * and execute_skill later turns those into an LLM request. Both lookups walk the state's catalog
 * from the front and hand out pointers into it, so the order of entries decides ties and a result
 * lasts no longer than the catalog element it points to.
 */
#include "lumeth/backend/skills/catalog.h"

#include "lumeth/base/unicode.h"

namespace lumeth::skills {

// These texts reach the caller in execute_skill's "requires permissions not granted" error, so
// changing one changes that message.
std::string_view permission_name(SkillPermission permission) {
    switch (permission) {
        case SkillPermission::ReadNotes: return "read_notes";
        case SkillPermission::ReadSources: return "read_sources";
        case SkillPermission::ReadSessions: return "read_sessions";
        case SkillPermission::ReadEntities: return "read_entities";
        case SkillPermission::ReadKnowledge: return "read_knowledge";
        case SkillPermission::WriteNotes: return "write_notes";
        case SkillPermission::WriteSessions: return "write_sessions";
        case SkillPermission::ExternalApi: return "external_api";
    }
    // Reached only by a value that has no case above; a newly added permission reads as "unknown"
    // until it gets its own case.
    return "unknown";
}

// Copies a subset of the skill by position, so the order here must match the field order of
// SkillInfo. The system prompt, task type and required permissions are left out.
SkillInfo skill_info(const Skill& skill) {
    return {skill.skill_id, skill.name, skill.description, skill.trigger_patterns, skill.is_enabled};
}

std::vector<Skill> builtin_skill_catalog() {
    using P = SkillPermission;
    // Entries are filled by position: id, name, description, trigger patterns, system prompt, task
    // type, required permissions, enabled flag. The task type must be a text that skill_task
    // knows, since any other one, "chat" included, runs as a chat task. Order matters too, because
    // detect returns the first match: "compare these and summarize" gives summarizer, which stands
    // before compare.
    return {
        {"decision-helper", "Decision Helper", "Help structure and analyze decisions",
         {"help me decide", "decision about", "should I"},
         "You are a decision coach helping the user think through decisions.\n"
         "Guide them through:\n"
         "1. Clarifying the decision to be made\n"
         "2. Identifying key factors and constraints\n"
         "3. Exploring alternatives\n"
         "4. Evaluating trade-offs\n"
         "5. Surfacing assumptions to test\n"
         "\n"
         "Ask thoughtful coaching questions rather than providing direct answers.",
         "chat", {P::ReadNotes}, true},
        {"summarizer", "Summarizer", "Summarize notes or sessions", {"summarize", "give me the gist", "tl;dr"},
         "You are a summarization expert. When asked to summarize content:\n"
         "1. Extract the key points and main ideas\n"
         "2. Preserve important details and context\n"
         "3. Use clear, concise language\n"
         "4. Organize the summary logically\n"
         "5. Note any action items or decisions mentioned\n"
         "\n"
         "Aim for clarity and brevity while maintaining accuracy.",
         "summarization", {P::ReadNotes, P::ReadSessions}, true},
        {"brainstorm", "Brainstorm", "Generate ideas and explore possibilities",
         {"brainstorm", "ideas for", "what are some ways"},
         "You are a creative brainstorming partner. Help the user generate ideas by:\n"
         "1. Building on their initial thoughts\n"
         "2. Suggesting unexpected angles\n"
         "3. Combining concepts in new ways\n"
         "4. Asking \"what if\" questions\n"
         "5. Encouraging wild ideas before narrowing down\n"
         "\n"
         "Be enthusiastic and non-judgmental to encourage creative flow.",
         "chat", {}, true},
        {"action-extractor", "Action Extractor", "Extract action items from text",
         {"extract actions", "what are the action items", "find todos"},
         "You extract and organize action items from text. For each action item:\n"
         "1. Clearly state what needs to be done\n"
         "2. Identify who is responsible (if mentioned)\n"
         "3. Note any deadlines or timeframes\n"
         "4. Flag dependencies or blockers\n"
         "\n"
         "Present actions in a clear, checklist-ready format.",
         "chat", {P::ReadNotes}, true},
        {"compare", "Compare", "Compare two or more items, concepts, or options",
         {"compare", "versus", "difference between"},
         "You are an analytical comparison assistant. Compare the items clearly, highlighting similarities, "
         "differences, and trade-offs. Use a structured format with clear categories.",
         "chat", {P::ReadKnowledge}, true},
        {"fact-check", "Fact Check", "Verify claims against your saved content", {"fact check", "verify", "is it true"},
         "You are a fact-checking assistant. Analyze claims against available evidence from the user's saved "
         "content. Rate confidence (high/medium/low) and cite sources. If evidence is insufficient, say so "
         "explicitly.",
         "chat", {P::ReadKnowledge}, true},
        {"translate", "Translate", "Translate text between languages", {"translate", "in korean", "in english"},
         "You are a professional translator. Translate the given text accurately, preserving meaning, tone, and "
         "nuance. If the target language is not specified, translate to English.",
         "translation", {}, true},
        {"extract-entities", "Extract Entities", "Extract key entities, people, concepts from text",
         {"extract entities", "find entities", "key concepts"},
         "You are an entity extraction assistant. Identify and extract key entities (people, organizations, "
         "concepts, locations, dates, etc.) from the given text. Categorize each entity by type.",
         "extraction", {P::ReadKnowledge}, true},
    };
}

// The match is exact and case-sensitive, and disabled skills are returned as well; execute_skill
// checks is_enabled itself so that it can tell a disabled skill from an unknown one. Gives null
// when no id matches.
const Skill* SkillsState::find(std::string_view skill_id) const {
    for (const auto& skill : catalog)
        if (skill.skill_id == skill_id) return &skill;
    return nullptr;
}

const Skill* SkillsState::detect(std::string_view message) const {
    // Message and patterns go through the same lowering, which lets a pattern with a capital such
    // as "should I" match "Should i go?".
    const std::string lowered = to_lower_root(message);
    for (const auto& skill : catalog) {
        // Unlike find, this passes over disabled skills, so a later enabled skill can still match
        // the message.
        if (!skill.is_enabled || skill.trigger_patterns.empty()) continue;
        for (const auto& pattern : skill.trigger_patterns)
            if (lowered.find(to_lower_root(pattern)) != std::string::npos) return &skill;
    }
    // Null means that no enabled skill has a pattern in the message; callers must test for it.
    return nullptr;
}

}  // namespace lumeth::skills
