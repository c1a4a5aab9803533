import { history, undoDepth } from 'prosemirror-history';
import type { Node as ProseMirrorNode } from 'prosemirror-model';
import { EditorState, TextSelection, type Command } from 'prosemirror-state';
import { describe, expect, it } from 'vitest';
import {
  insertHorizontalRule,
  isMarkActive,
  isNodeActive,
  marks,
  nodes,
  toggleBlockquote,
  toggleBulletList,
  toggleHeading,
  toggleMark,
  toggleOrderedList,
} from './commands';
import { addressHref } from './plugins';
import { docToHtml, htmlToDoc } from './schema';

// Stored note bodies are the editor's HTML and stored annotations are positions
// in its documents. These tables hold what the editor made of each input when
// its documents were first stored: the HTML it hands back, the document size
// and the position of every text run and leaf. They must not change.

/** [position, text] of every text run, [position, type] of every other leaf. */
function runs(doc: ProseMirrorNode): [number, string][] {
  const out: [number, string][] = [];
  doc.descendants((node, pos) => {
    if (node.isText) out.push([pos, node.text ?? '']);
    else if (node.isLeaf) out.push([pos, node.type.name]);
  });
  return out;
}

// input HTML, HTML handed back, document size, runs
const STORED: [string, string, number, [number, string][]][] = [
    ["", "<p></p>", 2, []],
    ["   ", "<p></p>", 2, []],
    ["Just text", "<p>Just text</p>", 11, [[1, "Just text"]]],
    ["<p>Alpha beta gamma delta</p><p>Second gamma line</p>", "<p>Alpha beta gamma delta</p><p>Second gamma line</p>", 43, [[1, "Alpha beta gamma delta"], [25, "Second gamma line"]]],
    ["<h1>One</h1><h2>Two</h2><h3>Three</h3><h4>Four</h4><h5>Five</h5><h6>Six</h6>", "<h1>One</h1><h2>Two</h2><h3>Three</h3><p>Four</p><p>Five</p><p>Six</p>", 34, [[1, "One"], [6, "Two"], [11, "Three"], [18, "Four"], [24, "Five"], [30, "Six"]]],
    ["<p><strong>b</strong> <b>b2</b> <b style=\"font-weight: normal\">n</b> <em>i</em> <i>i2</i> <s>s</s> <del>d</del> <strike>k</strike> <code>c</code> <u>u</u></p>", "<p><strong>b</strong> <strong>b2</strong> n <em>i</em> <em>i2</em> <s>s</s> <s>d</s> <s>k</s> <code>c</code> <u>u</u></p>", 23, [[1, "b"], [2, " "], [3, "b2"], [5, " n "], [8, "i"], [9, " "], [10, "i2"], [12, " "], [13, "s"], [14, " "], [15, "d"], [16, " "], [17, "k"], [18, " "], [19, "c"], [20, " "], [21, "u"]]],
    ["<p><strong><em>both</em></strong> <em><strong>both2</strong></em> <a href=\"https://example.com\"><strong>bl</strong></a> <strong><a href=\"https://example.com\">lb</a></strong> <code><strong>cb</strong></code></p>", "<p><strong><em>both</em></strong> <strong><em>both2</em></strong> <a rel=\"noopener noreferrer nofollow\" href=\"https://example.com\"><strong>bl</strong></a> <a rel=\"noopener noreferrer nofollow\" href=\"https://example.com\"><strong>lb</strong></a> <code>cb</code></p>", 21, [[1, "both"], [5, " "], [6, "both2"], [11, " "], [12, "bl"], [14, " "], [15, "lb"], [17, " "], [18, "cb"]]],
    ["<p><span style=\"font-weight: bold\">sb</span> <span style=\"font-style: italic\">si</span> <span style=\"text-decoration: line-through\">st</span> <span style=\"text-decoration: underline\">su</span></p>", "<p><strong>sb</strong> <em>si</em> <s>st</s> <u>su</u></p>", 13, [[1, "sb"], [3, " "], [4, "si"], [6, " "], [7, "st"], [9, " "], [10, "su"]]],
    ["<p><a href=\"https://example.com/a?b=1&amp;c=2\">web</a> <a href=\"javascript:alert(1)\">bad</a> <a href=\"/notes/n1\" title=\"Note\">inner</a> <a href=\"mailto:a@b.c\">mail</a> <a href=\"https://x.y\" target=\"_blank\" rel=\"opener\" class=\"c\">attrs</a> <a>nohref</a> <a href=\"#top\">hash</a></p>", "<p><a rel=\"noopener noreferrer nofollow\" href=\"https://example.com/a?b=1&amp;c=2\">web</a> bad <a rel=\"noopener noreferrer nofollow\" href=\"/notes/n1\" title=\"Note\">inner</a> <a rel=\"noopener noreferrer nofollow\" href=\"mailto:a@b.c\">mail</a> <a target=\"_blank\" rel=\"opener\" class=\"c\" href=\"https://x.y\">attrs</a> nohref <a rel=\"noopener noreferrer nofollow\" href=\"#top\">hash</a></p>", 38, [[1, "web"], [4, " bad "], [9, "inner"], [14, " "], [15, "mail"], [19, " "], [20, "attrs"], [25, " nohref "], [33, "hash"]]],
    ["<ul><li><p>one</p></li><li><p>two</p><ul><li><p>nested</p></li></ul></li></ul><ol start=\"3\"><li><p>three</p></li></ol><ol type=\"a\"><li>alpha</li></ol><ol style=\"list-style-type: upper-roman\"><li>roman</li></ol>", "<ul><li><p>one</p></li><li><p>two</p><ul><li><p>nested</p></li></ul></li></ul><ol start=\"3\"><li><p>three</p></li></ol><ol type=\"a\"><li><p>alpha</p></li></ol><ol type=\"I\"><li><p>roman</p></li></ol>", 61, [[3, "one"], [10, "two"], [17, "nested"], [31, "three"], [42, "alpha"], [53, "roman"]]],
    ["<ul><li>plain item</li><li><strong>bold item</strong> tail</li></ul>", "<ul><li><p>plain item</p></li><li><p><strong>bold item</strong> tail</p></li></ul>", 34, [[3, "plain item"], [17, "bold item"], [26, " tail"]]],
    ["<blockquote><p>quoted</p></blockquote><blockquote>raw quote</blockquote>", "<blockquote><p>quoted</p></blockquote><blockquote><p>raw quote</p></blockquote>", 23, [[2, "quoted"], [12, "raw quote"]]],
    ["<pre><code class=\"language-js\">const a = 1;\n  return a;\n</code></pre><pre>plain\npre</pre>", "<pre><code class=\"language-js\">const a = 1;\n  return a;\n</code></pre><pre><code>plain\npre</code></pre>", 38, [[1, "const a = 1;\n  return a;\n"], [28, "plain\npre"]]],
    ["<p>line one<br>line two</p><hr><p>after rule</p>", "<p>line one<br>line two</p><hr><p>after rule</p>", 32, [[1, "line one"], [9, "hardBreak"], [10, "line two"], [19, "horizontalRule"], [21, "after rule"]]],
    ["<div>in div</div><span>in span</span><section><p>sec</p></section>", "<p>in div</p><p>in span</p><p>sec</p>", 22, [[1, "in div"], [9, "in span"], [18, "sec"]]],
    ["<table><tr><td>cell a</td><td>cell b</td></tr></table>", "<p>cell acell b</p>", 14, [[1, "cell acell b"]]],
    ["<p>image <img src=\"https://x.y/i.png\" alt=\"pic\"> end</p>", "<p>image end</p>", 11, [[1, "image end"]]],
    ["<h2>Part</h2>\n<ul>\n<li>one</li>\n</ul>\n<p>end</p>\n", "<h2>Part</h2><ul><li><p>one</p></li></ul><p>end</p>", 20, [[1, "Part"], [9, "one"], [16, "end"]]],
    ["<p>  spaced   text  </p>\n\n<p>\n  indented\n</p>", "<p>spaced text</p><p>indented</p>", 23, [[1, "spaced text"], [14, "indented"]]],
    ["<p><strong>Related links</strong></p><ul><li><p><a href=\"/notes/abc?returnTo=%2Fnotes%2Fx\">Title &amp; more</a></p></li></ul>", "<p><strong>Related links</strong></p><ul><li><p><a rel=\"noopener noreferrer nofollow\" href=\"/notes/abc?returnTo=%2Fnotes%2Fx\">Title &amp; more</a></p></li></ul>", 33, [[1, "Related links"], [18, "Title & more"]]],
    ["<p>😀 emoji 한국어 ü</p><p>tail</p>", "<p>😀 emoji 한국어 ü</p><p>tail</p>", 22, [[1, "😀 emoji 한국어 ü"], [17, "tail"]]],
    ["<p></p><p>empty before</p><p></p>", "<p></p><p>empty before</p><p></p>", 18, [[3, "empty before"]]],
    ["<h1><em>Head</em> <code>code</code></h1><p>x &lt;y&gt; &amp; z</p>", "<h1><em>Head</em> <code>code</code></h1><p>x &lt;y&gt; &amp; z</p>", 22, [[1, "Head"], [5, " "], [6, "code"], [12, "x <y> & z"]]],
    ["<ul><li></li></ul><ol><li><h2>heading item</h2></li></ol>", "<ul><li><p></p></li></ul><ol><li><p></p></li></ol><h2>heading item</h2>", 26, [[13, "heading item"]]],
    ["<blockquote><ul><li>q item</li></ul><pre><code>code in quote</code></pre></blockquote>", "<blockquote><ul><li><p>q item</p></li></ul><pre><code>code in quote</code></pre></blockquote>", 29, [[4, "q item"], [14, "code in quote"]]],
    ["<p>a<code>code</code>b <s><em>se</em></s> <u><strong>ub</strong></u></p>", "<p>a<code>code</code>b <em><s>se</s></em> <strong><u>ub</u></strong></p>", 14, [[1, "a"], [2, "code"], [6, "b "], [8, "se"], [10, " "], [11, "ub"]]],
    ["<script>alert(1)</script><style>p{}</style><p onclick=\"x()\">ok</p>", "<p>ok</p>", 4, [[1, "ok"]]],
    ["<h3>Saved answer</h3><p>The answer [1] with <a href=\"https://example.org/page\">a link</a>.</p><h2>Sources</h2><ol><li><p>Source one</p></li></ol>", "<h3>Saved answer</h3><p>The answer [1] with <a rel=\"noopener noreferrer nofollow\" href=\"https://example.org/page\">a link</a>.</p><h2>Sources</h2><ol><li><p>Source one</p></li></ol>", 68, [[1, "Saved answer"], [15, "The answer [1] with "], [35, "a link"], [41, "."], [44, "Sources"], [55, "Source one"]]],
];

