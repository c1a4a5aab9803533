-- Writing templates: named, ordered lists of sections. System templates (is_system 1,
-- no owner) are seen by every user; a user's own templates carry their user_id.

CREATE TABLE template (
    template_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    sections TEXT NOT NULL,
    default_prompt TEXT,
    locale TEXT NOT NULL DEFAULT 'en',
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    is_system BOOLEAN NOT NULL DEFAULT 0,
    user_id TEXT REFERENCES user(user_id)
);
-- A user's templates are listed by owner, and a removed user's rows are found by it.
CREATE INDEX idx_template_user ON template(user_id);

INSERT INTO template (template_id, name, description, sections, default_prompt, locale, is_system) VALUES
(
    'daily-brief',
    'Daily Brief',
    'A morning brief that summarizes recent activity, tasks, reminders, and insights.',
    '[{"id":"tasks","title":"Tasks & Follow-ups","prompt":"What tasks and follow-ups need attention today?"},{"id":"changes","title":"Recent Changes","prompt":"What notable changes happened in your content?"},{"id":"summary","title":"Summary","prompt":"Provide a concise overview of recent activity and focus areas."},{"id":"reminders","title":"Reminders","prompt":"What reminders are due or upcoming (decision review dates, deadlines)?"}]',
    'Generate a daily brief based on my notes and calendar.',
    'en',
    1
),
(
    'decision-record',
    'Decision Record',
    'A structured template for documenting important decisions and their rationale.',
    '[{"id":"background","title":"Background","prompt":"What situation requires a decision?"},{"id":"options","title":"Options Considered","prompt":"What alternatives were evaluated? List pros and cons."},{"id":"decision","title":"Decision","prompt":"What was decided and why?"},{"id":"evidence","title":"Evidence","prompt":"What evidence or references support this decision?"},{"id":"risks","title":"Risks","prompt":"What are the risks and how can they be mitigated?"},{"id":"next-actions","title":"Next Actions","prompt":"What are the immediate next steps after this decision?"}]',
    'Help me think through this decision systematically.',
    'en',
    1
),
(
    'principle-note',
    'Principle Note',
    'A structured template for documenting personal or team principles with evidence.',
    '[{"id":"principle","title":"Principle","prompt":"State the principle in one clear sentence."},{"id":"when-applies","title":"When it applies","prompt":"When does this principle apply? List 1-3 specific situations."},{"id":"why","title":"Why","prompt":"Why is this principle important? What evidence supports it?"},{"id":"evidence","title":"Evidence","prompt":"Link to evidence that supports this principle."},{"id":"exceptions","title":"Exceptions","prompt":"Are there situations where this principle does not apply?"}]',
    'Help me articulate a principle based on what I have learned.',
    'en',
    1
);
