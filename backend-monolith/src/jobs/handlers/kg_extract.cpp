#include "lumeth/backend/jobs/handlers/kg_extract.h"

#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "lumeth/backend/jobs/handlers/kg_text.h"
#include "lumeth/backend/jobs/queue.h"
#include "lumeth/backend/kg/chunk_calls.h"
#include "lumeth/backend/kg/guidance.h"
#include "lumeth/backend/kg/known_entities.h"
#include "lumeth/backend/kg/llm.h"
#include "lumeth/backend/kg/provider_choice.h"
#include "lumeth/backend/kg/settings.h"
#include "lumeth/backend/kg/type_choice.h"
#include "lumeth/backend/kg/verification.h"
#include "lumeth/backend/services/derived_artifacts.h"
#include "lumeth/backend/services/documents.h"
#include "lumeth/backend/services/entities/extraction.h"
#include "lumeth/backend/services/entities/vault_lock.h"
#include "lumeth/backend/services/relations/verification.h"
#include "lumeth/backend/services/relations/write.h"
#include "lumeth/base/crypto.h"
#include "lumeth/base/page_cache.h"
#include "lumeth/base/time.h"
#include "lumeth/base/unicode.h"
#include "lumeth/domain/indexing/language.h"

namespace lumeth::jobs {
namespace {

constexpr std::string_view kExtractionArtifact = "kg_extraction";
constexpr std::string_view kVerificationArtifact = "kg_verification";
// The page cache of the transaction that writes runs together, in KiB.
constexpr std::int64_t kRunsCacheKib = 32 * 1024;

JobError graph_write_failure(relations::GraphWriteError error) {
    return std::visit([](auto&& e) { return JobError(std::move(e)); }, std::move(error));
}

template <typename Read>
auto on_connection(db::Pool& pool, Read read)
    -> Result<typename decltype(read(std::declval<db::Connection&>()))::value_type, JobError> {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(JobError(conn.error()));
    auto result = read(**conn);
    if (!result) return std::unexpected(JobError(std::move(result).error()));
    return std::move(*result);
}

// The id of the document's newest version; none without one.
Result<std::optional<std::string>, JobError> newest_version(db::Pool& pool, const std::string& doc_id) {
    auto version = TRY(
        on_connection(pool, [&](db::Connection& c) { return documents::latest_document_version(c, DocId(doc_id)); }));
    if (!version) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(version->doc_version_id));
}

Json extraction_payload(std::string_view cleaned_text, std::string_view language, const kg::KgExtraction& extraction) {
    Json entities = Json::array();
    for (const auto& entity : extraction.output.entities) entities.push_back(kg::entity_candidate_json(entity));
    Json relations = Json::array();
    for (const auto& relation : extraction.output.relations) relations.push_back(kg::relation_candidate_json(relation));
    Json warnings = Json::array();
    for (const auto& warning : extraction.output.warnings) warnings.push_back(warning);
    Json meta = Json::object();
    meta["mode"] = "llm";
    Json payload = Json::object();
    payload["content_sha256"] = sha256_hex(cleaned_text);
    payload["entities"] = std::move(entities);
    payload["language_hint"] = language;
    payload["meta"] = std::move(meta);
    payload["model_id"] = extraction.model_label;
    payload["prompt_version"] = kg::kKgPromptVersion;
    payload["relations"] = std::move(relations);
    payload["warnings"] = std::move(warnings);
    return payload;
}

// The entities as the graph writes take them: the type of a new entity chosen from the
// model's word, the name, the text and the relations' roles; the document's language
// unless the model named one.
std::vector<entities::ExtractedEntity> entities_to_write(const kg::KgExtractOutput& output,
                                                         std::string_view cleaned_text, std::string_view language) {
    const std::string lower_text = to_lower_root(cleaned_text);
    const auto hints = kg::relation_role_hints(output.relations);
    std::vector<entities::ExtractedEntity> out;
    out.reserve(output.entities.size());
    for (const auto& candidate : output.entities) {
        entities::ExtractedEntity entity;
        entity.canonical_name = candidate.canonical_name;
        const std::string_view name = trim_white_space(candidate.canonical_name);
        entity.entity_type = std::string(kg::choose_entity_type(candidate.entity_type, name, lower_text, hints));
        const std::string_view code =
            candidate.language_code ? trim_white_space(*candidate.language_code) : std::string_view();
        entity.language = code.empty() ? std::string(language) : std::string(code);
        const std::size_t aliases = std::min(candidate.aliases.size(), entities::kMaxExtractedAliases);
        entity.aliases.assign(candidate.aliases.begin(),
                              candidate.aliases.begin() + static_cast<std::ptrdiff_t>(aliases));
        out.push_back(std::move(entity));
    }
    return out;
}

std::vector<entities::ExtractedRelation> relations_to_write(const kg::KgExtractOutput& output) {
    std::vector<entities::ExtractedRelation> out;
    out.reserve(output.relations.size());
    for (const auto& r : output.relations)
        out.push_back({r.from, r.relation_type, r.to, r.evidence_quote, r.confidence});
    return out;
}

}  // namespace

