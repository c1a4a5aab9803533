#include "lumeth/backend/lib/route_table.h"

namespace lumeth {

using http::BodyLimit;
using http::Method;
using http::Protection;

// Every route of the API, in the order the areas are mounted. Areas that share a prefix
// serve disjoint sub-paths.
static constexpr http::RouteSpec kRoutes[] = {
    // /api/v1/system
    {Method::Get, "/api/v1/system", "/health", Protection::Public, BodyLimit::Default, "health"},
    {Method::Get, "/api/v1/system", "/capabilities", Protection::Public, BodyLimit::Default, "get_capabilities"},
    // /api/v1/auth
    {Method::Post, "/api/v1/auth", "/signup", Protection::Public, BodyLimit::Default, "sign_up"},
    {Method::Post, "/api/v1/auth", "/signin", Protection::Public, BodyLimit::Default, "sign_in"},
    {Method::Post, "/api/v1/auth", "/signout", Protection::Public, BodyLimit::Default, "sign_out"},
    {Method::Get, "/api/v1/auth", "/me", Protection::Bearer, BodyLimit::Default, "get_current_user"},
    {Method::Post, "/api/v1/auth", "/onboarding/complete", Protection::Bearer, BodyLimit::Default, "complete_onboarding"},
    {Method::Post, "/api/v1/auth", "/onboarding/restart", Protection::Bearer, BodyLimit::Default, "restart_onboarding"},
    // /api/v1/notes
    {Method::Post, "/api/v1/notes", "/", Protection::Bearer, BodyLimit::Default, "create_note_handler"},
    {Method::Get, "/api/v1/notes", "/", Protection::Bearer, BodyLimit::Default, "list_notes"},
    {Method::Get, "/api/v1/notes", "/:note_id", Protection::Bearer, BodyLimit::Default, "get_note"},
    {Method::Delete, "/api/v1/notes", "/:note_id", Protection::Bearer, BodyLimit::Default, "delete_note"},
    {Method::Post, "/api/v1/notes", "/:note_id/versions", Protection::Bearer, BodyLimit::Default, "create_note_version"},
    {Method::Get, "/api/v1/notes", "/:note_id/versions/:version_number", Protection::Bearer, BodyLimit::Default, "get_note_version"},
    // /api/v1/insights
    {Method::Get, "/api/v1/insights", "/", Protection::Bearer, BodyLimit::Default, "list_insights"},
    {Method::Post, "/api/v1/insights", "/", Protection::Bearer, BodyLimit::Default, "create_insight_handler"},
    {Method::Get, "/api/v1/insights", "/:id", Protection::Bearer, BodyLimit::Default, "get_insight_handler"},
    {Method::Patch, "/api/v1/insights", "/:id", Protection::Bearer, BodyLimit::Default, "update_insight_handler"},
    {Method::Delete, "/api/v1/insights", "/:id", Protection::Bearer, BodyLimit::Default, "delete_insight"},
    {Method::Post, "/api/v1/insights", "/:id/promote", Protection::Bearer, BodyLimit::Default, "promote_insight"},
    {Method::Post, "/api/v1/insights", "/:id/dismiss", Protection::Bearer, BodyLimit::Default, "dismiss_insight"},
    // /api/v1/projects
    {Method::Post, "/api/v1/projects", "/", Protection::Bearer, BodyLimit::Default, "create_project"},
    {Method::Get, "/api/v1/projects", "/", Protection::Bearer, BodyLimit::Default, "list_projects"},
    {Method::Get, "/api/v1/projects", "/:project_id", Protection::Bearer, BodyLimit::Default, "get_project"},
    {Method::Get, "/api/v1/projects", "/:project_id/overview", Protection::Bearer, BodyLimit::Default, "get_project_overview"},
    {Method::Put, "/api/v1/projects", "/:project_id", Protection::Bearer, BodyLimit::Default, "update_project"},
    {Method::Delete, "/api/v1/projects", "/:project_id", Protection::Bearer, BodyLimit::Default, "delete_project"},
    {Method::Post, "/api/v1/projects", "/:project_id/archive", Protection::Bearer, BodyLimit::Default, "archive_project"},
    {Method::Post, "/api/v1/projects", "/:project_id/unarchive", Protection::Bearer, BodyLimit::Default, "unarchive_project"},
    // /api/v1/documents
    {Method::Patch, "/api/v1/documents", "/:doc_id/project", Protection::Bearer, BodyLimit::Default, "move_document_to_project"},
    // /api/v1/files
    {Method::Post, "/api/v1/files", "/upload", Protection::Bearer, BodyLimit::Files, "upload_file"},
    {Method::Get, "/api/v1/files", "/:file_id", Protection::Bearer, BodyLimit::Files, "download_file"},
    // /api/v1/sources
    {Method::Post, "/api/v1/sources", "/ingest/url", Protection::Bearer, BodyLimit::Default, "ingest_url"},
    {Method::Get, "/api/v1/sources", "/", Protection::Bearer, BodyLimit::Default, "list_sources"},
    {Method::Get, "/api/v1/sources", "/:source_id", Protection::Bearer, BodyLimit::Default, "get_source"},
    {Method::Delete, "/api/v1/sources", "/:source_id", Protection::Bearer, BodyLimit::Default, "delete_source"},
    {Method::Post, "/api/v1/sources", "/:source_id/metadata", Protection::Bearer, BodyLimit::Default, "update_source_metadata"},
    {Method::Post, "/api/v1/sources", "/:source_id/reprocess", Protection::Bearer, BodyLimit::Default, "reprocess_source"},
    // /api/v1/local-vault
    {Method::Get, "/api/v1/local-vault", "/connections", Protection::Bearer, BodyLimit::Default, "list_local_vault_connections"},
    {Method::Post, "/api/v1/local-vault", "/connections", Protection::Bearer, BodyLimit::Default, "create_local_vault_connection"},
    {Method::Delete, "/api/v1/local-vault", "/connections/:connection_id", Protection::Bearer, BodyLimit::Default, "delete_local_vault_connection"},
    {Method::Post, "/api/v1/local-vault", "/connections/:connection_id/scan", Protection::Bearer, BodyLimit::Default, "request_local_vault_scan"},
    {Method::Post, "/api/v1/local-vault", "/connections/:connection_id/export/session/:session_id", Protection::Bearer, BodyLimit::Default, "export_session_to_vault"},
    {Method::Post, "/api/v1/local-vault", "/connections/:connection_id/export/decision/:decision_id", Protection::Bearer, BodyLimit::Default, "export_decision_to_vault"},
    {Method::Post, "/api/v1/local-vault", "/connections/:connection_id/export/memory/:memory_id", Protection::Bearer, BodyLimit::Default, "export_memory_to_vault"},
    // /api/v1/anchors
    {Method::Post, "/api/v1/anchors", "/", Protection::Bearer, BodyLimit::Default, "create_anchor_handler"},
    // /api/v1/annotations
    {Method::Post, "/api/v1/annotations", "/", Protection::Bearer, BodyLimit::Default, "create_annotation"},
    {Method::Get, "/api/v1/annotations", "/", Protection::Bearer, BodyLimit::Default, "list_annotations"},
    {Method::Delete, "/api/v1/annotations", "/:annotation_id", Protection::Bearer, BodyLimit::Default, "delete_annotation"},
    // /api/v1/templates
    {Method::Get, "/api/v1/templates", "/", Protection::Bearer, BodyLimit::Default, "list_templates"},
    {Method::Post, "/api/v1/templates", "/", Protection::Bearer, BodyLimit::Default, "create_template"},
    {Method::Get, "/api/v1/templates", "/:template_id", Protection::Bearer, BodyLimit::Default, "get_template"},
    {Method::Put, "/api/v1/templates", "/:template_id", Protection::Bearer, BodyLimit::Default, "update_template"},
    {Method::Delete, "/api/v1/templates", "/:template_id", Protection::Bearer, BodyLimit::Default, "delete_template"},
    // /api/v1/think-sessions
    {Method::Post, "/api/v1/think-sessions", "/", Protection::Bearer, BodyLimit::Default, "create_think_session_handler"},
    {Method::Get, "/api/v1/think-sessions", "/", Protection::Bearer, BodyLimit::Default, "list_think_sessions"},
    {Method::Get, "/api/v1/think-sessions", "/:session_id", Protection::Bearer, BodyLimit::Default, "get_think_session"},
    {Method::Get, "/api/v1/think-sessions", "/:session_id/graph", Protection::Bearer, BodyLimit::Default, "get_session_graph"},
    {Method::Patch, "/api/v1/think-sessions", "/:session_id", Protection::Bearer, BodyLimit::Default, "update_think_session"},
    {Method::Delete, "/api/v1/think-sessions", "/:session_id", Protection::Bearer, BodyLimit::Default, "delete_think_session"},
    {Method::Get, "/api/v1/think-sessions", "/:session_id/messages", Protection::Bearer, BodyLimit::Default, "list_session_messages"},
    {Method::Post, "/api/v1/think-sessions", "/:session_id/messages", Protection::Bearer, BodyLimit::Default, "post_session_message"},
    {Method::Post, "/api/v1/think-sessions", "/:session_id/end", Protection::Bearer, BodyLimit::Default, "end_think_session"},
    {Method::Post, "/api/v1/think-sessions", "/:session_id/graph/nodes/:node_id/hide", Protection::Bearer, BodyLimit::Default, "hide_session_graph_node"},
    {Method::Post, "/api/v1/think-sessions", "/:session_id/graph/edges/:edge_key/hide", Protection::Bearer, BodyLimit::Default, "hide_session_graph_edge"},
    {Method::Get, "/api/v1/think-sessions", "/:session_id/assumptions", Protection::Bearer, BodyLimit::Default, "list_pinned_assumptions_handler"},
    {Method::Post, "/api/v1/think-sessions", "/:session_id/assumptions", Protection::Bearer, BodyLimit::Default, "create_pinned_assumption"},
    {Method::Patch, "/api/v1/think-sessions", "/:session_id/assumptions/:assumption_id", Protection::Bearer, BodyLimit::Default, "update_pinned_assumption"},
    {Method::Delete, "/api/v1/think-sessions", "/:session_id/assumptions/:assumption_id", Protection::Bearer, BodyLimit::Default, "delete_pinned_assumption"},
    {Method::Get, "/api/v1/think-sessions", "/:session_id/insights", Protection::Bearer, BodyLimit::Default, "list_session_insights"},
    {Method::Post, "/api/v1/think-sessions", "/:session_id/improvement-bundle", Protection::Bearer, BodyLimit::Default, "create_improvement_bundle"},
    {Method::Post, "/api/v1/think-sessions", "/:session_id/improvement-bundle/file-back", Protection::Bearer, BodyLimit::Default, "file_back_improvement_bundle"},
    {Method::Get, "/api/v1/think-sessions", "/:session_id/improvement-bundle/latest", Protection::Bearer, BodyLimit::Default, "latest_improvement_bundle"},
    {Method::Get, "/api/v1/think-sessions", "/:session_id/session-memories", Protection::Bearer, BodyLimit::Default, "list_session_memories"},
    {Method::Post, "/api/v1/think-sessions", "/:session_id/session-memories/:insight_doc_id/dismiss", Protection::Bearer, BodyLimit::Default, "dismiss_session_memory"},
    // /api/v1/think-sessions
    {Method::Post, "/api/v1/think-sessions", "/:session_id/generate", Protection::Bearer, BodyLimit::Default, "generate_turn"},
    {Method::Post, "/api/v1/think-sessions", "/:session_id/extract-graph", Protection::Bearer, BodyLimit::Default, "extract_session_graph"},
    {Method::Post, "/api/v1/think-sessions", "/:session_id/generate-summary", Protection::Bearer, BodyLimit::Default, "generate_session_summary"},
    {Method::Post, "/api/v1/think-sessions", "/:session_id/generate-insights", Protection::Bearer, BodyLimit::Default, "generate_session_insights"},
    {Method::Post, "/api/v1/think-sessions", "/:session_id/save-as-note", Protection::Bearer, BodyLimit::Default, "save_session_as_note"},
    {Method::Post, "/api/v1/think-sessions", "/:session_id/save-as-decision", Protection::Bearer, BodyLimit::Default, "save_session_as_decision"},
    {Method::Post, "/api/v1/think-sessions", "/:session_id/save-insights-as-note", Protection::Bearer, BodyLimit::Default, "save_insights_as_note_handler"},
    {Method::Patch, "/api/v1/think-sessions", "/:session_id/insights/pain-signals/:signal_id", Protection::Bearer, BodyLimit::Default, "update_pain_signal"},
    {Method::Post, "/api/v1/think-sessions", "/:session_id/detect-conflicts", Protection::Bearer, BodyLimit::Default, "detect_session_conflicts_handler"},
    {Method::Get, "/api/v1/think-sessions", "/:session_id/conflicts", Protection::Bearer, BodyLimit::Default, "list_session_conflicts"},
    {Method::Post, "/api/v1/think-sessions", "/:session_id/conflicts/:conflict_id/action", Protection::Bearer, BodyLimit::Default, "act_on_session_conflict"},
    // /api/v1/providers
    {Method::Get, "/api/v1/providers", "/", Protection::Bearer, BodyLimit::Default, "list_providers"},
    {Method::Get, "/api/v1/providers", "/readiness", Protection::Bearer, BodyLimit::Default, "provider_readiness"},
    {Method::Get, "/api/v1/providers", "/api", Protection::Bearer, BodyLimit::Default, "get_api_provider_settings"},
    {Method::Get, "/api/v1/providers", "/local", Protection::Bearer, BodyLimit::Default, "get_local_provider_settings"},
    {Method::Put, "/api/v1/providers", "/local", Protection::Bearer, BodyLimit::Default, "configure_local_provider"},
    {Method::Post, "/api/v1/providers", "/local/test", Protection::Bearer, BodyLimit::Default, "test_local_provider"},
    {Method::Delete, "/api/v1/providers", "/local", Protection::Bearer, BodyLimit::Default, "delete_local_provider"},
    {Method::Post, "/api/v1/providers", "/:name/configure", Protection::Bearer, BodyLimit::Default, "configure_provider"},
    {Method::Post, "/api/v1/providers", "/:name/test", Protection::Bearer, BodyLimit::Default, "test_provider"},
    {Method::Get, "/api/v1/providers", "/:name/models", Protection::Bearer, BodyLimit::Default, "list_provider_models"},
    {Method::Delete, "/api/v1/providers", "/:name", Protection::Bearer, BodyLimit::Default, "delete_provider"},
    {Method::Get, "/api/v1/providers", "/routing/preset", Protection::Bearer, BodyLimit::Default, "get_routing_preset"},
    {Method::Put, "/api/v1/providers", "/routing/preset", Protection::Bearer, BodyLimit::Default, "set_routing_preset"},
    {Method::Get, "/api/v1/providers", "/routing", Protection::Bearer, BodyLimit::Default, "list_routing_policies"},
    {Method::Put, "/api/v1/providers", "/routing/:task_type", Protection::Bearer, BodyLimit::Default, "set_routing_policy"},
    {Method::Delete, "/api/v1/providers", "/routing/:task_type", Protection::Bearer, BodyLimit::Default, "delete_routing_policy"},
    // /api/v1/subscription-auth
    {Method::Post, "/api/v1/subscription-auth", "/chatgpt/start", Protection::Bearer, BodyLimit::Default, "chatgpt_start"},
    {Method::Post, "/api/v1/subscription-auth", "/chatgpt/poll", Protection::Bearer, BodyLimit::Default, "chatgpt_poll_handler"},
    {Method::Delete, "/api/v1/subscription-auth", "/chatgpt", Protection::Bearer, BodyLimit::Default, "chatgpt_disconnect"},
    {Method::Get, "/api/v1/subscription-auth", "/status", Protection::Bearer, BodyLimit::Default, "subscription_status"},
    {Method::Post, "/api/v1/subscription-auth", "/claude-max/start", Protection::Bearer, BodyLimit::Default, "claude_max_start"},
    {Method::Post, "/api/v1/subscription-auth", "/claude-max/exchange", Protection::Bearer, BodyLimit::Default, "claude_max_exchange"},
    {Method::Delete, "/api/v1/subscription-auth", "/claude-max", Protection::Bearer, BodyLimit::Default, "claude_max_disconnect"},
    // /api/v1/entities
    {Method::Post, "/api/v1/entities", "/", Protection::Bearer, BodyLimit::Default, "create_entity"},
    {Method::Get, "/api/v1/entities", "/", Protection::Bearer, BodyLimit::Default, "list_entities"},
    {Method::Post, "/api/v1/entities", "/merge", Protection::Bearer, BodyLimit::Default, "merge_entities_handler"},
    {Method::Get, "/api/v1/entities", "/:entity_id", Protection::Bearer, BodyLimit::Default, "get_entity"},
    {Method::Put, "/api/v1/entities", "/:entity_id", Protection::Bearer, BodyLimit::Default, "update_entity"},
    {Method::Delete, "/api/v1/entities", "/:entity_id", Protection::Bearer, BodyLimit::Default, "delete_entity_handler"},
    {Method::Get, "/api/v1/entities", "/:entity_id/alias-suggestions", Protection::Bearer, BodyLimit::Default, "alias_suggestions"},
    {Method::Post, "/api/v1/entities", "/:entity_id/aliases", Protection::Bearer, BodyLimit::Default, "add_alias"},
    {Method::Delete, "/api/v1/entities", "/:entity_id/aliases/:alias_id", Protection::Bearer, BodyLimit::Default, "delete_alias"},
    {Method::Get, "/api/v1/entities", "/:entity_id/relations", Protection::Bearer, BodyLimit::Default, "entity_relations"},
    {Method::Get, "/api/v1/entities", "/:entity_id/timeline", Protection::Bearer, BodyLimit::Default, "get_entity_timeline"},
    {Method::Patch, "/api/v1/entities", "/:entity_id/visibility", Protection::Bearer, BodyLimit::Default, "set_entity_visibility"},
    {Method::Post, "/api/v1/entities", "/:entity_id/graph-anchor", Protection::Bearer, BodyLimit::Default, "set_graph_anchor"},
    {Method::Delete, "/api/v1/entities", "/:entity_id/graph-anchor", Protection::Bearer, BodyLimit::Default, "clear_graph_anchor"},
    // /api/v1/relations
    {Method::Post, "/api/v1/relations", "/", Protection::Bearer, BodyLimit::Default, "create_relation_handler"},
    {Method::Get, "/api/v1/relations", "/", Protection::Bearer, BodyLimit::Default, "list_relations"},
    {Method::Get, "/api/v1/relations", "/:relation_id", Protection::Bearer, BodyLimit::Default, "get_relation"},
    {Method::Delete, "/api/v1/relations", "/:relation_id", Protection::Bearer, BodyLimit::Default, "delete_relation_handler"},
    {Method::Put, "/api/v1/relations", "/:relation_id/status", Protection::Bearer, BodyLimit::Default, "update_relation_status_handler"},
    {Method::Post, "/api/v1/relations", "/:relation_id/evidence", Protection::Bearer, BodyLimit::Default, "add_relation_evidence"},
    // /api/v1/graph
    {Method::Get, "/api/v1/graph", "/", Protection::Bearer, BodyLimit::Default, "get_graph"},
    {Method::Get, "/api/v1/graph", "/timeline", Protection::Bearer, BodyLimit::Default, "get_graph_timeline"},
    {Method::Post, "/api/v1/graph", "/bridges", Protection::Bearer, BodyLimit::Default, "find_bridges"},
    {Method::Post, "/api/v1/graph", "/refactor", Protection::Bearer, BodyLimit::Default, "start_graph_refactor"},
    {Method::Get, "/api/v1/graph", "/refactor/latest", Protection::Bearer, BodyLimit::Default, "latest_refactor_plan"},
    {Method::Get, "/api/v1/graph", "/refactor/quality-score", Protection::Bearer, BodyLimit::Default, "graph_quality_score"},
    {Method::Get, "/api/v1/graph", "/refactor/quality-trend", Protection::Bearer, BodyLimit::Default, "graph_quality_trend"},
    {Method::Get, "/api/v1/graph", "/refactor/clusters", Protection::Bearer, BodyLimit::Default, "entity_clusters"},
    {Method::Get, "/api/v1/graph", "/refactor/auto-apply", Protection::Bearer, BodyLimit::Default, "get_auto_refactor"},
    {Method::Put, "/api/v1/graph", "/refactor/auto-apply", Protection::Bearer, BodyLimit::Default, "set_auto_refactor"},
    {Method::Post, "/api/v1/graph", "/refactor/:plan_id/execute", Protection::Bearer, BodyLimit::Default, "execute_refactor_handler"},
    {Method::Post, "/api/v1/graph", "/refactor/:plan_id/undo", Protection::Bearer, BodyLimit::Default, "undo_refactor_handler"},
    {Method::Get, "/api/v1/graph", "/combine/auto-apply", Protection::Bearer, BodyLimit::Default, "get_auto_combine"},
    {Method::Put, "/api/v1/graph", "/combine/auto-apply", Protection::Bearer, BodyLimit::Default, "set_auto_combine"},
    // /api/v1/analytics
    {Method::Get, "/api/v1/analytics", "/stats", Protection::Bearer, BodyLimit::Default, "analytics_stats"},
    {Method::Get, "/api/v1/analytics", "/activity", Protection::Bearer, BodyLimit::Default, "analytics_activity"},
    {Method::Get, "/api/v1/analytics", "/quality", Protection::Bearer, BodyLimit::Default, "analytics_quality"},
    {Method::Get, "/api/v1/analytics", "/storage", Protection::Bearer, BodyLimit::Default, "analytics_storage"},
    {Method::Post, "/api/v1/analytics", "/reindex", Protection::Bearer, BodyLimit::Default, "trigger_reindex"},
    {Method::Post, "/api/v1/analytics", "/events", Protection::Bearer, BodyLimit::Default, "record_event"},
    {Method::Get, "/api/v1/analytics", "/preferences", Protection::Bearer, BodyLimit::Default, "get_preferences"},
    {Method::Put, "/api/v1/analytics", "/preferences", Protection::Bearer, BodyLimit::Default, "update_preferences"},
    {Method::Get, "/api/v1/analytics", "/export", Protection::Bearer, BodyLimit::Default, "export_vault"},
    // /api/v1/knowledge-health
    {Method::Get, "/api/v1/knowledge-health", "/summary", Protection::Bearer, BodyLimit::Default, "knowledge_health_summary"},
    {Method::Get, "/api/v1/knowledge-health", "/issues", Protection::Bearer, BodyLimit::Default, "list_health_issues"},
    {Method::Post, "/api/v1/knowledge-health", "/issues/:issue_id/dismiss", Protection::Bearer, BodyLimit::Default, "dismiss_health_issue"},
    // /api/v1/skills
    {Method::Get, "/api/v1/skills", "/", Protection::Bearer, BodyLimit::Default, "list_skills"},
    {Method::Post, "/api/v1/skills", "/detect", Protection::Bearer, BodyLimit::Default, "detect_skill"},
    {Method::Get, "/api/v1/skills", "/:skill_id", Protection::Bearer, BodyLimit::Default, "get_skill"},
    {Method::Post, "/api/v1/skills", "/:skill_id/execute", Protection::Bearer, BodyLimit::Default, "execute_skill_handler"},
    // /api/v1/jobs
    {Method::Get, "/api/v1/jobs", "/", Protection::Bearer, BodyLimit::Default, "list_jobs"},
    {Method::Get, "/api/v1/jobs", "/events", Protection::Bearer, BodyLimit::Default, "stream_job_events"},
    {Method::Get, "/api/v1/jobs", "/:job_id", Protection::Bearer, BodyLimit::Default, "get_job"},
    {Method::Post, "/api/v1/jobs", "/:job_id/cancel", Protection::Bearer, BodyLimit::Default, "cancel_job"},
    // /api/v1/speech
    {Method::Post, "/api/v1/speech", "/transcribe", Protection::Bearer, BodyLimit::Speech, "transcribe"},
    // /api/v1/realtime
    {Method::Post, "/api/v1/realtime", "/session", Protection::Bearer, BodyLimit::Default, "create_realtime_session"},
    // /api/v1/outputs
    {Method::Post, "/api/v1/outputs", "/", Protection::Bearer, BodyLimit::Default, "create_output"},
    {Method::Get, "/api/v1/outputs", "/", Protection::Bearer, BodyLimit::Default, "list_outputs"},
    {Method::Get, "/api/v1/outputs", "/suggestions", Protection::Bearer, BodyLimit::Default, "writing_suggestions"},
    {Method::Get, "/api/v1/outputs", "/:output_id", Protection::Bearer, BodyLimit::Default, "get_output"},
    {Method::Patch, "/api/v1/outputs", "/:output_id", Protection::Bearer, BodyLimit::Default, "patch_output"},
    {Method::Delete, "/api/v1/outputs", "/:output_id", Protection::Bearer, BodyLimit::Default, "delete_output"},
    {Method::Post, "/api/v1/outputs", "/:output_id/versions", Protection::Bearer, BodyLimit::Default, "create_version"},
    {Method::Get, "/api/v1/outputs", "/:output_id/versions", Protection::Bearer, BodyLimit::Default, "list_versions"},
    {Method::Get, "/api/v1/outputs", "/:output_id/versions/:version_id", Protection::Bearer, BodyLimit::Default, "get_version"},
    // /api/v1/context
    {Method::Get, "/api/v1/context", "/snapshot", Protection::Bearer, BodyLimit::Default, "context_snapshot"},
    // /api/v1/retrieval
    {Method::Post, "/api/v1/retrieval", "/search", Protection::Bearer, BodyLimit::Default, "retrieval_search"},
    {Method::Post, "/api/v1/retrieval", "/answer", Protection::Bearer, BodyLimit::Default, "retrieval_answer"},
    // /api/v1/sessions
    {Method::Post, "/api/v1/sessions", "/:session_id/reason", Protection::Bearer, BodyLimit::Default, "reason"},
    // /api/v1/sessions
    {Method::Post, "/api/v1/sessions", "/:session_id/interview", Protection::Bearer, BodyLimit::Default, "perspective_interview"},
    // /api/v1/think-sessions
    {Method::Post, "/api/v1/think-sessions", "/:session_id/cards", Protection::Bearer, BodyLimit::Default, "session_cards"},
    {Method::Post, "/api/v1/think-sessions", "/:session_id/cards/:doc_id/pin", Protection::Bearer, BodyLimit::Default, "pin_card"},
    {Method::Delete, "/api/v1/think-sessions", "/:session_id/cards/:doc_id/pin", Protection::Bearer, BodyLimit::Default, "unpin_card"},
    {Method::Get, "/api/v1/think-sessions", "/:session_id/cards/pinned", Protection::Bearer, BodyLimit::Default, "pinned_cards"},
    // /api/v1/claims
    {Method::Get, "/api/v1/claims", "/", Protection::Bearer, BodyLimit::Default, "list_claims"},
    {Method::Post, "/api/v1/claims", "/", Protection::Bearer, BodyLimit::Default, "create_claim"},
    {Method::Get, "/api/v1/claims", "/opinion-profile", Protection::Bearer, BodyLimit::Default, "opinion_profile"},
    {Method::Put, "/api/v1/claims", "/:claim_id/evidence", Protection::Bearer, BodyLimit::Default, "replace_claim_evidence"},
    {Method::Put, "/api/v1/claims", "/:claim_id/entity-links", Protection::Bearer, BodyLimit::Default, "replace_claim_entity_links"},
    {Method::Get, "/api/v1/claims", "/:claim_id", Protection::Bearer, BodyLimit::Default, "get_claim"},
    {Method::Patch, "/api/v1/claims", "/:claim_id", Protection::Bearer, BodyLimit::Default, "update_claim"},
    {Method::Delete, "/api/v1/claims", "/:claim_id", Protection::Bearer, BodyLimit::Default, "delete_claim"},
    // /api/v1/think-sessions
    {Method::Post, "/api/v1/think-sessions", "/:session_id/expand", Protection::Bearer, BodyLimit::Default, "expand_thought"},
    // /api/v1/think-sessions
    {Method::Post, "/api/v1/think-sessions", "/:session_id/synthesize", Protection::Bearer, BodyLimit::Default, "synthesize"},
    // /api/v1/outputs
    {Method::Post, "/api/v1/outputs", "/:output_id/retrieve-evidence", Protection::Bearer, BodyLimit::Default, "retrieve_evidence"},
    {Method::Post, "/api/v1/outputs", "/:output_id/generate-outline", Protection::Bearer, BodyLimit::Default, "generate_outline"},
    {Method::Post, "/api/v1/outputs", "/:output_id/generate-draft", Protection::Bearer, BodyLimit::Default, "generate_draft"},
    {Method::Post, "/api/v1/outputs", "/:output_id/polish-draft", Protection::Bearer, BodyLimit::Default, "polish_draft"},
    {Method::Post, "/api/v1/outputs", "/:output_id/stop-generation", Protection::Bearer, BodyLimit::Default, "stop_generation"},
    // /api/v1/outputs
    {Method::Get, "/api/v1/outputs", "/:output_id/review", Protection::Bearer, BodyLimit::Default, "get_output_review"},
    {Method::Post, "/api/v1/outputs", "/:output_id/review/trigger", Protection::Bearer, BodyLimit::Default, "trigger_output_review"},
    {Method::Get, "/api/v1/outputs", "/:output_id/review/claims", Protection::Bearer, BodyLimit::Default, "get_review_claims"},
    {Method::Post, "/api/v1/outputs", "/:output_id/review/claims/confirm", Protection::Bearer, BodyLimit::Default, "confirm_review_claim"},
    {Method::Post, "/api/v1/outputs", "/:output_id/review/claims/dismiss", Protection::Bearer, BodyLimit::Default, "dismiss_review_claim"},
    {Method::Get, "/api/v1/outputs", "/:output_id/review/conflicts", Protection::Bearer, BodyLimit::Default, "list_output_conflicts"},
    {Method::Post, "/api/v1/outputs", "/:output_id/review/conflicts/:conflict_id/resolve", Protection::Bearer, BodyLimit::Default, "resolve_output_conflict"},
    {Method::Post, "/api/v1/outputs", "/:output_id/review/conflicts/:conflict_id/dismiss", Protection::Bearer, BodyLimit::Default, "dismiss_output_conflict"},
    {Method::Get, "/api/v1/outputs", "/:output_id/review/voice", Protection::Bearer, BodyLimit::Default, "get_voice_review"},
};

std::span<const http::RouteSpec> api_routes() { return kRoutes; }

}  // namespace lumeth
