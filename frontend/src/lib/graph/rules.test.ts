import { describe, expect, it } from 'vitest';
import {
  captionAlignment,
  displayWidth,
  edgeLabelElement,
  edgeScore,
  edgeStyleForKind,
  neighbourhood,
  nodeColorForType,
  pairKey,
  PALETTE_SOURCES,
  relationLabel,
  resolveCustomProperty,
  resolveGraphPalette,
  truncateToWidth,
  type LabelTranslator,
} from './rules';

const catalogue: Record<string, string> = { relation_label_works_for: 'Works for' };
const t = Object.assign((key: string) => catalogue[key] ?? key, { has: (key: string) => key in catalogue }) as LabelTranslator;

describe('relation labels', () => {
  it.each([
    ['works_for', 'Works for'],
    ['grows_with', 'Grows With'],
    ['co_founder_of', 'Co Founder Of'],
    ['works_for_ceo', 'Works For CEO'],
    ['설립', '설립'],
    ['_', '_'],
    ['  gpus_and_llm ', 'GPUS And LLM'],
    ['café_owner', 'Café Owner'],
    ['設立_of', '設立 of'],
  ])('%s gives %s', (type, label) => {
    expect(relationLabel(t, type)).toBe(label);
  });
});

describe('display width and truncation', () => {
  it('counts Hangul, kana, ideographs and full-width forms as 2', () => {
    expect(displayWidth('abc')).toBe(3);
    expect(displayWidth('한국')).toBe(4);
    expect(displayWidth('かな漢字')).toBe(8);
    expect(displayWidth('ＡＢ')).toBe(4);
  });
  it.each([
    ['a'.repeat(30), 22, `${'a'.repeat(21)}…`],
    ['가'.repeat(12), 22, `${'가'.repeat(10)}…`],
    ['short', 22, 'short'],
    ['a'.repeat(22), 22, 'a'.repeat(22)],
  ])('%s at %i', (text, width, expected) => {
    expect(truncateToWidth(text, width)).toBe(expected);
  });
});

describe('pairs, captions and neighbourhoods', () => {
  it('shares one key for both directions', () => {
    expect(pairKey('a', 'b')).toBe(pairKey('b', 'a'));
    expect(pairKey('a', 'b')).toBe('a\u0000b');
  });
  it('puts a pair of two on both sides and follows id parity otherwise', () => {
    expect(captionAlignment('x', 0, 2)).toBe('top');
    expect(captionAlignment('x', 1, 2)).toBe('bottom');
    // 'b' = 98 (even), 'a' = 97 (odd): the index does not matter with three
    expect(captionAlignment('b', 2, 3)).toBe('top');
    expect(captionAlignment('a', 0, 3)).toBe('bottom');
    expect(captionAlignment('ab', 1, 1)).toBe('bottom');
  });
  const edges = [
    { from_entity_id: 'a', to_entity_id: 'b' },
    { from_entity_id: 'c', to_entity_id: 'b' },
    { from_entity_id: 'c', to_entity_id: 'd' },
    { from_entity_id: 'x', to_entity_id: 'y' },
  ];
  it.each([
    [0, ['a']],
    [1, ['a', 'b']],
    [2, ['a', 'b', 'c']],
    [3, ['a', 'b', 'c', 'd']],
    [9, ['a', 'b', 'c', 'd']],
  ])('%i steps from a', (steps, ids) => {
    expect([...neighbourhood('a', edges, steps)].sort()).toEqual(ids);
  });
});

describe('edge scores', () => {
  it.each([
    [{ status: 'inferred' }, 0.45 * 5.5 + 0.45 * 2.1],
    [{ status: 'accepted', quality_score: 1, confidence: 1, evidence_count: 9, merged_relation_count: 9 }, 5.5 + 2.1 + 2.4 + 1.35 + 0.22],
    [{ status: 'rejected', quality_score: -1, confidence: 2, evidence_count: -3, merged_relation_count: 0 }, 2.1 - 0.1],
    [{ status: 'edited', quality_score: 0.5, confidence: null }, 2.75 + 0.945 + 0.14],
  ])('%o', (edge, score) => {
    expect(edgeScore(edge)).toBeCloseTo(score, 6);
  });
});

describe('palette', () => {
  it('follows var() chains with their fallbacks, at most 8 deep', () => {
    const props: Record<string, string> = {
      '--a': 'var(--b)',
      '--b': 'var(--c, #123456)',
      '--c': '',
      '--loop': 'var(--loop)',
      '--plain': ' #abcdef ',
    };
    const read = (name: string) => props[name] ?? '';
    expect(resolveCustomProperty(read, '--a', '#000')).toBe('#123456');
    expect(resolveCustomProperty(read, '--plain', '#000')).toBe('#abcdef');
    expect(resolveCustomProperty(read, '--missing', '#000')).toBe('#000');
    expect(resolveCustomProperty(read, '--loop', '#fallback')).toBe('#fallback');
  });
  it('takes the theme fallback for unset properties and reads set ones', () => {
    document.documentElement.style.setProperty('--graph-edge-accent-brown', '#010203');
    const light = resolveGraphPalette(null, false);
    const dark = resolveGraphPalette(null, true);
    expect(light.accentBrown).toBe('#010203');
    expect(light.labelBg).toBe(PALETTE_SOURCES.labelBg[1]);
    expect(dark.labelBg).toBe(PALETTE_SOURCES.labelBg[2]);
    document.documentElement.style.removeProperty('--graph-edge-accent-brown');
  });
  it('colours nodes by type, topic as concept, anything else as other', () => {
    const palette = resolveGraphPalette(null, false);
    expect(nodeColorForType('topic', palette)).toBe(palette.entity_concept);
    expect(nodeColorForType('spaceship', palette)).toBe(palette.entity_other);
    expect(nodeColorForType('work', palette)).toBe(palette.entity_work);
  });
  it.each([
    ['anchors', true, 'selected', false, 'none'],
    ['anchors', false, 'edgeAccepted', false, 'none'],
    ['renames', false, 'accentBrown', true, 'none'],
    ['opens', false, 'accentBrown', true, 'none'],
    ['cites', false, 'accentBlue', false, 'none'],
    ['near', false, 'edgeAccepted', true, 'none'],
    ['follows', false, 'edgeAccepted', true, 'none'],
    ['contrasts', false, 'edgeAccepted', false, 'contrasts'],
    ['related_to', false, 'edgeAccepted', false, 'none'],
  ] as const)('%s (active %s)', (kind, active, colour, dashed, marker) => {
    const palette = resolveGraphPalette(null, false);
    expect(edgeStyleForKind(kind, active, palette)).toEqual({ color: palette[colour], dashed, marker });
  });
});

describe('edge label element', () => {
  it('holds text only, and lets clicks through unless visible and clickable', () => {
    let clicks = 0;
    const element = edgeLabelElement({ text: '<b>x</b>', color: '#000', selected: true, background: '#fff', border: '#ccc', visible: true, onClick: () => (clicks += 1) });
    expect(element.textContent).toBe('<b>x</b>');
    expect(element.children).toHaveLength(0);
    expect(element.style.pointerEvents).toBe('auto');
    expect(element.style.fontWeight).toBe('600');
    element.click();
    expect(clicks).toBe(1);
    edgeLabelElement({ text: 'y', color: '#000', selected: false, background: '#fff', border: '#ccc', visible: false, onClick: () => (clicks += 1) }, element);
    expect(element.textContent).toBe('');
    expect(element.style.opacity).toBe('0');
    expect(element.style.pointerEvents).toBe('none');
  });
});
