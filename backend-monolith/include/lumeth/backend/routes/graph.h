// The routes of the knowledge graph's entities and relations (19 handlers): entity
// creation, list and search, detail, update, deletion, merge, visibility, graph anchors,
// aliases and alias suggestions, and relation creation, list, detail, status, evidence
// and deletion; and the graph views (4 handlers): the graph view, bridge paths, and the
// vault's and an entity's timelines. Each checks its request, resolves the caller's vault
// (the writing ones refuse a viewer), treats an entity or relation of another vault as
// missing, and calls the graph services. Handlers share only the AppState.
#pragma once

#include "lumeth/backend/http/router.h"
#include "lumeth/backend/lib/app_state.h"
#include "lumeth/backend/services/entities/records.h"
#include "lumeth/backend/services/graph_refactor/plan.h"
#include "lumeth/backend/services/timeline/records.h"

namespace lumeth {

// The answer of every graph write route: 200 with {"success"} and, when reported,
// "revision"; an error's answer otherwise.
http::Response graph_mutation_response(const Result<entities::MutationResponse, AppError>& result);

// The answer of both timelines: 200 with the page as JSON, or the error's answer.
http::Response write_timeline_response(const Result<timeline::TimelineResponse, AppError>& result);

// The answer of plan execution and undo: 200 with the result's JSON text (the text stored
// as the plan's execution_result), or the error's answer.
http::Response write_execution_result_response(const Result<graph_refactor::RefactorExecutionResult, AppError>& result);

// create_entity, list_entities, merge_entities_handler, get_entity, update_entity,
// delete_entity_handler, alias_suggestions, add_alias, delete_alias, entity_relations,
// set_entity_visibility, set_graph_anchor, clear_graph_anchor, create_relation_handler,
// list_relations, get_relation, delete_relation_handler, update_relation_status_handler,
// add_relation_evidence, get_graph, find_bridges, get_graph_timeline, get_entity_timeline;
// and graph refactoring (11 handlers): start_graph_refactor, latest_refactor_plan,
// execute_refactor_handler, undo_refactor_handler, graph_quality_score,
// graph_quality_trend, entity_clusters, get_auto_refactor, set_auto_refactor,
// get_auto_combine, set_auto_combine.
void bind_graph_routes(http::Router& router, const AppState& state);

}  // namespace lumeth
