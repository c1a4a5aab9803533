import { describe, expect, it } from 'vitest';
import { findHighlight, highlightNeedles } from './highlightSearch';
import { noteFileName, noteMarkdownFile } from './noteFile';
import {
  appendLinksHtml,
  appendLinksMarkdown,
  linksNotInNote,
  referenceHref,
  referenceKind,
  referenceQuery,
  referencesOf,
  signalKind,
} from './references';
import { suggestTags } from './tagSuggestion';

describe('tag suggestion', () => {
  it.each([
    ['blank', '', '  ', []],
    ['a hashtag and the same word again count once, lower-cased, first', 'Trip', 'Plan the #Garden and the garden gate', ['garden', 'gate', 'plan', 'trip']],
    ['hashtags in order, then words by count and name', '', '#b2 #A1 beta alpha beta gamma alpha beta', ['b2', 'a1', 'beta', 'alpha', 'gamma']],
    ['at most five, hashtags first', '', '#one #two #three #four #five #six seven', ['one', 'two', 'three', 'four', 'five']],
    ['stop words, digits and one-letter words are dropped', 'The plan', 'and 2024 a x with 42 plan', ['plan']],
    ['web addresses are not words', '', 'see https://example.org/path/words here', ['here', 'see']],
    ['Korean stop words', '', '그리고 정원 정원 에서', ['정원']],
    ['words over 24 letters are skipped', '', `${'x'.repeat(25)} short`, ['short']],
    ['a hashtag keeps letters, digits, "_" and "-"', '', '#deep_work-mode!', ['deep_work-mode']],
  ])('%s', (_name, title, text, expected) => {
    expect(suggestTags(title, text)).toEqual(expected);
  });
});

describe('markdown download', () => {
  it.each([
    ['Écoles & maisons.', 'n1', 'coles-maisons-n1.md'],
    ['  Weekly   Review  ', 'n2', 'weekly-review-n2.md'],
    ['', 'n3', 'untitled-n3.md'],
    ['한국어 제목', 'n4', 'note-n4.md'],
    ['../../etc/passwd', 'n5', 'etcpasswd-n5.md'],
    ['a'.repeat(100), 'n6', `${'a'.repeat(80)}-n6.md`],
    ['__Draft__.v2', 'n7', 'draft__.v2-n7.md'],
    ['name', '../x/y z', 'name-xyz.md'],
  ])('noteFileName(%j, %j) = %s', (title, id, expected) => {
    expect(noteFileName(title, id)).toBe(expected);
  });

  it('names an untitled note in the interface language', () => {
    expect(noteFileName(' ', 'n1', 'Sans titre')).toBe('sans-titre-n1.md');
  });

  it.each([
    ['Plan', ['a', 'b'], '  ## Body\n\ntext  ', '# Plan\n\nTags: a, b\n\n## Body\n\ntext\n'],
    ['', [], 'text', '# Untitled\n\ntext\n'],
  ])('noteMarkdownFile(%j, %j)', (title, tags, markdown, expected) => {
    expect(noteMarkdownFile(title, tags, markdown)).toBe(expected);
  });
});

describe('highlight on arrival', () => {
  const text = 'Gardening notes (draft): roses need sun. Water the tulips [daily] at 7.';
  it.each([
    ['roses NEED sun', { start: 25, end: 39 }],
    ['(draft)', { start: 16, end: 23 }],
    ['[daily]', { start: 58, end: 65 }],
    ['.*', null],
    ['abc', null],
    ['sun', null],
    ['Water, the tulips!', { start: 41, end: 57 }],
    ['tulips at roses need', null],
    ['', null],
    [null, null],
  ])('findHighlight(%j)', (highlight, expected) => {
    expect(findHighlight(text, highlight)).toEqual(expected);
  });

  it('takes at most four words and at most 200 characters', () => {
    expect(highlightNeedles('one two three four five six')).toEqual(['one two three four five six', 'one two three four']);
    expect(highlightNeedles(`${'a'.repeat(300)}`)[0]).toHaveLength(200);
  });
});