Result<std::optional<PreparedExtraction>, JobError> prepare_extraction(const WorkerContext& ctx,
                                                                       const ExtractEntities& job) {
    kg::GraphProviders providers(ctx.jwt_secret, ctx.pool, ctx.providers, ctx.local_providers_enabled);
    return prepare_extraction(ctx, job, providers);
}

Result<std::optional<PreparedExtraction>, JobError> prepare_extraction(const WorkerContext& ctx,
                                                                       const ExtractEntities& job,
                                                                       kg::GraphProviders& providers) {
    using Prepared = std::optional<PreparedExtraction>;
    db::Pool& pool = *ctx.pool;
    const std::string& doc_id = job.doc_id;

    // 1-3: the document, its raw text by kind, the cleaned text.
    const auto document =
        TRY(on_connection(pool, [&](db::Connection& c) { return documents::find_live_document(c, doc_id); }));
    if (!document) return Prepared{};
    const VaultId vault_id(document->vault_id);
    const auto raw =
        TRY(on_connection(pool, [&](db::Connection& c) { return load_kg_text(c, doc_id, document->doc_type); }));
    if (!raw) return Prepared{};
    std::string text = clean_kg_text(*raw);
    if (is_blank(text)) return Prepared{};

    // 4-6: language, guidance, newest version.
    // Remembered: a note's text was judged as it was written and as it is indexed.
    std::string language(indexing::remembered_language(text));
    std::vector<std::string> tags;
    std::optional<std::string> note_type;
    if (document->doc_type == "note") {
        const auto traits = TRY(on_connection(pool, [&](db::Connection& c) { return load_note_traits(c, doc_id); }));
        if (traits) {
            tags = traits->tags;
            note_type = traits->note_type;
        }
    }
    const auto guidance = kg::build_extraction_guidance(tags, note_type, document->doc_type);
    auto version = TRY(newest_version(pool, doc_id));

    // 7: the provider.
    const llm::ProviderHandle provider = providers.for_vault(vault_id.str());
    if (!provider || provider->name() == "mock")
        return std::unexpected(
            JobError(AppError::internal("KG extraction requires a configured LLM provider (not mock)")));

    // 8: the vault's names the text holds (a failed read leaves none).
    std::vector<std::string> known_entities;
    if (auto stored = entities::stored_entity_names(pool, vault_id, kg::known_entity_row_limit(text)))
        known_entities = kg::select_known_entities(*stored, kg::known_entity_scan_text(text));

    // 9-10: the extraction under the job's time limit.
    const std::uint64_t limit_secs = kg::compute_job_timeout_secs(kg::job_timeout_override(), text.size());
    auto extracted = kg::with_extraction_time_limit(limit_secs, ctx.stop, [&](const kg::CallBudget& budget) {
        const auto max_chars = static_cast<std::size_t>(kg::chunk_max_chars());
        return kg::extract_kg_chunked(provider, text, max_chars, language, guidance, known_entities, budget);
    });
    if (!extracted)
        return std::unexpected(
            JobError(AppError::internal(fmt::format("KG extraction timed out after {} seconds", limit_secs))));
    if (!*extracted)
        return std::unexpected(
            JobError(AppError::internal(fmt::format("KG extraction failed: {}", extracted->error().display()))));
    return Prepared(PreparedExtraction{
        .target = relations::ExtractionTarget{vault_id, doc_id, std::move(version), std::string(kg::kKgPromptVersion)},
        .text = std::move(text),
        .language = std::move(language),
        .known_entities = std::move(known_entities),
        .extraction = std::move(**extracted),
    });
}

