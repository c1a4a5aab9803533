import { describe, expect, it } from 'vitest';
import { markdownToHtml } from '../../lib/markdown';
import { savedAnswerMarkdown, savedAnswerTitle, type SavedAnswerLabels } from './savedAnswer';

const labels: SavedAnswerLabels = {
  heading: 'Saved answer',
  question: 'Question',
  answer: 'Answer',
  sources: 'Sources',
  confidence: 'Confidence',
  untitled: 'Untitled',
  kindLabel: (kind) => ({ note: 'Notes', source: 'Sources', insight: 'Insights' })[kind] ?? 'Sources',
  confidenceLabel: (value) => ({ high: 'High confidence', low: 'Low confidence' })[value],
};

describe('saved answer note', () => {
  it.each([
    ['short', 'Saved answer: short'],
    ['q'.repeat(200), `Saved answer: ${'q'.repeat(106)}`],
    ['😀'.repeat(130), `Saved answer: ${'😀'.repeat(106)}`],
  ])('title of %j', (query, expected) => {
    const title = savedAnswerTitle('Saved answer', query);
    expect(title).toBe(expected);
    expect(Array.from(title).length).toBeLessThanOrEqual(120);
  });

  it.each([
    {
      name: 'answer only',
      saved: { query: 'Why soil?', answer: 'Because roots.', citations: [] },
      expected: '# Saved answer\n\n## Question\nWhy soil?\n\n## Answer\nBecause roots.',
    },
    {
      name: 'sources and a known confidence',
      saved: {
        query: 'q',
        answer: 'a',
        citations: [
          { doc_id: 'n1', doc_type: 'note', title: 'Soil [draft]' },
          { doc_id: 'w1', doc_type: 'web', title: '' },
          { doc_id: '', doc_type: 'note', title: 'Lost' },
        ],
        confidence: 'high',
      },
      expected:
        '# Saved answer\n\n## Question\nq\n\n## Answer\na\n\n## Sources\n- [Soil \\[draft\\]](/notes/n1) · Notes\n- [Untitled](/sources/w1) · Sources\n- Lost · Notes\n\n## Confidence\nHigh confidence',
    },
    {
      name: 'an unknown confidence as it came',
      saved: { query: 'q', answer: 'a', citations: [], confidence: 'shaky' },
      expected: '# Saved answer\n\n## Question\nq\n\n## Answer\na\n\n## Confidence\nshaky',
    },
  ])('$name', ({ saved, expected }) => {
    expect(savedAnswerMarkdown(saved, labels)).toBe(expected);
  });

  it('becomes note HTML with headings, links and no raw HTML', () => {
    const html = markdownToHtml(
      savedAnswerMarkdown(
        { query: '<img src=x onerror=alert(1)>', answer: '<script>alert(1)</script>ok', citations: [{ doc_id: 'n1', doc_type: 'note', title: 'Soil' }] },
        labels,
      ),
    );
    expect(html).toContain('<h1>Saved answer</h1>');
    expect(html).toContain('<h2>Sources</h2>');
    expect(html).toContain('<a href="/notes/n1">Soil</a>');
    expect(html).not.toMatch(/<script|onerror/);
  });
});