describe('editor documents', () => {
  it.each(STORED)('%j', (input, html, size, expected) => {
    const doc = htmlToDoc(input);
    expect(docToHtml(doc)).toBe(html);
    expect(doc.content.size).toBe(size);
    expect(runs(doc)).toEqual(expected);
    // what it hands back reads as the same document
    expect(docToHtml(htmlToDoc(html))).toBe(html);
  });
});

describe('HTML the editor wrote, read keeping its white space', () => {
  it.each(STORED)('reads the HTML handed back for %j as the same document', (input) => {
    const doc = htmlToDoc(input);
    expect(htmlToDoc(docToHtml(doc), 'keep').eq(doc)).toBe(true);
  });

  // the editor's HTML, what the stored-body reading makes of it
  it.each([
    ['<p>First. </p>', '<p>First.</p>'],
    ['<p>a  b</p>', '<p>a b</p>'],
    ['<p>  lead and trail  </p><p> </p>', '<p>lead and trail</p><p></p>'],
    ['<p>line<br> after a break</p>', '<p>line<br>after a break</p>'],
    ['<h2>Head </h2><ul><li><p>item  </p></li></ul><blockquote><p> quoted</p></blockquote>', '<h2>Head</h2><ul><li><p>item</p></li></ul><blockquote><p>quoted</p></blockquote>'],
    ['<p>a <strong> bold </strong> <em>b</em> </p>', '<p>a <strong>bold </strong><em>b</em></p>'],
    ['<p>no&nbsp; break</p>', '<p>no&nbsp; break</p>'],
    ['<pre><code>\n</code></pre>', '<pre><code></code></pre>'],
  ])('%j comes back whole (read as a stored body: %j)', (html, collapsed) => {
    expect(docToHtml(htmlToDoc(html, 'keep'))).toBe(html);
    expect(docToHtml(htmlToDoc(html))).toBe(collapsed);
  });

  it('a document typed with blanks at the end and in runs, caret after them, comes back with the caret at the same place', () => {
    let state = EditorState.create({ doc: htmlToDoc('') });
    for (const text of ['First. ', 'a  ']) state = state.apply(state.tr.insertText(text));
    const doc = htmlToDoc(docToHtml(state.doc), 'keep');
    expect(doc.eq(state.doc)).toBe(true);
    expect(doc.textBetween(0, state.selection.head)).toBe('First. a  ');
  });

  it('markdown made into HTML: layout between blocks goes, a line break in a paragraph is a blank, runs stay', () => {
    const html = '<p>line one\nline  two</p>\n<ul>\n<li>one<ul>\n<li>two</li>\n</ul>\n</li>\n</ul>\n<pre><code>a\n  b\n</code></pre>\n';
    expect(docToHtml(htmlToDoc(html, 'keep'))).toBe('<p>line one line  two</p><ul><li><p>one</p><ul><li><p>two</p></li></ul></li></ul><pre><code>a\n  b\n</code></pre>');
  });
});