Result<bool, JobError> write_extraction(db::Connection& conn, const PreparedExtraction& run) {
    const relations::ExtractionTarget& target = run.target;
    const kg::KgExtraction& extraction = run.extraction;

    // 11: what the previous run left.
    if (auto cleared = entities::clear_previous_extraction(conn, target.vault_id, target.doc_id); !cleared)
        return std::unexpected(JobError(cleared.error()));

    // 12: entities, aliases, mentions; the relations' ends.
    auto graph = entities::write_extracted_entities(conn, target, run.known_entities,
                                                    entities_to_write(extraction.output, run.text, run.language),
                                                    relations_to_write(extraction.output));
    if (!graph) return std::unexpected(graph_write_failure(std::move(graph).error()));

    // 13: the run's artifact.
    if (auto stale = derived_artifacts::mark_stale(conn, target.doc_id, kExtractionArtifact); !stale)
        return std::unexpected(JobError(stale.error()));
    const derived_artifacts::NewArtifact artifact{new_uuid_v4(),
                                                  target.doc_id,
                                                  target.doc_version_id,
                                                  std::string(kExtractionArtifact),
                                                  dump_json(extraction_payload(run.text, run.language, extraction)),
                                                  extraction.model_label,
                                                  std::string(kg::kKgPromptVersion),
                                                  now_rfc3339()};
    if (auto inserted = derived_artifacts::insert_artifact(conn, artifact); !inserted)
        return std::unexpected(JobError(inserted.error()));

    // 14: anchors, relations, evidence.
    std::map<std::string, std::string> names;
    for (const auto& entity : graph->entities) names[entity.entity_id] = entity.canonical_name;
    auto created = relations::write_extracted_relations(conn, target, run.text, names, graph->relations);
    if (!created) return std::unexpected(graph_write_failure(std::move(created).error()));
    return *created > 0;
}

void after_extraction_written(const WorkerContext& ctx, const PreparedExtraction& run, bool created_relations) {
    // 15: the check of the new relations.
    if (created_relations && kg::verification_enabled())
        (void)enqueue_job(*ctx.pool, VerifyRelations{run.target.doc_id}, run.target.vault_id.str());
}

std::vector<WrittenExtraction> write_extractions_together(
    db::Pool& pool, std::span<const PreparedExtraction* const> runs,
    const std::function<db::DbResult<void>(db::Connection&, std::size_t)>& finish) {
    std::vector<WrittenExtraction> out(runs.size());
    if (runs.empty()) return out;
    auto fail_all = [&](JobError error) {
        for (auto& run : out)
            if (!run.error) run.error = error;
        return out;
    };
    const auto graph_lock = entities::lock_vault_graph(runs.front()->target.vault_id);
    auto conn = pool.acquire();
    if (!conn) return fail_all(JobError(conn.error()));
    // The runs change a few dozen pages each, mostly leaves of the mention, anchor and
    // evidence indexes, and read as many again: with the default cache SQLite wrote changed
    // pages to the log before the commit and read them back, some several times.
    const db::LargerPageCache cache(**conn, kRunsCacheKib);
    auto tx = (*conn)->begin_immediate();
    if (!tx) return fail_all(JobError(tx.error()));
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (auto opened = (*conn)->exec("SAVEPOINT extraction_run"); !opened) return fail_all(JobError(opened.error()));
        Result<bool, JobError> written = std::unexpected(JobError("KG extraction write failed"));
        try {
            written = write_extraction(**conn, *runs[i]);
            if (written)
                if (auto finished = finish(**conn, i); !finished) written = std::unexpected(JobError(finished.error()));
        } catch (const std::exception& e) {
            written = std::unexpected(JobError(fmt::format("Job handler failed: {}", e.what())));
        }
        if (written) {
            out[i].created_relations = *written;
        } else {
            out[i].error = std::move(written).error();
            if (auto undone = (*conn)->exec("ROLLBACK TO extraction_run"); !undone)
                return fail_all(JobError(undone.error()));
        }
        if (auto released = (*conn)->exec("RELEASE extraction_run"); !released)
            return fail_all(JobError(released.error()));
    }
    if (auto done = tx->commit(); !done) return fail_all(JobError(done.error()));
    return out;
}

JobResult handle_extract_entities(const WorkerContext& ctx, const ExtractEntities& job) {
    auto prepared = TRY(prepare_extraction(ctx, job));
    if (!prepared) return {};
    // The run's writes commit together, under the vault's graph lock.
    bool created = false;
    {
        const auto graph_lock = entities::lock_vault_graph(prepared->target.vault_id);
        auto conn = ctx.pool->acquire();
        if (!conn) return std::unexpected(JobError(conn.error()));
        auto tx = (*conn)->begin_immediate();
        if (!tx) return std::unexpected(JobError(tx.error()));
        created = TRY(write_extraction(**conn, *prepared));
        if (auto done = tx->commit(); !done) return std::unexpected(JobError(done.error()));
    }
    after_extraction_written(ctx, *prepared, created);
    return {};
}

