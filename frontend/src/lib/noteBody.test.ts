import { beforeAll, describe, expect, it } from 'vitest';
import { htmlToMarkdown } from './htmlToMarkdown';
import { markdownToHtml } from './markdown';
import { loadMarkdown } from './markdownLoader';
import { htmlPlainText, isHtmlBody, loadNoteBodyReader, noteBodyForEditor } from './noteBody';

// Markdown bodies need the conversion loaded and foreign HTML the sanitizer, as the note page loads them first.
beforeAll(() => Promise.all([loadMarkdown(), loadNoteBodyReader('<p onclick="x()">x</p>')]));

describe('markdown ↔ HTML', () => {
  it.each([
    ['headings', '# One\n\n## Two\n\n### Three'],
    ['bullets', '- first\n- second\n- third'],
    ['ordered', '1. first\n2. second'],
    ['nested list', '- outer\n  - inner'],
    ['fenced code', '```\nconst x = 1;\n  indented\n```'],
    ['inline code and marks', 'Some `code`, **bold**, _soft_ and ~~gone~~ text'],
    ['links', '[site](https://example.org) and [note](/notes/abc)'],
    ['quote and rule', '> quoted line\n\n---\n\nafter'],
    ['escaped marks', '\\# is no heading, 2 \\* 3'],
  ])('%s survive the round trip', (_name, markdown) => {
    const html = markdownToHtml(markdown);
    expect(htmlToMarkdown(html)).toBe(markdown);
    expect(markdownToHtml(htmlToMarkdown(html))).toBe(html);
  });

  it('reads the editor’s own HTML (paragraphs inside list items) as a tight list', () => {
    expect(htmlToMarkdown('<ul><li><p>one</p></li><li><p>two</p></li></ul><h2>Next</h2><p>text</p>')).toBe(
      '- one\n- two\n\n## Next\n\ntext',
    );
  });

  it.each([
    ['<p>a</p><script>alert(1)</script>', 'script'],
    ['<p>a</p><img src="x" onerror="alert(1)">', 'onerror'],
    ['<p><a href="javascript:alert(1)">x</a></p>', 'javascript:'],
    ['# Title\n\n<img src=x onerror=alert(1)>', 'onerror'],
    ['[x](javascript:alert(1))', 'javascript:'],
    ['<iframe src="https://evil.example"></iframe><p>kept</p>', 'iframe'],
  ])('a body %j loses %s before the editor sees it', (body, banned) => {
    expect(noteBodyForEditor(body).toLowerCase()).not.toContain(banned);
  });
});

describe('stored note bodies', () => {
  it.each([
    ['<p>text</p>', true],
    ['  <h2 class="x">Title</h2>', true],
    ['<hr/>', true],
    ['# Heading', false],
    ['plain words', false],
    ['<not-an-element> stays text', false],
    ['5 < 6 and <b>bold</b>', false],
    ['', false],
    [null, false],
  ])('isHtmlBody(%j) = %s', (body, expected) => {
    expect(isHtmlBody(body)).toBe(expected);
  });

  it.each([
    ['', ''],
    ['   ', ''],
    ['<p>kept <strong>as</strong> is</p>', '<p>kept <strong>as</strong> is</p>'],
    ['# Plan\n\n- one\n- two', '<h1>Plan</h1>\n<ul>\n<li>one</li>\n<li>two</li>\n</ul>'],
    ['just words', '<p>just words</p>'],
    ['<p><img src="https://tracker.example/p.png" alt="Chart"></p>', '<p><a href="https://tracker.example/p.png">Chart</a></p>'],
    ['![](https://example.org/i.png)', '<p><a href="https://example.org/i.png">https://example.org/i.png</a></p>'],
  ])('noteBodyForEditor(%j) = %j', (body, html) => {
    expect(noteBodyForEditor(body)).toBe(html);
  });

  it.each([
    ['', ''],
    ['plain  text\n here', 'plain text here'],
    ['<p>One</p><p>Two &amp; three</p>', 'One Two & three'],
    ['<ul><li><p>a</p></li><li><p>b</p></li></ul>', 'a b'],
    ['<p>x</p><script>var s = 1</script>', 'x'],
    ['<h1>T&#39;s</h1>', 'T’s'.replace('’', "'")],
  ])('htmlPlainText(%j) = %j', (html, text) => {
    expect(htmlPlainText(html)).toBe(text);
  });
});
