import { describe, expect, it } from 'vitest';
import type { Translate } from '../../lib/time';
import {
  pipelineEtaText,
  pipelineStageKey,
  sourceAttentionReason,
  sourceAttentionText,
  sourceProcessingState,
  summarizeSources,
} from './status';

// A translator that echoes the key and its values, so that tests read the choice made.
const t: Translate = (key, values) => (values ? `${key}${JSON.stringify(values)}` : key);

const MIN = 60_000;

describe('source processing state', () => {
  it.each([
    [{ pipeline: { state: ' Attention ' } }, 'attention'],
    [{ pipeline: { state: 'processing' }, extraction_error: 'x' }, 'processing'],
    [{ pipeline: { state: 'ready' }, extraction_status: 'failed' }, 'ready'],
    [{ pipeline: { state: 'complete' }, extraction_status: 'queued' }, 'processing'],
    [{ extraction_error: 'Could not fetch' }, 'attention'],
    [{ extraction_error: '   ', extraction_status: 'indexing' }, 'processing'],
    [{ extraction_status: 'NO_API_KEY' }, 'attention'],
    [{ extraction_status: 'empty_transcript' }, 'attention'],
    [{ extraction_status: 'transcribing' }, 'processing'],
    [{ extraction_status: 'completed' }, 'ready'],
    [{}, 'ready'],
  ])('%j → %s', (source, expected) => {
    expect(sourceProcessingState(source)).toBe(expected);
  });

  const step = (job_type: string, status: string, error_message: string | null = null) => ({ job_type, status, error_message });
  it.each([
    ['the failed step, the last one that says why', { pipeline: { steps: [step('IndexDocument', 'failed', 'first'), step('ExtractEntities', 'failed', ' KG extraction requires a provider ')] } }, { stage: 'ExtractEntities', message: 'KG extraction requires a provider', known: null }],
    ['a failed step without text is passed over', { pipeline: { steps: [step('IndexDocument', 'failed', 'disk full'), step('ExtractEntities', 'failed', '  ')] } }, { stage: 'IndexDocument', message: 'disk full', known: null }],
    ['steps that did not fail say nothing', { pipeline: { steps: [step('IndexDocument', 'completed', 'old')] }, extraction_error: 'Could not fetch' }, { stage: null, message: 'Could not fetch', known: null }],
    ['nothing to say', { pipeline: { steps: [] } }, undefined],
  ])('why a source needs attention: %s', (_what, source, expected) => {
    expect(sourceAttentionReason(source)).toEqual(expected);
  });

  it('names the failed step before its error', () => {
    expect(sourceAttentionText({ stage: 'ExtractEntities', message: 'no provider', known: null }, t)).toBe(
      'pipeline.failed{"step":"pipeline.extract_entities","message":"no provider"}',
    );
    expect(sourceAttentionText({ stage: null, message: 'Could not fetch', known: null }, t)).toBe('Could not fetch');
  });

  // The service words a missing model in English; the page says it in the person's language.
  it.each([
    ['Internal server error: KG extraction requires a configured LLM provider (not mock)', 'ExtractEntities', 'no_model'],
    ['Internal server error: Relation verification requires a real LLM provider (not mock)', 'VerifyRelations', 'no_model'],
    ['Provider error: No default provider configured', 'ExtractEntities', 'no_model'],
    ['No providers available for task', null, 'no_model'],
    ['LLM provider error: rate limited', 'ExtractEntities', null],
    ['Could not fetch the page', null, null],
  ])('the error "%s" (step %s) is the known reason %s', (message, stage, known) => {
    const reason = sourceAttentionReason(
      stage ? { pipeline: { steps: [step(stage, 'failed', message)] } } : { extraction_error: message },
    );
    expect(reason).toEqual({ stage, message, known });
    const shown = known ? 'pipeline.no_model' : message;
    expect(sourceAttentionText(reason!, t)).toBe(
      stage ? `pipeline.failed${JSON.stringify({ step: pipelineStageKey(stage), message: shown })}` : shown,
    );
  });

  it('counts processing and attention sources', () => {
    expect(
      summarizeSources([{ extraction_status: 'queued' }, { extraction_error: 'x' }, {}, { pipeline: { state: 'processing' } }]),
    ).toEqual({ processing: 2, attention: 1 });
  });

  it.each([
    ['ParsePdf', 'pipeline.parse_pdf'],
    ['FetchYouTubeTranscript', 'pipeline.fetch_transcript'],
    ['VerifyRelations', 'pipeline.verify_relations'],
    ['SomethingNew', 'pipeline.processing'],
    ['', undefined],
    [null, undefined],
  ])('stage %j → %j', (stage, key) => {
    expect(pipelineStageKey(stage)).toBe(key);
  });

  it.each([
    [0, undefined],
    [null, undefined],
    [45 * MIN, 'pipeline.eta{"duration":"time.duration_minutes{\\"count\\":45}"}'],
  ])('eta %j', (eta, expected) => {
    expect(pipelineEtaText(eta, t)).toBe(expected);
  });
});
