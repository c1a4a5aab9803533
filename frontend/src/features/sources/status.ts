import { formatDurationMs, type Translate } from '../../lib/time';

// Processing state of a source, derived on the client from its pipeline
// record and extraction fields.

export type SourceState = 'attention' | 'processing' | 'ready';

const norm = (value: string | null | undefined) => (value ?? '').trim().toLowerCase();

/** What the derivation reads of a source: a source record or list item fits. */
export interface SourceStatusFields {
  pipeline?: {
    state?: string | null;
    steps?: readonly { job_type: string; status: string; error_message: string | null }[] | null;
  } | null;
  extraction_status?: string | null;
  extraction_error?: string | null;
}

/** Why a source needs attention: the step that failed (its job type) and its error text. */
export interface SourceAttentionReason {
  stage: string | null;
  message: string;
  /** A reason the page words itself, in the interface language (the service words it in English). */
  known: KnownSourceReason | null;
}

/** The reasons the page knows: `no_model`, a step that needs a model and finds none set up. */
export type KnownSourceReason = 'no_model';

// The service's words for a step that found no model to call: the job runner reads the same
// phrases as that reason (it does not retry such a job). Any other error shows as it comes.
const NO_MODEL_PHRASES = [
  'no real llm provider',
  'no providers available',
  'no default provider',
  'requires a configured llm provider',
  'requires a real llm provider',
];

/** The known reason an error text states, or null. */
export function knownSourceReason(message: string): KnownSourceReason | null {
  const lowered = message.toLowerCase();
  return NO_MODEL_PHRASES.some((phrase) => lowered.includes(phrase)) ? 'no_model' : null;
}

/**
 * The error of the failed step that holds the source up (the last failed step that has a
 * text), else the extraction's own error; undefined when neither says anything.
 */
export function sourceAttentionReason(source: SourceStatusFields): SourceAttentionReason | undefined {
  const failed = (source.pipeline?.steps ?? []).filter(
    (step) => norm(step.status) === 'failed' && (step.error_message ?? '').trim() !== '',
  );
  const last = failed.at(-1);
  const reason = (stage: string | null, message: string) => ({ stage, message, known: knownSourceReason(message) });
  if (last) return reason(last.job_type, (last.error_message ?? '').trim());
  const extraction = (source.extraction_error ?? '').trim();
  return extraction !== '' ? reason(null, extraction) : undefined;
}

const ATTENTION_STATUSES = new Set([
  'failed',
  'error',
  'extraction_failed',
  'fetch_failed',
  'transcription_failed',
  'no_text_content',
  'no_api_key',
  'no_speech_detected',
  'empty_transcript',
]);

const PROCESSING_STATUSES = new Set([
  'queued',
  'pending',
  'processing',
  'running',
  'extracting',
  'indexing',
  'transcribing',
]);


export function sourceProcessingState(source: SourceStatusFields): SourceState {
  const pipelineState = norm(source.pipeline?.state);
  if (pipelineState === 'attention' || pipelineState === 'processing' || pipelineState === 'ready') {
    return pipelineState;
  }
  const status = norm(source.extraction_status);
  if ((source.extraction_error ?? '').trim() !== '' || ATTENTION_STATUSES.has(status)) return 'attention';
  if (PROCESSING_STATUSES.has(status)) return 'processing';
  return 'ready';
}

const STAGE_KEYS: Record<string, string> = {
  ParsePdf: 'pipeline.parse_pdf',
  ParseDocx: 'pipeline.parse_docx',
  TranscribeAudio: 'pipeline.transcribe_audio',
  FetchYouTubeTranscript: 'pipeline.fetch_transcript',
  IndexDocument: 'pipeline.indexing',
  ExtractEntities: 'pipeline.extract_entities',
  VerifyRelations: 'pipeline.verify_relations',
};

/** Key of the `common` namespace naming a pipeline stage, or undefined when there is no stage. */
export function pipelineStageKey(stage: string | null | undefined): string | undefined {
  if (!stage) return undefined;
  return STAGE_KEYS[stage] ?? 'pipeline.processing';
}

const KNOWN_REASON_KEYS: Record<KnownSourceReason, string> = {
  no_model: 'pipeline.no_model',
};

/**
 * "Identifying concepts failed: {error}", or the error alone when no step is known; a known
 * reason in the interface language, any other error text as the service wrote it.
 */
export function sourceAttentionText(reason: SourceAttentionReason, t: Translate): string {
  const message = reason.known ? t(KNOWN_REASON_KEYS[reason.known]) : reason.message;
  const key = pipelineStageKey(reason.stage);
  return key ? t('pipeline.failed', { step: t(key), message }) : message;
}

/** "About {duration} left", or undefined when the estimate is not a positive number. */
export function pipelineEtaText(etaMs: unknown, t: Translate): string | undefined {
  if (typeof etaMs !== 'number' || !Number.isFinite(etaMs) || etaMs <= 0) return undefined;
  return t('pipeline.eta', { duration: formatDurationMs(etaMs, t) });
}

export interface SourceStatusSummary {
  processing: number;
  attention: number;
}

export function summarizeSources(items: readonly SourceStatusFields[]): SourceStatusSummary {
  let processing = 0;
  let attention = 0;
  for (const item of items) {
    const state = sourceProcessingState(item);
    if (state === 'processing') processing += 1;
    else if (state === 'attention') attention += 1;
  }
  return { processing, attention };
}