describe('references', () => {
  it('builds the query from title, the first 500 characters and eight tags', () => {
    const tags = ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'];
    expect(referenceQuery(' Title ', 'x'.repeat(600), tags)).toBe(`Title\n${'x'.repeat(500)}\na b c d e f g h`);
    expect(referenceQuery('', '', [])).toBe('');
  });

  it.each([
    [{ doc_type: 'note' }, 'notes'],
    [{ doc_type: 'note', note_type: 'insight' }, 'insights'],
    [{ doc_type: 'web' }, 'sources'],
    [{ doc_type: 'video' }, 'sources'],
    [{ doc_type: 'think_session' }, 'sessions'],
    [{ doc_type: 'message' }, 'sessions'],
    [{ doc_type: 'memory' }, 'insights'],
    [{ doc_type: 'decision', decision_id: 'd1' }, 'insights'],
    [{ doc_type: 'compiled_knowledge' }, 'insights'],
    [{ doc_type: 'output' }, 'outputs'],
    [{ doc_type: 'pin' }, 'sources'],
  ])('referenceKind(%j) = %s', (card, expected) => {
    expect(referenceKind(card as never)).toBe(expected);
  });

  it.each([
    ['keyword', 'keyword'],
    ['FTS', 'keyword'],
    ['text', 'keyword'],
    ['vector', 'meaning'],
    ['semantic', 'meaning'],
    ['graph', 'graph'],
    ['hybrid', 'combined'],
    ['', 'combined'],
  ])('signalKind(%j) = %s', (source, expected) => {
    expect(signalKind(source)).toBe(expected);
  });

  it('links a card with returnTo and drops the note itself', () => {
    expect(referenceHref({ doc_type: 'note', doc_id: 'n2' }, '/notes/n1')).toBe('/notes/n2?returnTo=%2Fnotes%2Fn1');
    expect(referenceHref({ doc_type: 'conflict', doc_id: 'c' }, '/notes/n1')).toBeUndefined();
    const cards = Array.from({ length: 12 }, (_, i) => ({ doc_id: i === 0 ? 'self' : `d${i}` })) as never;
    expect(referencesOf(cards, 'self').map((card) => card.doc_id)).toEqual(['d1', 'd2', 'd3', 'd4', 'd5', 'd6', 'd7', 'd8', 'd9', 'd10']);
  });

  const links = [
    { title: 'A [draft] (v2) `x`', href: '/notes/a?returnTo=%2Fnotes%2Fn1' },
    { title: 'B & <C>', href: '/sources/b?returnTo=%2Fnotes%2Fn1' },
  ];

  it('appends the related links in markdown, with the heading once', () => {
    const once = appendLinksMarkdown('Text\n', links, 'Related links');
    expect(once).toBe(
      'Text\n\n## Related links\n\n- [A \\[draft\\] \\(v2\\) \\`x\\`](/notes/a?returnTo=%2Fnotes%2Fn1)\n- [B & <C>](/sources/b?returnTo=%2Fnotes%2Fn1)\n',
    );
    expect(linksNotInNote(links, once, 'markdown')).toEqual([]);
    expect(appendLinksMarkdown('## Related links\n\n- x', links.slice(1), 'Related links')).toBe(
      '## Related links\n\n- x\n\n- [B & <C>](/sources/b?returnTo=%2Fnotes%2Fn1)\n',
    );
  });

  it('appends the related links in rich text, escaped', () => {
    const html = appendLinksHtml('<p>Text</p>', links.slice(1), 'Related links');
    expect(html).toBe(
      '<p>Text</p><p><strong>Related links</strong></p><ul><li><p><a href="/sources/b?returnTo=%2Fnotes%2Fn1">B &amp; &lt;C&gt;</a></p></li></ul>',
    );
    expect(linksNotInNote(links, html, 'rich')).toEqual([links[0]]);
  });

  it('a link counts as in the note both as appended and as the editor writes it back', () => {
    const link = { title: "It's", href: "/sources/c?highlight=it's&returnTo=%2Fnotes%2Fn1" };
    const appended = appendLinksHtml('<p>Text</p>', [link], 'Related links');
    // the editor keeps "&amp;" but writes the apostrophe bare
    const rewritten = new DOMParser().parseFromString(appended, 'text/html').body.innerHTML;
    expect(rewritten).toContain(`href="/sources/c?highlight=it's&amp;returnTo=%2Fnotes%2Fn1"`);
    for (const html of [appended, rewritten]) expect(linksNotInNote([link], html, 'rich')).toEqual([]);
  });
});
