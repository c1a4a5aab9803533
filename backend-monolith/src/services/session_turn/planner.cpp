/*
 * Chooses what the next question of a session should do (deepen the current theme, pivot to
 * another, surface a tension or synthesize) and words that choice as a prompt directive. plan_turn
 * weighs the user's message against the counters in the session brief and copies what it needs
 * into a TurnPlan without changing the brief. build_grounding_evidence then draws quotes and
 * excerpts for the plan's target, and format_turn_directive turns plan and evidence into text.
 * record_turn_in_brief writes the plan back into the brief; it must come after planning, because
 * the counters describe the turns before the current one.
 */
#include "lumeth/backend/services/session_turn/planner.h"

#include <algorithm>

#include "lumeth/base/unicode.h"
#include "lumeth/providers/lib/prompt_guard.h"

namespace lumeth::session_turn {
namespace {

using sessions::BriefTheme;
using sessions::SessionBrief;
using sessions::ThemeStatus;

// Caps quotes and document excerpts together in build_grounding_evidence.
constexpr std::size_t kMaxEvidenceLines = 3;
// Counts the lines starting with a dash that still hold text after cleaning; other lines of the
// evidence use up none of this allowance.
constexpr std::size_t kMaxDirectiveEvidenceLines = 4;
constexpr std::size_t kMaxAlternatives = 3;

// Starts with a newline so that it can be appended straight to whatever section comes before it.
constexpr std::string_view kChecklist =
    "\nBEFORE writing your question, internally answer:\n1. What NEW dimension does this question break that none of "
    "my previous questions have touched?\n2. Which specific phrase or claim from the reference / past-session blocks "
    "am I grounding in? (Quote it mentally.)\n3. Could this question have been asked at any point in the "
    "conversation? If yes, it is too generic — rewrite it to be specific to what JUST emerged.\n4. Am I just "
    "following the user's last sentence (말꼬리)? If yes, step back and choose either a deeper unexplored dimension "
    "or a different reference theme.";

std::string fmt(std::string_view pattern, const std::vector<std::string>& values) {
    return fill_template(pattern, values);
}
std::string num(std::size_t n) { return std::to_string(n); }

// Gives null both for an absent id and for an id that no theme has. The pointer leads into the
// vector and lasts only as long as the vector is left unchanged.
const BriefTheme* theme_by_id(const std::vector<BriefTheme>& themes, const std::optional<std::string>& id) {
    if (!id) return nullptr;
    auto it = std::find_if(themes.begin(), themes.end(), [&](const BriefTheme& t) { return t.id == *id; });
    return it == themes.end() ? nullptr : &*it;
}

bool has_open_tension(const SessionBrief& brief) {
    return std::any_of(brief.cross_tensions.begin(), brief.cross_tensions.end(),
                       [](const sessions::CrossTension& c) { return !c.addressed; });
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

// Angles are compared by their exact text, so a reworded angle counts as unused.
bool has_unused_angle(const BriefTheme& theme) {
    if (theme.probe_angles.empty()) return false;
    if (theme.used_angles.empty()) return true;
    return std::any_of(theme.probe_angles.begin(), theme.probe_angles.end(), [&](const std::string& a) {
        return std::find(theme.used_angles.begin(), theme.used_angles.end(), a) == theme.used_angles.end();
    });
}

// The first probe angle not used yet; all used: the first; none without any.
std::optional<std::string> theme_angle(const BriefTheme& theme) {
    for (const auto& a : theme.probe_angles)
        if (std::find(theme.used_angles.begin(), theme.used_angles.end(), a) == theme.used_angles.end()) return a;
    if (!theme.probe_angles.empty()) return theme.probe_angles.front();
    return std::nullopt;
}

// Sets only identity and angle. plan_turn copies the quotes, sources and counts later, looking the
// theme up by this id.
void set_target(TurnPlan& plan, const BriefTheme& theme) {
    plan.target_theme_id = theme.id;
    plan.target_label = theme.label;
    plan.angle = theme_angle(theme);
}

// A line of evidence as the directive shows it: what follows its "-", at most 600
// characters, quotes and brackets made harmless, white space collapsed.
std::string directive_evidence_line(std::string_view line) {
    // Dropping the first character needs a non-empty line, which evidence_section ensures by
    // testing for the dash. The cut comes before the cleaning, so collapsed white space can leave
    // fewer than 600 characters.
    std::string text(take_chars(line.substr(1), 600));
    std::string out;
    bool blank = false;
    for (char c : text) {
        // The directive opens with a bracketed heading and puts labels in double quotes; replacing
        // these characters keeps evidence from imitating either. A carriage return becomes a space
        // here so that the white space test below catches it.
        switch (c) {
            case '"': c = '\''; break;
            case '\r': c = ' '; break;
            case '[': c = '('; break;
            case ']': c = ')'; break;
            default: break;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f') {
            // A space is only remembered here and written when a further character follows. That
            // drops white space at both ends: "-  a [b]  c " becomes "a (b) c".
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

// Keeps only lines that begin with a dash, so the later lines of a quote that spans several are
// left out. An empty result also matters to format_turn_directive, which picks its closing
// requirement by it.
std::string evidence_section(const std::optional<std::string>& evidence) {
    if (!evidence) return {};
    std::vector<std::string> lines;
    std::size_t start = 0;
    const std::string& text = *evidence;
    // start equals the size when the text ends in a newline; substr is still valid there and gives
    // an empty line, after which the loop breaks.
    while (start <= text.size() && lines.size() < kMaxDirectiveEvidenceLines) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line =
            std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.front() == '-') {
            std::string cleaned = directive_evidence_line(line);
            if (!cleaned.empty()) lines.push_back("- " + cleaned);
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
    if (is_blank(joined)) return {};
    return "\nGrounding evidence:\n" + joined;
}

// The leading newline belongs to the section, so an empty list adds nothing to the directive, not
// even a blank line.
std::string alternatives_section(const TurnPlan& plan) {
    if (plan.alternatives.empty()) return {};
    std::string lines;
    for (std::size_t i = 0; i < plan.alternatives.size(); ++i) {
        const std::string label = llm::sanitize_prompt_line(plan.alternatives[i].label, 120);
        const std::string summary = llm::sanitize_prompt_line(plan.alternatives[i].summary, 160);
        if (i) lines += "\n";
        lines += summary.empty() ? "- " + label : "- " + label + ": " + summary;
    }
    return "\nUnexamined reference themes still available:\n" + lines;
}

std::string used_angles_section(const TurnPlan& plan) {
    if (plan.used_angles.empty()) return {};
    std::string joined;
    for (std::size_t i = 0; i < plan.used_angles.size(); ++i)
        joined += (i ? "; " : "") + llm::sanitize_prompt_line(plan.used_angles[i], 80);
    return "\nAlready-used angles on this theme (do NOT repeat): " + joined;
}

}  // namespace

// Scores how much an answer offers, from 0 to 5: one point each for a question mark, a digit and
// three or more sentence marks, and up to two for length. "We cut 3 steps. Why?" scores 2, for the
// question mark and the digit; it is under 80 characters and has two marks.
unsigned message_signal(std::string_view message) {
    if (message.empty()) return 0;
    unsigned signal = 0;
    // The second needle is the full-width question mark, U+FF1F.
    if (contains_any(message, {"?", "\xEF\xBC\x9F"})) ++signal;
    if (std::any_of(message.begin(), message.end(), [](char c) { return c >= '0' && c <= '9'; })) ++signal;
    const std::size_t chars = char_count(message);
    if (chars >= 200) signal += 2;
    else if (chars >= 80) signal += 1;
    std::size_t marks = 0;
    // Stepping by bytes counts each mark once: ASCII bytes do not occur inside a longer UTF-8
    // sequence, and the three-byte marks match only at their first byte. Every mark counts, so
    // "Hmm..." already has three.
    for (std::size_t i = 0; i < message.size(); ++i) {
        const char c = message[i];
        if (c == '.' || c == '!' || c == '?') ++marks;
        // U+3002, U+FF01, U+FF1F
        const std::string_view rest = message.substr(i);
        if (rest.starts_with("\xE3\x80\x82") || rest.starts_with("\xEF\xBC\x81") || rest.starts_with("\xEF\xBC\x9F"))
            ++marks;
    }
    if (marks >= 3) ++signal;
    return signal;
}

// Scores how strongly the session should leave its current thread, from 0 to 5. With four themes,
// three of them unexplored, two turns in a row on one theme and no open tension, the score is 3:
// one for the number unexplored, one for the streak and one for their share.
unsigned diversity_pressure(const SessionBrief& brief) {
    const auto unexplored = static_cast<std::size_t>(std::count_if(
        brief.themes.begin(), brief.themes.end(), [](const BriefTheme& t) { return t.status == ThemeStatus::Unexplored; }));
    unsigned pressure = 0;
    if (has_open_tension(brief) && brief.total_turns >= 4) ++pressure;
    if (unexplored >= 3) ++pressure;
    if (brief.consecutive_same_theme == 2) pressure += 1;
    else if (brief.consecutive_same_theme >= 3) pressure += 2;
    // Doubling the count avoids integer division; exactly half, such as two of four, does not
    // score.
    if (2 * unexplored > brief.themes.size()) ++pressure;
    return pressure;
}

// Any unexplored theme goes before a touched one, and within each group the order of the list
// decides. Touched themes need an unused angle, and deepened ones are not considered. Without an
// id to exclude, every theme can be a candidate.
const BriefTheme* find_pivot_theme(const std::vector<BriefTheme>& themes, const std::optional<std::string>& exclude) {
    const auto excluded = [&](const BriefTheme& t) { return exclude && t.id == *exclude; };
    for (const auto& t : themes)
        if (t.status == ThemeStatus::Unexplored && !excluded(t)) return &t;
    for (const auto& t : themes)
        if (t.status == ThemeStatus::Touched && !excluded(t) && has_unused_angle(t)) return &t;
    return nullptr;
}

// Works in three steps: pick a decision, find the target it needs, then copy the target's material
// into the plan. The second step can still change the decision, so the plan is final only on
// return.
TurnPlan plan_turn(const SessionBrief& brief, std::string_view message) {
    TurnPlan plan;
    const auto& themes = brief.themes;
    // all_of is true for an empty list, so a brief without themes also leads to Synthesize.
    const bool all_deepened = std::all_of(themes.begin(), themes.end(),
                                          [](const BriefTheme& t) { return t.status == ThemeStatus::Deepened; });
    if (all_deepened) {
        plan.decision = TurnDecision::Synthesize;
        plan.rationale = "All themes have been deepened — synthesize across them.";
    } else {
        const unsigned signal = message_signal(message);
        const unsigned pressure = diversity_pressure(brief);
        const std::size_t dwell = brief.consecutive_same_theme;
        const bool tension = has_open_tension(brief);
        const BriefTheme* active = nullptr;
        // The active theme is the one of the last turn. It stays null if that turn had no theme,
        // or if the theme has since been deepened or is no longer in the list.
        if (brief.last_turn_theme_id)
            for (const auto& t : themes)
                if (t.id == *brief.last_turn_theme_id && t.status != ThemeStatus::Deepened) {
                    active = &t;
                    break;
                }
        // Built ahead because two of the branches below use the same wording.
        const std::string deepen_by_angle =
            fmt("No fresh pivotable alternative (signal={}, pressure={}, dwell={}); deepening the current theme by an "
                "unused angle.",
                {num(signal), num(pressure), num(dwell)});
        if (!active) {
            // Without a thread to leave, a pressure of 3 is enough here; with an active theme the
            // same decision takes 4.
            if (tension && brief.total_turns >= 4 && pressure >= 3) {
                plan.decision = TurnDecision::SurfaceTension;
                plan.rationale =
                    "No active theme to deepen and an unaddressed cross-theme tension exists; surfacing tension to "
                    "push depth.";
            } else {
                plan.decision = TurnDecision::Pivot;
                plan.rationale = "No active theme to deepen — pivoting to an unexplored reference.";
            }
        } else {
            // alt also counts touched themes with an unused angle, while unexplored_others counts
            // unexplored ones only. So unexplored_others above zero implies alt, but not the
            // reverse.
            const bool alt = find_pivot_theme(themes, active->id) != nullptr;
            const auto unexplored_others = static_cast<std::size_t>(
                std::count_if(themes.begin(), themes.end(), [&](const BriefTheme& t) {
                    return t.status == ThemeStatus::Unexplored && t.id != active->id;
                }));
            // The first branch that fits wins, so the order is part of the rule: a strong tension
            // goes before a long stay on one theme, and both go before the quality of the user's
            // answer.
            if (tension && brief.total_turns >= 4 && pressure >= 4) {
                plan.decision = TurnDecision::SurfaceTension;
                plan.rationale = fmt("Diversity pressure is high (={}); surfacing an unaddressed cross-theme tension "
                                     "instead of staying in one thread.",
                                     {num(pressure)});
            } else if (dwell >= 3 && alt) {
                plan.decision = TurnDecision::Pivot;
                plan.rationale = fmt("Stayed on the same theme for {} consecutive turns — pivoting to break the "
                                     "single-thread interview pattern.",
                                     {num(dwell)});
            } else if (dwell >= 2 && unexplored_others >= 1) {
                // Reached with a dwell of exactly 2: an unexplored other theme implies alt, so a
                // dwell of 3 or more has been taken by the branch above.
                plan.decision = TurnDecision::Pivot;
                plan.rationale = fmt("Already deepened the same theme for {} turns and {} unexplored reference "
                                     "theme(s) remain — pivoting instead of risking 말꼬리 (tail-catching) interview.",
                                     {num(dwell), num(unexplored_others)});
            } else if (pressure >= 3 && alt) {
                // If dwell is 2 here, the alternative is a touched theme, since an unexplored one
                // would have been taken above.
                plan.decision = TurnDecision::Pivot;
                plan.rationale = fmt("Diversity pressure is {}; pivoting to a different reference theme before the "
                                     "conversation collapses to one angle.",
                                     {num(pressure)});
            } else if (pressure >= 3) {
                // Pressure is high, but no other theme can take over, so the plan stays and relies
                // on a different angle.
                plan.decision = TurnDecision::Deepen;
                plan.rationale = deepen_by_angle;
            } else if (signal >= 3 && pressure != 2 && dwell <= 1) {
                // Pressure is below 3 by now, so excluding 2 leaves 0 and 1. A rich answer
                // therefore holds the theme only while there is little reason to move.
                plan.decision = TurnDecision::Deepen;
                plan.rationale = fmt("User just gave a substantive answer (signal={}) and dwell={}; there is genuinely "
                                     "more to extract from the current theme before pivoting.",
                                     {num(signal), num(dwell)});
            } else if (alt && !(signal >= 2 && dwell == 0)) {
                // With signal 1, pressure 1, dwell 1 and an alternative at hand, the plan pivots
                // here. A signal of 2 or more with a dwell of 0 keeps the theme instead.
                plan.decision = TurnDecision::Pivot;
                plan.rationale = fmt("Current thread is not producing depth (signal={}, dwell={}); a fresh reference "
                                     "angle is more likely to add depth than continuing.",
                                     {num(signal), num(dwell)});
            } else {
                plan.decision = TurnDecision::Deepen;
                plan.rationale = deepen_by_angle;
            }
        }

        switch (plan.decision) {
            case TurnDecision::SurfaceTension: {
                auto it = std::find_if(brief.cross_tensions.begin(), brief.cross_tensions.end(),
                                       [](const sessions::CrossTension& c) { return !c.addressed; });
                // Takes the first unaddressed tension. record_turn_in_brief marks the first
                // unaddressed one too, so both mean the same entry as long as the list is
                // unchanged in between.
                if (it != brief.cross_tensions.end()) plan.tension = it->description;
                break;
            }
            case TurnDecision::Deepen:
                if (active) set_target(plan, *active);
                break;
            case TurnDecision::Pivot:
                // Excludes the last turn's theme. If a theme is active this repeats the search
                // that set alt, so the pivots chosen above for an active theme find their target.
                if (const BriefTheme* target = find_pivot_theme(themes, brief.last_turn_theme_id)) {
                    set_target(plan, *target);
                } else {
                    // Reached only without an active theme. The old rationale is copied into the
                    // argument list before the assignment replaces it.
                    plan.decision = TurnDecision::Deepen;
                    plan.rationale = fmt("Wanted to pivot but no alternative theme is available; falling back to "
                                         "deepening the active theme. Original rationale: {}",
                                         {plan.rationale});
                    // The last theme may be absent, and then the plan is a Deepen without a
                    // target. Later steps must allow for that: the directive leaves out the theme
                    // line, and the turn is recorded as having no target.
                    if (const BriefTheme* last = theme_by_id(themes, brief.last_turn_theme_id)) set_target(plan, *last);
                }
                break;
            case TurnDecision::Synthesize:
                break;
        }
    }

    // Offers up to three other themes in list order. After a pivot, the theme just left can be
    // among them if it is not deepened.
    for (const auto& t : themes) {
        if (plan.alternatives.size() >= kMaxAlternatives) break;
        if (t.status == ThemeStatus::Deepened) continue;
        if (plan.target_theme_id && t.id == *plan.target_theme_id) continue;
        plan.alternatives.push_back({t.label, t.summary});
    }
    // The values are copies from before this turn: dwell_count does not include the turn being
    // planned.
    if (const BriefTheme* target = theme_by_id(themes, plan.target_theme_id)) {
        plan.key_quotes = target->key_quotes;
        plan.source_doc_ids = target->source_doc_ids;
        plan.used_angles = target->used_angles;
        plan.dwell_count = target->dwell_count;
    }
    return plan;
}

// Quotes of the target theme come first, and excerpts from its source documents fill up to three
// lines; two quotes leave room for one excerpt. Each entry starts with a dash because
// evidence_section discards lines that do not.
std::optional<std::string> build_grounding_evidence(const TurnPlan& plan,
                                                    const std::vector<ReferenceDocument>& documents) {
    std::vector<std::string> lines;
    // The limit applies to the position in the list, so a quote that comes out empty is not
    // replaced by a later quote, though an excerpt can take its place.
    for (std::size_t i = 0; i < plan.key_quotes.size() && i < kMaxEvidenceLines; ++i) {
        const std::string quote = llm::break_delimiter_runs(plan.key_quotes[i], 400);
        if (!quote.empty()) lines.push_back("- \"" + quote + "\"");
    }
    for (const auto& doc : documents) {
        if (lines.size() >= kMaxEvidenceLines) break;
        if (doc.content.empty()) continue;
        if (std::find(plan.source_doc_ids.begin(), plan.source_doc_ids.end(), doc.doc_id) == plan.source_doc_ids.end())
            continue;
        const std::string excerpt = llm::break_delimiter_runs(doc.content, 400);
        if (!excerpt.empty()) lines.push_back("- " + excerpt);
    }
    if (lines.empty()) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
}

// Each decision has its own layout, closing with the requirement. Free text from the plan goes
// through sanitize_prompt_line with a length limit, and evidence through evidence_section.
std::string format_turn_directive(const TurnPlan& plan, const std::optional<std::string>& evidence) {
    const std::string rationale = llm::sanitize_prompt_line(plan.rationale, 400);
    const std::string label = plan.target_label ? llm::sanitize_prompt_line(*plan.target_label, 120) : std::string();
    const std::optional<std::string> angle =
        plan.angle ? std::optional<std::string>(llm::sanitize_prompt_line(*plan.angle, 160)) : std::nullopt;
    // Used by Deepen and Pivot only; the other two decisions speak about several themes and leave
    // the evidence out.
    const std::string grounding = evidence_section(evidence);
    std::string out;
    switch (plan.decision) {
        case TurnDecision::Deepen:
            out = "[TURN DIRECTIVE]\nDECISION: DEEPEN the current thread.";
            out += "\nRATIONALE: " + rationale;
            if (!label.empty()) out += "\nTheme: \"" + label + "\"";
            if (angle) out += "\nFresh angle to use: " + *angle;
            out += fmt("\nThis theme has been the focus for {} consecutive turn(s).", {num(plan.dwell_count)});
            out += used_angles_section(plan) + grounding + alternatives_section(plan) + std::string(kChecklist);
            // The wording depends on the evidence section, not on the argument: evidence that was
            // given but held no usable line must not lead to a demand for a detail "above".
            out += grounding.empty()
                       ? "\nREQUIREMENT: Push the current theme into a NEW dimension — a specific consequence, an "
                         "underlying assumption, a counter-example, or a measurement. Do not paraphrase what the user "
                         "just said."
                       : "\nREQUIREMENT: Your question MUST hinge on one specific detail from the grounding evidence "
                         "above and open a NEW dimension of the theme. Do not paraphrase what the user just said.";
            break;
        case TurnDecision::Pivot:
            // A label that is absent or empty after cleaning still needs a name in this sentence.
            out = "[TURN DIRECTIVE]\nDECISION: PIVOT away from the current thread to \"" +
                  (label.empty() ? std::string("Untitled Theme") : label) + "\".";
            out += "\nRATIONALE: " + rationale;
            if (angle) out += "\nAngle: " + *angle;
            out += grounding + alternatives_section(plan) + std::string(kChecklist);
            out += grounding.empty()
                       ? "\nREQUIREMENT: Acknowledge the user's point in 1-2 sentences, then ask a question rooted in "
                         "the new target theme. Do NOT continue the user's thread — a deliberate pivot was chosen to "
                         "add depth via fresh reference material."
                       : "\nREQUIREMENT: Acknowledge the user's point in 1-2 sentences, then ask a question grounded "
                         "in one specific detail from the evidence above. Do NOT continue the user's thread — this "
                         "pivot is deliberate.";
            break;
        case TurnDecision::SurfaceTension:
            out = "[TURN DIRECTIVE]\nDECISION: SURFACE TENSION across themes.\nRATIONALE: " + rationale;
            out += "\n\nTension: " + llm::sanitize_prompt_line(plan.tension.value_or(""), 240);
            out += alternatives_section(plan) + std::string(kChecklist);
            out += "\nREQUIREMENT: Acknowledge the user's point in 1-2 sentences, then ask a question that forces an "
                   "explicit comparison or reconciliation across the themes named in the tension.";
            break;
        case TurnDecision::Synthesize:
            out = "[TURN DIRECTIVE]\nDECISION: SYNTHESIZE across explored themes.\nRATIONALE: " + rationale;
            out += std::string(kChecklist);
            out += "\nREQUIREMENT: Help the user connect the explored themes. Ask a bridging question that draws a "
                   "pattern, contradiction, or higher-order distinction across what has been discussed. Avoid "
                   "recapping.";
            break;
    }
    return out;
}

// Moves the counters on by one turn and must run once per turn. Theme status and used_angles are
// not updated here.
void record_turn_in_brief(SessionBrief& brief, const TurnPlan& plan) {
    brief.total_turns += 1;
    // A Deepen that found no target counts as untargeted and takes the lower path, which resets
    // the streak.
    const bool targeted =
        (plan.decision == TurnDecision::Deepen || plan.decision == TurnDecision::Pivot) && plan.target_theme_id;
    if (targeted) {
        const std::string& target = *plan.target_theme_id;
        // Must come before last_turn_theme_id is overwritten, or every turn would look like a
        // repeat. With theme A last and a count of 2, another turn on A gives 3 and a turn on B
        // gives 1.
        brief.consecutive_same_theme = brief.last_turn_theme_id == target ? brief.consecutive_same_theme + 1 : 1;
        brief.last_turn_theme_id = target;
        for (auto& t : brief.themes)
            if (t.id == target) {
                t.dwell_count += 1;
                break;
            }
        brief.pending_theme_id = target;
        brief.pending_angle = plan.angle;
        return;
    }
    // Marks one tension per turn, so any others stay open for later turns.
    if (plan.decision == TurnDecision::SurfaceTension)
        for (auto& c : brief.cross_tensions)
            if (!c.addressed) {
                c.addressed = true;
                break;
            }
    // A turn without a target ends the streak. The next plan then finds no active theme, and the
    // streak adds nothing to its pressure.
    brief.consecutive_same_theme = 0;
    brief.last_turn_theme_id.reset();
    brief.pending_theme_id.reset();
    brief.pending_angle.reset();
}

}  // namespace lumeth::session_turn