JobResult handle_verify_relations(const WorkerContext& ctx, const VerifyRelations& job) {
    db::Pool& pool = *ctx.pool;
    const std::string& doc_id = job.doc_id;

    const auto vault = TRY(documents::live_document_vault(pool, doc_id));
    if (!vault) return {};
    const VaultId vault_id(*vault);

    // The relations judged since the document's latest extraction are not asked again, so
    // a follow-up job moves on to the next ones.
    std::vector<std::string> judged;
    {
        auto payloads = derived_artifacts::payloads_since(pool, doc_id, kVerificationArtifact, kExtractionArtifact);
        if (!payloads) return std::unexpected(JobError(payloads.error()));
        for (const auto& payload : *payloads)
            for (auto& id : kg::judged_relation_ids(payload)) judged.push_back(std::move(id));
    }
    auto rows = relations::relations_to_verify(pool, vault_id, doc_id, judged,
                                               static_cast<std::int64_t>(kg::kVerifyBatchLimit) + 1);
    if (!rows) return std::unexpected(JobError(rows.error()));
    const bool more_qualified = rows->size() > kg::kVerifyBatchLimit;
    if (more_qualified) rows->resize(kg::kVerifyBatchLimit);
    if (rows->empty()) return {};

    const auto provider =
        kg::resolve_graph_provider(ctx.jwt_secret, ctx.pool, ctx.providers, ctx.local_providers_enabled, vault_id.str());
    if (!provider)
        return std::unexpected(
            JobError(AppError::internal("Relation verification requires a configured LLM provider")));
    const std::string provider_name = provider->name();
    if (provider_name == "mock")
        return std::unexpected(
            JobError(AppError::internal("Relation verification requires a real LLM provider (not mock)")));

    std::vector<kg::KgVerifyCandidate> candidates;
    for (const auto& row : *rows) {
        if (!row.quote) continue;
        const std::string_view quote = trim_white_space(*row.quote);
        if (quote.empty()) continue;
        candidates.push_back({row.relation_id, row.relation_type, row.from_name, row.to_name, std::string(quote)});
    }
    if (candidates.empty()) return {};

    auto answer = provider->complete_structured(kg::verification_request(candidates), kg::kKgVerifySchema, ctx.stop);
    Result<kg::KgVerifyOutput, llm::LlmError> output = std::unexpected(llm::LlmError::provider("no answer"));
    if (answer) {
        auto read = kg::read_verify_output(*answer);
        output = read ? Result<kg::KgVerifyOutput, llm::LlmError>(std::move(*read))
                      : std::unexpected(llm::LlmError::structured_output(std::move(read).error()));
    } else {
        output = std::unexpected(std::move(answer).error());
    }
    if (!output) {
        // Only a rate limit is worth another try; any other failure leaves the relations
        // as they are.
        if (output.error().kind() == llm::LlmError::Kind::RateLimited)
            return std::unexpected(JobError(std::move(output).error()));
        return {};
    }

    const auto version = TRY(newest_version(pool, doc_id));
    const std::string now = now_rfc3339();
    const std::string model_id = provider_name + ":structured";
    (void)derived_artifacts::mark_stale(pool, doc_id, kVerificationArtifact);
    (void)derived_artifacts::insert_artifact(
        pool, {new_uuid_v4(), doc_id, version, std::string(kVerificationArtifact),
               kg::verification_payload(candidates.size(), model_id, now, output->results), model_id,
               std::string(kg::kKgVerifyPromptVersion), now});

    std::unordered_map<std::string, std::string> verdicts;
    for (const auto& item : output->results) verdicts[item.relation_id] = item.verdict;
    bool changed = false;
    for (const auto& row : *rows) {
        if (!row.quote) continue;
        auto it = verdicts.find(row.relation_id);
        if (it == verdicts.end()) continue;
        std::optional<entities::RelationStatus> status;
        if (it->second == "accept") status = entities::RelationStatus::Accepted;
        if (it->second == "reject") status = entities::RelationStatus::Rejected;
        if (!status) continue;
        auto updated = relations::update_relation_status(pool, vault_id, row.relation_id, *status, std::nullopt);
        if (!updated) return std::unexpected(JobError(std::move(updated).error()));
        changed = true;
    }

    // More relations wait beyond this batch: another job takes them, as long as each job
    // settles some relation (the chain ends when a batch changes nothing).
    if (changed && more_qualified) (void)enqueue_job(pool, VerifyRelations{doc_id}, vault_id.str());
    return {};
}

}  // namespace lumeth::jobs
