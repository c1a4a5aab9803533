-- Session compounding is on for everyone.

INSERT INTO feature_flag
    (flag_id, name, description, enabled, rollout_percentage, allowed_users, allowed_vaults, created_at, updated_at)
VALUES
    ('session_compounding_enabled', 'Session Compounding',
     'Auto-create session_synthesis compiled knowledge on session end and surface prior session memories.',
     1, 100, '[]', '[]', datetime('now'), datetime('now'))
ON CONFLICT(flag_id) DO UPDATE SET
    enabled = 1,
    rollout_percentage = 100,
    updated_at = datetime('now');
