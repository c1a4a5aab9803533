import { describe, expect, it } from 'vitest';
import { markdownToHtml } from './markdown';

describe('markdownToHtml', () => {
  it.each([
    ['', ''],
    [null, ''],
    ['# Title', '<h1>Title</h1>'],
    ['Some **bold** and _soft_ text', '<p>Some <strong>bold</strong> and <em>soft</em> text</p>'],
    ['- one\n- two', '<ul>\n<li>one</li>\n<li>two</li>\n</ul>'],
    ['1. first\n2. second', '<ol>\n<li>first</li>\n<li>second</li>\n</ol>'],
    ['> quoted', '<blockquote>\n<p>quoted</p>\n</blockquote>'],
    ['`code`', '<p><code>code</code></p>'],
    ['[site](https://example.org)', '<p><a href="https://example.org">site</a></p>'],
    ['[note](/notes/1)', '<p><a href="/notes/1">note</a></p>'],
  ])('%j → %j', (markdown, html) => {
    expect(markdownToHtml(markdown)).toBe(html);
  });

  it.each([
    ['<script>alert(1)</script>after', 'script'],
    ['<img src=x onerror="alert(1)">', 'onerror'],
    ['[x](javascript:alert(1))', 'javascript:'],
    ['[x](JaVaScRiPt:alert(1))', 'javascript'],
    ['[x](//evil.example/a)', 'evil.example'],
    ['<iframe src="https://evil.example"></iframe>', 'iframe'],
    ['<a href="data:text/html,x">d</a>', 'data:'],
    ['<p style="position:fixed">s</p>', 'style'],
    ['<form action="/x"><button>go</button></form>', 'form'],
  ])('removes what %j smuggles in (%s)', (markdown, banned) => {
    expect(markdownToHtml(markdown).toLowerCase()).not.toContain(banned.toLowerCase());
  });

  it('keeps the text of removed markup', () => {
    expect(markdownToHtml('<span onclick="x()">kept</span>')).toContain('kept');
  });

  it('renders a table', () => {
    const html = markdownToHtml('| a | b |\n|---|---|\n| 1 | 2 |');
    expect(html).toContain('<table>');
    expect(html).toContain('<td>1</td>');
  });
});