const COMMANDS: Record<string, Command> = {
  bold: toggleMark(marks.bold!),
  italic: toggleMark(marks.italic!),
  strike: toggleMark(marks.strike!),
  code: toggleMark(marks.code!),
  h1: toggleHeading(1),
  h2: toggleHeading(2),
  h3: toggleHeading(3),
  bullets: toggleBulletList,
  ordered: toggleOrderedList,
  quote: toggleBlockquote,
  rule: insertHorizontalRule,
};

/** The toolbar's pressed states, in its order: bold, italic, strike, code, h1-h3, bullets, ordered, quote. */
function pressed(state: EditorState): string {
  return [
    isMarkActive(state, marks.bold!),
    isMarkActive(state, marks.italic!),
    isMarkActive(state, marks.strike!),
    isMarkActive(state, marks.code!),
    isNodeActive(state, nodes.heading!, { level: 1 }),
    isNodeActive(state, nodes.heading!, { level: 2 }),
    isNodeActive(state, nodes.heading!, { level: 3 }),
    isNodeActive(state, nodes.bulletList!),
    isNodeActive(state, nodes.orderedList!),
    isNodeActive(state, nodes.blockquote!),
  ]
    .map((on) => (on ? 1 : 0))
    .join('');
}

describe('toolbar commands', () => {
  // document, selection, command, applies, HTML after, selection after, pressed states after, undoable
  // (a horizontal rule goes after a selected passage, which it keeps)
  it.each<[string, number, number, string, boolean, string, [number, number], string, boolean]>([
    ["<p>Alpha beta</p><p>Second</p>", 1, 6, "bold", true, "<p><strong>Alpha</strong> beta</p><p>Second</p>", [1, 6], "1000000000", true],
    ["<p>Alpha beta</p><p>Second</p>", 1, 6, "italic", true, "<p><em>Alpha</em> beta</p><p>Second</p>", [1, 6], "0100000000", true],
    ["<p>Alpha beta</p><p>Second</p>", 1, 6, "strike", true, "<p><s>Alpha</s> beta</p><p>Second</p>", [1, 6], "0010000000", true],
    ["<p>Alpha beta</p><p>Second</p>", 1, 6, "code", true, "<p><code>Alpha</code> beta</p><p>Second</p>", [1, 6], "0001000000", true],
    ["<p>Alpha beta</p><p>Second</p>", 1, 6, "h1", true, "<h1>Alpha beta</h1><p>Second</p>", [1, 6], "0000100000", true],
    ["<p>Alpha beta</p><p>Second</p>", 1, 6, "h2", true, "<h2>Alpha beta</h2><p>Second</p>", [1, 6], "0000010000", true],
    ["<p>Alpha beta</p><p>Second</p>", 1, 6, "h3", true, "<h3>Alpha beta</h3><p>Second</p>", [1, 6], "0000001000", true],
    ["<p>Alpha beta</p><p>Second</p>", 1, 6, "bullets", true, "<ul><li><p>Alpha beta</p></li></ul><p>Second</p>", [3, 8], "0000000100", true],
    ["<p>Alpha beta</p><p>Second</p>", 1, 6, "ordered", true, "<ol><li><p>Alpha beta</p></li></ol><p>Second</p>", [3, 8], "0000000010", true],
    ["<p>Alpha beta</p><p>Second</p>", 1, 6, "quote", true, "<blockquote><p>Alpha beta</p></blockquote><p>Second</p>", [2, 7], "0000000001", true],
    ["<p>Alpha beta</p><p>Second</p>", 1, 6, "rule", true, "<p>Alpha</p><hr><p> beta</p><p>Second</p>", [9, 9], "0000000000", true],
    ["<p>Alpha beta</p><p>Second</p>", 3, 3, "bold", true, "<p>Alpha beta</p><p>Second</p>", [3, 3], "1000000000", false],
    ["<p>Alpha beta</p><p>Second</p>", 3, 3, "italic", true, "<p>Alpha beta</p><p>Second</p>", [3, 3], "0100000000", false],
    ["<p>Alpha beta</p><p>Second</p>", 3, 3, "strike", true, "<p>Alpha beta</p><p>Second</p>", [3, 3], "0010000000", false],
    ["<p>Alpha beta</p><p>Second</p>", 3, 3, "code", true, "<p>Alpha beta</p><p>Second</p>", [3, 3], "0001000000", false],
    ["<p>Alpha beta</p><p>Second</p>", 3, 3, "h1", true, "<h1>Alpha beta</h1><p>Second</p>", [3, 3], "0000100000", true],
    ["<p>Alpha beta</p><p>Second</p>", 3, 3, "h2", true, "<h2>Alpha beta</h2><p>Second</p>", [3, 3], "0000010000", true],
    ["<p>Alpha beta</p><p>Second</p>", 3, 3, "h3", true, "<h3>Alpha beta</h3><p>Second</p>", [3, 3], "0000001000", true],
    ["<p>Alpha beta</p><p>Second</p>", 3, 3, "bullets", true, "<ul><li><p>Alpha beta</p></li></ul><p>Second</p>", [5, 5], "0000000100", true],
    ["<p>Alpha beta</p><p>Second</p>", 3, 3, "ordered", true, "<ol><li><p>Alpha beta</p></li></ol><p>Second</p>", [5, 5], "0000000010", true],
    ["<p>Alpha beta</p><p>Second</p>", 3, 3, "quote", true, "<blockquote><p>Alpha beta</p></blockquote><p>Second</p>", [4, 4], "0000000001", true],
    ["<p>Alpha beta</p><p>Second</p>", 3, 3, "rule", true, "<p>Al</p><hr><p>pha beta</p><p>Second</p>", [6, 6], "0000000000", true],
    ["<p>Alpha beta</p><p>Second</p>", 3, 15, "bold", true, "<p>Al<strong>pha beta</strong></p><p><strong>Se</strong>cond</p>", [3, 15], "1000000000", true],
    ["<p>Alpha beta</p><p>Second</p>", 3, 15, "italic", true, "<p>Al<em>pha beta</em></p><p><em>Se</em>cond</p>", [3, 15], "0100000000", true],
    ["<p>Alpha beta</p><p>Second</p>", 3, 15, "strike", true, "<p>Al<s>pha beta</s></p><p><s>Se</s>cond</p>", [3, 15], "0010000000", true],
    ["<p>Alpha beta</p><p>Second</p>", 3, 15, "code", true, "<p>Al<code>pha beta</code></p><p><code>Se</code>cond</p>", [3, 15], "0001000000", true],
    ["<p>Alpha beta</p><p>Second</p>", 3, 15, "h1", true, "<h1>Alpha beta</h1><h1>Second</h1>", [3, 15], "0000100000", true],
    ["<p>Alpha beta</p><p>Second</p>", 3, 15, "h2", true, "<h2>Alpha beta</h2><h2>Second</h2>", [3, 15], "0000010000", true],
    ["<p>Alpha beta</p><p>Second</p>", 3, 15, "h3", true, "<h3>Alpha beta</h3><h3>Second</h3>", [3, 15], "0000001000", true],
    ["<p>Alpha beta</p><p>Second</p>", 3, 15, "bullets", true, "<ul><li><p>Alpha beta</p></li><li><p>Second</p></li></ul>", [5, 19], "0000000100", true],
    ["<p>Alpha beta</p><p>Second</p>", 3, 15, "ordered", true, "<ol><li><p>Alpha beta</p></li><li><p>Second</p></li></ol>", [5, 19], "0000000010", true],
    ["<p>Alpha beta</p><p>Second</p>", 3, 15, "quote", true, "<blockquote><p>Alpha beta</p><p>Second</p></blockquote>", [4, 16], "0000000001", true],
    ["<p>Alpha beta</p><p>Second</p>", 3, 15, "rule", true, "<p>Alpha beta</p><p>Se</p><hr><p>cond</p>", [18, 18], "0000000000", true],
    ["<h2>Head</h2><p>Text</p>", 2, 4, "bold", true, "<h2>H<strong>ea</strong>d</h2><p>Text</p>", [2, 4], "1000010000", true],
    ["<h2>Head</h2><p>Text</p>", 2, 4, "italic", true, "<h2>H<em>ea</em>d</h2><p>Text</p>", [2, 4], "0100010000", true],
    ["<h2>Head</h2><p>Text</p>", 2, 4, "strike", true, "<h2>H<s>ea</s>d</h2><p>Text</p>", [2, 4], "0010010000", true],
    ["<h2>Head</h2><p>Text</p>", 2, 4, "code", true, "<h2>H<code>ea</code>d</h2><p>Text</p>", [2, 4], "0001010000", true],
    ["<h2>Head</h2><p>Text</p>", 2, 4, "h1", true, "<h1>Head</h1><p>Text</p>", [2, 4], "0000100000", true],
    ["<h2>Head</h2><p>Text</p>", 2, 4, "h2", true, "<p>Head</p><p>Text</p>", [2, 4], "0000000000", true],
    ["<h2>Head</h2><p>Text</p>", 2, 4, "h3", true, "<h3>Head</h3><p>Text</p>", [2, 4], "0000001000", true],
    ["<h2>Head</h2><p>Text</p>", 2, 4, "bullets", true, "<ul><li><p>Head</p></li></ul><p>Text</p>", [4, 6], "0000000100", true],
    ["<h2>Head</h2><p>Text</p>", 2, 4, "ordered", true, "<ol><li><p>Head</p></li></ol><p>Text</p>", [4, 6], "0000000010", true],
    ["<h2>Head</h2><p>Text</p>", 2, 4, "quote", true, "<blockquote><h2>Head</h2></blockquote><p>Text</p>", [3, 5], "0000010001", true],
    ["<h2>Head</h2><p>Text</p>", 2, 4, "rule", true, "<h2>Hea</h2><hr><h2>d</h2><p>Text</p>", [7, 7], "0000010000", true],
    ["<ul><li><p>one</p></li><li><p>two</p></li></ul>", 4, 4, "bold", true, "<ul><li><p>one</p></li><li><p>two</p></li></ul>", [4, 4], "1000000100", false],
    ["<ul><li><p>one</p></li><li><p>two</p></li></ul>", 4, 4, "italic", true, "<ul><li><p>one</p></li><li><p>two</p></li></ul>", [4, 4], "0100000100", false],
    ["<ul><li><p>one</p></li><li><p>two</p></li></ul>", 4, 4, "strike", true, "<ul><li><p>one</p></li><li><p>two</p></li></ul>", [4, 4], "0010000100", false],
    ["<ul><li><p>one</p></li><li><p>two</p></li></ul>", 4, 4, "code", true, "<ul><li><p>one</p></li><li><p>two</p></li></ul>", [4, 4], "0001000100", false],
    ["<ul><li><p>one</p></li><li><p>two</p></li></ul>", 4, 4, "h1", true, "<h1>one</h1><ul><li><p>two</p></li></ul>", [2, 2], "0000100000", true],
    ["<ul><li><p>one</p></li><li><p>two</p></li></ul>", 4, 4, "h2", true, "<h2>one</h2><ul><li><p>two</p></li></ul>", [2, 2], "0000010000", true],
    ["<ul><li><p>one</p></li><li><p>two</p></li></ul>", 4, 4, "h3", true, "<h3>one</h3><ul><li><p>two</p></li></ul>", [2, 2], "0000001000", true],
    ["<ul><li><p>one</p></li><li><p>two</p></li></ul>", 4, 4, "bullets", true, "<p>one</p><ul><li><p>two</p></li></ul>", [2, 2], "0000000000", true],
    ["<ul><li><p>one</p></li><li><p>two</p></li></ul>", 4, 4, "ordered", true, "<ol><li><p>one</p></li><li><p>two</p></li></ol>", [4, 4], "0000000010", true],
    ["<ul><li><p>one</p></li><li><p>two</p></li></ul>", 4, 4, "quote", false, "<ul><li><p>one</p></li><li><p>two</p></li></ul>", [4, 4], "0000000100", false],
    ["<ul><li><p>one</p></li><li><p>two</p></li></ul>", 4, 4, "rule", true, "<ul><li><p>o</p><hr><p>ne</p></li><li><p>two</p></li></ul>", [7, 7], "0000000100", true],
    ["<ol><li><p>one</p></li></ol>", 4, 4, "bold", true, "<ol><li><p>one</p></li></ol>", [4, 4], "1000000010", false],
    ["<ol><li><p>one</p></li></ol>", 4, 4, "italic", true, "<ol><li><p>one</p></li></ol>", [4, 4], "0100000010", false],
    ["<ol><li><p>one</p></li></ol>", 4, 4, "strike", true, "<ol><li><p>one</p></li></ol>", [4, 4], "0010000010", false],
    ["<ol><li><p>one</p></li></ol>", 4, 4, "code", true, "<ol><li><p>one</p></li></ol>", [4, 4], "0001000010", false],
    ["<ol><li><p>one</p></li></ol>", 4, 4, "h1", true, "<h1>one</h1>", [2, 2], "0000100000", true],
    ["<ol><li><p>one</p></li></ol>", 4, 4, "h2", true, "<h2>one</h2>", [2, 2], "0000010000", true],
    ["<ol><li><p>one</p></li></ol>", 4, 4, "h3", true, "<h3>one</h3>", [2, 2], "0000001000", true],
    ["<ol><li><p>one</p></li></ol>", 4, 4, "bullets", true, "<ul><li><p>one</p></li></ul>", [4, 4], "0000000100", true],
    ["<ol><li><p>one</p></li></ol>", 4, 4, "ordered", true, "<p>one</p>", [2, 2], "0000000000", true],
    ["<ol><li><p>one</p></li></ol>", 4, 4, "quote", false, "<ol><li><p>one</p></li></ol>", [4, 4], "0000000010", false],
    ["<ol><li><p>one</p></li></ol>", 4, 4, "rule", true, "<ol><li><p>o</p><hr><p>ne</p></li></ol>", [7, 7], "0000000010", true],
    ["<blockquote><p>quoted</p></blockquote>", 3, 5, "bold", true, "<blockquote><p>q<strong>uo</strong>ted</p></blockquote>", [3, 5], "1000000001", true],
    ["<blockquote><p>quoted</p></blockquote>", 3, 5, "italic", true, "<blockquote><p>q<em>uo</em>ted</p></blockquote>", [3, 5], "0100000001", true],
    ["<blockquote><p>quoted</p></blockquote>", 3, 5, "strike", true, "<blockquote><p>q<s>uo</s>ted</p></blockquote>", [3, 5], "0010000001", true],
    ["<blockquote><p>quoted</p></blockquote>", 3, 5, "code", true, "<blockquote><p>q<code>uo</code>ted</p></blockquote>", [3, 5], "0001000001", true],
    ["<blockquote><p>quoted</p></blockquote>", 3, 5, "h1", true, "<blockquote><h1>quoted</h1></blockquote>", [3, 5], "0000100001", true],
    ["<blockquote><p>quoted</p></blockquote>", 3, 5, "h2", true, "<blockquote><h2>quoted</h2></blockquote>", [3, 5], "0000010001", true],
    ["<blockquote><p>quoted</p></blockquote>", 3, 5, "h3", true, "<blockquote><h3>quoted</h3></blockquote>", [3, 5], "0000001001", true],
    ["<blockquote><p>quoted</p></blockquote>", 3, 5, "bullets", true, "<blockquote><ul><li><p>quoted</p></li></ul></blockquote>", [5, 7], "0000000101", true],
    ["<blockquote><p>quoted</p></blockquote>", 3, 5, "ordered", true, "<blockquote><ol><li><p>quoted</p></li></ol></blockquote>", [5, 7], "0000000011", true],
    ["<blockquote><p>quoted</p></blockquote>", 3, 5, "quote", true, "<p>quoted</p>", [2, 4], "0000000000", true],
    ["<blockquote><p>quoted</p></blockquote>", 3, 5, "rule", true, "<blockquote><p>quo</p><hr><p>ted</p></blockquote>", [8, 8], "0000000001", true],
    ["<p><strong>bold</strong> plain</p>", 1, 5, "bold", true, "<p>bold plain</p>", [1, 5], "0000000000", true],
    ["<p><strong>bold</strong> plain</p>", 1, 5, "italic", true, "<p><strong><em>bold</em></strong> plain</p>", [1, 5], "1100000000", true],
    ["<p><strong>bold</strong> plain</p>", 1, 5, "strike", true, "<p><strong><s>bold</s></strong> plain</p>", [1, 5], "1010000000", true],
    ["<p><strong>bold</strong> plain</p>", 1, 5, "code", true, "<p><code>bold</code> plain</p>", [1, 5], "0001000000", true],
    ["<p><strong>bold</strong> plain</p>", 1, 5, "h1", true, "<h1><strong>bold</strong> plain</h1>", [1, 5], "1000100000", true],
    ["<p><strong>bold</strong> plain</p>", 1, 5, "h2", true, "<h2><strong>bold</strong> plain</h2>", [1, 5], "1000010000", true],
    ["<p><strong>bold</strong> plain</p>", 1, 5, "h3", true, "<h3><strong>bold</strong> plain</h3>", [1, 5], "1000001000", true],
    ["<p><strong>bold</strong> plain</p>", 1, 5, "bullets", true, "<ul><li><p><strong>bold</strong> plain</p></li></ul>", [3, 7], "1000000100", true],
    ["<p><strong>bold</strong> plain</p>", 1, 5, "ordered", true, "<ol><li><p><strong>bold</strong> plain</p></li></ol>", [3, 7], "1000000010", true],
    ["<p><strong>bold</strong> plain</p>", 1, 5, "quote", true, "<blockquote><p><strong>bold</strong> plain</p></blockquote>", [2, 6], "1000000001", true],
    ["<p><strong>bold</strong> plain</p>", 1, 5, "rule", true, "<p><strong>bold</strong></p><hr><p> plain</p>", [8, 8], "0000000000", true],
    ["<p><strong>bold</strong> plain</p>", 3, 9, "bold", true, "<p><strong>bold pla</strong>in</p>", [3, 9], "1000000000", true],
    ["<p><strong>bold</strong> plain</p>", 3, 9, "italic", true, "<p><strong>bo<em>ld</em></strong><em> pla</em>in</p>", [3, 9], "0100000000", true],
    ["<p><strong>bold</strong> plain</p>", 3, 9, "strike", true, "<p><strong>bo<s>ld</s></strong><s> pla</s>in</p>", [3, 9], "0010000000", true],
    ["<p><strong>bold</strong> plain</p>", 3, 9, "code", true, "<p><strong>bo</strong><code>ld pla</code>in</p>", [3, 9], "0001000000", true],
    ["<p><strong>bold</strong> plain</p>", 3, 9, "h1", true, "<h1><strong>bold</strong> plain</h1>", [3, 9], "0000100000", true],
    ["<p><strong>bold</strong> plain</p>", 3, 9, "h2", true, "<h2><strong>bold</strong> plain</h2>", [3, 9], "0000010000", true],
    ["<p><strong>bold</strong> plain</p>", 3, 9, "h3", true, "<h3><strong>bold</strong> plain</h3>", [3, 9], "0000001000", true],
    ["<p><strong>bold</strong> plain</p>", 3, 9, "bullets", true, "<ul><li><p><strong>bold</strong> plain</p></li></ul>", [5, 11], "0000000100", true],
    ["<p><strong>bold</strong> plain</p>", 3, 9, "ordered", true, "<ol><li><p><strong>bold</strong> plain</p></li></ol>", [5, 11], "0000000010", true],
    ["<p><strong>bold</strong> plain</p>", 3, 9, "quote", true, "<blockquote><p><strong>bold</strong> plain</p></blockquote>", [4, 10], "0000000001", true],
    ["<p><strong>bold</strong> plain</p>", 3, 9, "rule", true, "<p><strong>bold</strong> pla</p><hr><p>in</p>", [12, 12], "0000000000", true],
    ["<p>end</p>", 4, 4, "bold", true, "<p>end</p>", [4, 4], "1000000000", false],
    ["<p>end</p>", 4, 4, "italic", true, "<p>end</p>", [4, 4], "0100000000", false],
    ["<p>end</p>", 4, 4, "strike", true, "<p>end</p>", [4, 4], "0010000000", false],
    ["<p>end</p>", 4, 4, "code", true, "<p>end</p>", [4, 4], "0001000000", false],
    ["<p>end</p>", 4, 4, "h1", true, "<h1>end</h1>", [4, 4], "0000100000", true],
    ["<p>end</p>", 4, 4, "h2", true, "<h2>end</h2>", [4, 4], "0000010000", true],
    ["<p>end</p>", 4, 4, "h3", true, "<h3>end</h3>", [4, 4], "0000001000", true],
    ["<p>end</p>", 4, 4, "bullets", true, "<ul><li><p>end</p></li></ul>", [6, 6], "0000000100", true],
    ["<p>end</p>", 4, 4, "ordered", true, "<ol><li><p>end</p></li></ol>", [6, 6], "0000000010", true],
    ["<p>end</p>", 4, 4, "quote", true, "<blockquote><p>end</p></blockquote>", [5, 5], "0000000001", true],
    ["<p>end</p>", 4, 4, "rule", true, "<p>end</p><hr><p></p>", [7, 7], "0000000000", true],
    ["<pre><code>code</code></pre>", 2, 4, "bold", false, "<pre><code>code</code></pre>", [2, 4], "0000000000", false],
    ["<pre><code>code</code></pre>", 2, 4, "italic", false, "<pre><code>code</code></pre>", [2, 4], "0000000000", false],
    ["<pre><code>code</code></pre>", 2, 4, "strike", false, "<pre><code>code</code></pre>", [2, 4], "0000000000", false],
    ["<pre><code>code</code></pre>", 2, 4, "code", false, "<pre><code>code</code></pre>", [2, 4], "0000000000", false],
    ["<pre><code>code</code></pre>", 2, 4, "h1", true, "<h1>code</h1>", [2, 4], "0000100000", true],
    ["<pre><code>code</code></pre>", 2, 4, "h2", true, "<h2>code</h2>", [2, 4], "0000010000", true],
    ["<pre><code>code</code></pre>", 2, 4, "h3", true, "<h3>code</h3>", [2, 4], "0000001000", true],
    ["<pre><code>code</code></pre>", 2, 4, "bullets", true, "<ul><li><p>code</p></li></ul>", [4, 6], "0000000100", true],
    ["<pre><code>code</code></pre>", 2, 4, "ordered", true, "<ol><li><p>code</p></li></ol>", [4, 6], "0000000010", true],
    ["<pre><code>code</code></pre>", 2, 4, "quote", true, "<blockquote><pre><code>code</code></pre></blockquote>", [3, 5], "0000000001", true],
    ["<pre><code>code</code></pre>", 2, 4, "rule", true, "<pre><code>cod</code></pre><hr><pre><code>e</code></pre>", [7, 7], "0000000000", true],
  ])('%s %i..%i %s', (html, from, to, name, applies, after, selection, states, undoable) => {
    const start = EditorState.create({ doc: htmlToDoc(html), plugins: [history()] });
    const state = start.apply(start.tr.setSelection(TextSelection.create(start.doc, from, to)));
    let next = state;
    const ok = COMMANDS[name]!(state, (tr) => {
      next = state.apply(tr);
    });
    expect([ok, docToHtml(next.doc), [next.selection.from, next.selection.to], pressed(next), undoDepth(next) > 0]).toEqual([
      applies,
      after,
      selection,
      states,
      undoable,
    ]);
  });
});

describe('addresses typed or pasted', () => {
  it.each([
    ['https://example.com/a?b=1', 'https://example.com/a?b=1', 'https://example.com/a?b=1'],
    ['https://example.com.', 'https://example.com', 'https://example.com'],
    ['www.example.org', 'www.example.org', 'http://www.example.org'],
    ['someone@example.org', 'someone@example.org', 'mailto:someone@example.org'],
    ['javascript:alert(1)', null, null],
    ['example.com/path', 'example.com/path', 'http://example.com/path'],
    ['notes.example.de', 'notes.example.de', 'http://notes.example.de'],
    ['readme.txt', null, null],
    ['192.168.1.1', null, null],
    ['example', null, null],
    ['e.g.', null, null],
  ])('%s', (word, text, href) => {
    const found = addressHref(word);
    expect(found?.text ?? null).toBe(text);
    expect(found?.href ?? null).toBe(href);
  });
});
