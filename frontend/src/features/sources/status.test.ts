import { describe, expect, it } from 'vitest';
import type { Translate } from '../../lib/time';
import { pipelineEtaText, pipelineStageKey, sourceProcessingState, summarizeSources } from './status';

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
