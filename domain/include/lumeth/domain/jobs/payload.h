// Job payloads: `JobType`, the 24 kinds of background work with the identifiers each one
// works on, its canonical text (the `payload` column of the job table, byte for byte the
// same for equal values, no whitespace) and the tolerant decoder of stored texts.
// Plain values and pure functions; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lumeth/base/json.h"
#include "lumeth/base/result.h"

namespace lumeth::jobs {

// The variants, in declaration order. Field order is the order of the written `data` object.
struct IndexNote {
    std::string doc_id;
};
struct IndexDocument {
    std::string doc_id;
};
struct UpdateDocumentProjectPayload {
    std::string doc_id;
    std::optional<std::string> project_id;
};
struct ExtractEntities {
    std::string doc_id;
};
struct VerifyRelations {
    std::string doc_id;
};
struct EmbedChunks {
    std::string doc_version_id;
};
struct DeleteDocument {
    std::string doc_id;
    std::string vault_id;
};
struct ParsePdf {
    std::string file_path;
    std::string doc_id;
};
struct ParseDocx {
    std::string file_path;
    std::string doc_id;
};
struct PackageSession {
    std::string session_id;
};
struct TranscribeAudio {
    std::string file_path;
    std::string doc_id;
};
struct FetchYouTubeTranscript {
    std::string video_id;
    std::string doc_id;
};
struct ExtractImageText {
    std::string file_path;
    std::string doc_id;
};
struct GenerateMemorySuggestions {
    std::string session_id;
    std::string vault_id;
};
struct RunSessionCompounding {
    std::string session_id;
    std::string vault_id;
    std::string user_id;
};
struct ReindexVault {
    std::string vault_id;
};
struct IngestSessionClaims {
    std::string session_id;
    std::string vault_id;
    std::string user_id;
};
struct IngestSessionClaimsDelta {
    std::string session_id;
    std::string vault_id;
    std::string user_id;
};
struct GenerateSessionSummary {
    std::string session_id;
};
struct GenerateSessionBrief {
    std::string session_id;
    std::string vault_id;
};
struct MergeSessionGraph {
    std::string session_id;
    std::string vault_id;
};
struct RefactorGraph {
    std::string vault_id;
    std::string user_id;
};
struct IncrementalGraphRefactor {
    std::string vault_id;
    std::optional<std::string> doc_id;
};
struct ScanLocalVault {
    std::string connection_id;
};

LUMETH_RECORD(IndexNote, doc_id)
LUMETH_RECORD(IndexDocument, doc_id)
LUMETH_RECORD(UpdateDocumentProjectPayload, doc_id, project_id)
LUMETH_RECORD(ExtractEntities, doc_id)
LUMETH_RECORD(VerifyRelations, doc_id)
LUMETH_RECORD(EmbedChunks, doc_version_id)
LUMETH_RECORD(DeleteDocument, doc_id, vault_id)
LUMETH_RECORD(ParsePdf, file_path, doc_id)
LUMETH_RECORD(ParseDocx, file_path, doc_id)
LUMETH_RECORD(PackageSession, session_id)
LUMETH_RECORD(TranscribeAudio, file_path, doc_id)
LUMETH_RECORD(FetchYouTubeTranscript, video_id, doc_id)
LUMETH_RECORD(ExtractImageText, file_path, doc_id)
LUMETH_RECORD(GenerateMemorySuggestions, session_id, vault_id)
LUMETH_RECORD(RunSessionCompounding, session_id, vault_id, user_id)
LUMETH_RECORD(ReindexVault, vault_id)
LUMETH_RECORD(IngestSessionClaims, session_id, vault_id, user_id)
LUMETH_RECORD(IngestSessionClaimsDelta, session_id, vault_id, user_id)
LUMETH_RECORD(GenerateSessionSummary, session_id)
LUMETH_RECORD(GenerateSessionBrief, session_id, vault_id)
LUMETH_RECORD(MergeSessionGraph, session_id, vault_id)
LUMETH_RECORD(RefactorGraph, vault_id, user_id)
LUMETH_RECORD(IncrementalGraphRefactor, vault_id, doc_id)
LUMETH_RECORD(ScanLocalVault, connection_id)

// One job's payload. Every `std::visit` over it must handle all 24 alternatives.
using JobType = std::variant<IndexNote, IndexDocument, UpdateDocumentProjectPayload, ExtractEntities, VerifyRelations,
                             EmbedChunks, DeleteDocument, ParsePdf, ParseDocx, PackageSession, TranscribeAudio,
                             FetchYouTubeTranscript, ExtractImageText, GenerateMemorySuggestions,
                             RunSessionCompounding, ReindexVault, IngestSessionClaims, IngestSessionClaimsDelta,
                             GenerateSessionSummary, GenerateSessionBrief, MergeSessionGraph, RefactorGraph,
                             IncrementalGraphRefactor, ScanLocalVault>;

inline constexpr std::size_t kJobTypeCount = std::variant_size_v<JobType>;

// The 24 variant names in declaration order.
const std::array<std::string_view, kJobTypeCount>& job_type_names();

// The variant's name ("IndexNote"): the `job_type` column and the payload's `type` member.
std::string_view type_name(const JobType& job);

// The canonical payload text: {"type":"<name>","data":{<fields in order>}} with no
// whitespace; an absent optional field is written as null, a byte that is not UTF-8 as
// U+FFFD. Cannot fail.
std::string serialize(const JobType& job);

// The stored form as a JSON value ({"type": ..., "data": {...}}), for answers.
Json to_json(const JobType& job);

// Decodes a stored payload text. The error is one message ending in
// " at line {} column {}", the place in the text where reading stopped.
Result<JobType, std::string> parse_job_payload(std::string_view text);

}  // namespace lumeth::jobs
