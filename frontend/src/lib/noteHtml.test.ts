import { beforeEach, describe, expect, it, vi } from 'vitest';
import { plainNoteHtml } from './noteHtml';
import { sanitizeNoteHtml } from './sanitize';

// The editor's own HTML is read without the sanitizer library: the result must
// be exactly the sanitizer's, and everything else must be left to the sanitizer.

describe('plainNoteHtml', () => {
  it.each([
    '<p>Alpha beta</p><p>Second</p>',
    '  <h1>One</h1><h2>Two</h2><h3>Three</h3>\n',
    '<p><strong>b</strong> <em>i</em> <s>s</s> <u>u</u> <code>c</code> <b>b</b> <i>i</i> <del>d</del></p>',
    '<p><a rel="noopener noreferrer nofollow" href="https://example.com/a?b=1&amp;c=2">web</a></p>',
    '<p><a target="_blank" rel="opener" class="c" href="/notes/n1" title="Note">inner</a> <a href="mailto:a@b.c">m</a> <a href="#top">t</a></p>',
    '<p><a href="javascript:alert(1)">bad</a> <a href="//evil.example">scheme-less</a> <a href="">empty</a></p>',
    '<ol start="3" type="a"><li><p>three</p></li></ol><ul><li><p>one</p><ul><li><p>nested</p></li></ul></li></ul>',
    '<pre><code class="language-js">const a = 1;\n  return a &lt; 2;\n</code></pre>',
    '<blockquote><p>quoted</p></blockquote><hr><p>line<br>break</p>',
    '<p>x &lt;y&gt; &amp; z &lt;b&gt;not bold&lt;/b&gt;</p>',
    '<p>😀 한국어</p>',
  ])('%j reads as the sanitizer reads it', (html) => {
    const plain = plainNoteHtml(html);
    expect(plain).not.toBeNull();
    expect(plain).toBe(sanitizeNoteHtml(html));
  });

  it.each([
    '<p>a</p><script>alert(1)</script>',
    '<p onclick="x()">handler</p>',
    '<p style="color:red">styled</p>',
    '<p><img src="https://x.example/i.png" alt="pic"></p>',
    '<table><tr><td>cell</td></tr></table>',
    '<p><!-- comment --></p>',
    '<div>wrapper</div>',
    '<p><span>span</span></p>',
    '<p data-x="1">data</p>',
    '<p><a href=" https://padded.example ">padded</a></p>',
    '<p><a href="https://x.example" title="a>b">markup in a value</a></p>',
    '<title>head</title><p>body</p>',
    '<iframe src="https://x.example"></iframe>',
  ])('%j goes through the sanitizer', (html) => {
    expect(plainNoteHtml(html)).toBeNull();
  });
});

describe('loadNoteBodyReader', () => {
  // What it loads stays loaded for the page's life: each case starts on a page that has
  // loaded nothing yet.
  beforeEach(() => {
    vi.resetModules();
  });

  it.each([
    ['', false],
    ['  ', false],
    ['<p>the editor’s <strong>own</strong> <a rel="noopener noreferrer nofollow" href="/notes/a">HTML</a></p>', false],
    ['<p>pasted <span style="color:red">HTML</span></p>', true],
    ['# Plan', true],
  ])('%j has something to load first: %s', async (body, loads) => {
    const { loadNoteBodyReader } = await import('./noteBody');
    const loading = loadNoteBodyReader(body);
    expect(loading !== null).toBe(loads);
    await loading;
  });
});
