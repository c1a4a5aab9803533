import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { undo } from 'prosemirror-history';
import { TextSelection } from 'prosemirror-state';
import type { EditorView } from 'prosemirror-view';
import { IntlProvider } from 'use-intl';
import { describe, expect, it, vi } from 'vitest';
import en from '../../i18n/messages/en.json';
import { annotationToolbarPlace, NoteEditor, type NoteEditorProps } from './NoteEditor';

// jsdom lays nothing out: ranges measure as empty boxes.
Range.prototype.getClientRects ??= () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect ??= () => new DOMRect();

function renderEditor(props: Partial<NoteEditorProps> = {}) {
  let view: EditorView | null = null;
  const onChange = vi.fn();
  const element = (extra: Partial<NoteEditorProps>) => (
    <IntlProvider locale="en" messages={en}>
      <NoteEditor content="" onChange={onChange} onReady={(ready) => (view = ready)} {...props} {...extra} />
    </IntlProvider>
  );
  const result = render(element({}));
  return { ...result, onChange, view: () => view!, rerenderWith: (extra: Partial<NoteEditorProps>) => result.rerender(element(extra)) };
}

/** Types text at the cursor as the browser's input would reach the view, markdown shortcuts included. */
function type(view: EditorView, text: string) {
  for (const char of text) {
    const { from, to } = view.state.selection;
    act(() => {
      const handled = view.someProp('handleTextInput', (handler) => handler(view, from, to, char, () => view.state.tr.insertText(char, from, to)));
      if (!handled) view.dispatch(view.state.tr.insertText(char, from, to));
    });
  }
}

const surface = () => screen.getByRole('textbox', { name: en.widgets.editor_placeholder });

/** Selects the first `text` of the document, or puts the caret at its end. */
function selectOrEnd(view: EditorView, text: string | null) {
  const { doc } = view.state;
  let from = -1;
  let to = -1;
  if (text !== null) {
    // positions of the document text, blocks joined by one blank (as a passage is handed over)
    doc.nodesBetween(0, doc.content.size, (node, pos) => {
      if (from >= 0 || !node.isTextblock) return from < 0;
      const start = pos + 1;
      const found = doc.textBetween(start, doc.content.size, ' ').indexOf(text);
      if (found >= 0) {
        from = start + found;
        to = from + text.length + (text.includes(' ') && doc.textBetween(from, from + text.length + 1, ' ') !== text ? 1 : 0);
        while (doc.textBetween(from, to, ' ') !== text && to <= doc.content.size) to += 1;
      }
      return false;
    });
    expect(doc.textBetween(from, to, ' ')).toBe(text);
  }
  act(() => view.dispatch(view.state.tr.setSelection(text === null ? TextSelection.atEnd(doc) : TextSelection.create(doc, from, to))));
}

/** A paste event's clipboard as the browser fills it. */
function clipboard(data: Record<string, string>): ClipboardEvent {
  return { clipboardData: { getData: (type: string) => data[type] ?? '', types: Object.keys(data) } } as unknown as ClipboardEvent;
}

describe('NoteEditor', () => {
  it('loads HTML without reporting a change, reports each edit as the whole HTML, and takes new content silently', () => {
    const { onChange, view, rerenderWith } = renderEditor({ content: '<p>Alpha beta</p>' });
    expect(surface()).toHaveAttribute('aria-multiline', 'true');
    expect(surface().innerHTML).toContain('Alpha beta');
    expect(onChange).not.toHaveBeenCalled();

    act(() => view().dispatch(view().state.tr.insertText('!', 11)));
    expect(onChange).toHaveBeenLastCalledWith('<p>Alpha beta!</p>');

    // its own HTML coming back changes nothing; other content replaces the document without a report
    rerenderWith({ content: '<p>Alpha beta!</p>' });
    rerenderWith({ content: '<h2>Loaded</h2><ul><li><p>item</p></li></ul>' });
    expect(surface().querySelector('h2')?.textContent).toBe('Loaded');
    expect(onChange).toHaveBeenCalledTimes(1);
  });

  it('content the caller passes back late, from edits the document has moved past, takes no key back', () => {
    const { onChange, view, rerenderWith } = renderEditor({ content: '<p>Al</p>' });
    act(() => view().dispatch(view().state.tr.setSelection(TextSelection.create(view().state.doc, 3))));
    type(view(), 'pha');
    expect(onChange.mock.calls.map(([html]) => html)).toEqual(['<p>Alp</p>', '<p>Alph</p>', '<p>Alpha</p>']);
    // renders that trail the keys: each passes back an edit the document already holds
    for (const html of ['<p>Alp</p>', '<p>Alph</p>']) {
      rerenderWith({ content: html });
      expect(surface().textContent).toBe('Alpha');
    }
    type(view(), '!');
    rerenderWith({ content: '<p>Alpha</p>' });
    expect(surface().textContent).toBe('Alpha!');
    // content the editor did not write still replaces the document
    rerenderWith({ content: '<p>Loaded</p>' });
    expect(surface().textContent).toBe('Loaded');
    expect(onChange).toHaveBeenCalledTimes(4);
  });

  it.each([
    ['# ', 'Title', '<h1>Title</h1>'],
    ['## ', 'Sub', '<h2>Sub</h2>'],
    ['- ', 'item', '<ul><li><p>item</p></li></ul>'],
    ['1. ', 'first', '<ol><li><p>first</p></li></ol>'],
    ['> ', 'quoted', '<blockquote><p>quoted</p></blockquote>'],
    ['', 'a **bold** word', '<p>a <strong>bold</strong> word</p>'],
    ['', 'an *em* word', '<p>an <em>em</em> word</p>'],
    ['', 'a ~~gone~~ word', '<p>a <s>gone</s> word</p>'],
    ['', 'a `code` word', '<p>a <code>code</code> word</p>'],
    ['', 'see https://example.com/x next', '<p>see <a rel="noopener noreferrer nofollow" href="https://example.com/x">https://example.com/x</a> next</p>'],
    ['', 'mail someone@example.org ', '<p>mail <a rel="noopener noreferrer nofollow" href="mailto:someone@example.org">someone@example.org</a> </p>'],
    ['', 'go www.example.org ', '<p>go <a rel="noopener noreferrer nofollow" href="http://www.example.org">www.example.org</a> </p>'],
    ['', 'bare example.com ', '<p>bare <a rel="noopener noreferrer nofollow" href="http://example.com">example.com</a> </p>'],
    ['', '(see www.example.org) ', '<p>(see <a rel="noopener noreferrer nofollow" href="http://www.example.org">www.example.org</a>) </p>'],
    ['', '参照：https://example.com/x 次', '<p>参照：<a rel="noopener noreferrer nofollow" href="https://example.com/x">https://example.com/x</a> 次</p>'],
    ['', '--- x', '<hr><p> x</p>'],
    ['', '```js x', '<pre><code class="language-js">x</code></pre>'],
  ])('typing %j then %j makes %s', (prefix, text, html) => {
    const { onChange, view } = renderEditor();
    type(view(), prefix + text);
    expect(onChange).toHaveBeenLastCalledWith(html);
  });

  it.each([
    ['<p>First. </p>', 8, '<p>First. bravo</p>', '<p>First.bravo</p>'],
    ['<p>a  b</p><p>next</p>', 4, '<p>a  bravob</p><p>next</p>', '<p>a bbravo</p><p>next</p>'],
  ])('its own HTML %j, as it is created and as new content, keeps its blanks with the caret after them; a stored body reads as it always has', (html, caret, typed, typedInStored) => {
    for (const storedBody of [false, true]) {
      const created = renderEditor({ content: html, storedBody });
      act(() => created.view().dispatch(created.view().state.tr.setSelection(TextSelection.create(created.view().state.doc, Math.min(caret, created.view().state.doc.content.size - 1)))));
      type(created.view(), 'bravo');
      expect(created.onChange).toHaveBeenLastCalledWith(storedBody ? typedInStored : typed);
      created.unmount();

      const given = renderEditor({ content: '<p>before</p>', storedBody });
      given.rerenderWith({ content: html });
      act(() => given.view().dispatch(given.view().state.tr.setSelection(TextSelection.create(given.view().state.doc, Math.min(caret, given.view().state.doc.content.size - 1)))));
      type(given.view(), 'bravo');
      expect(given.onChange).toHaveBeenLastCalledWith(storedBody ? typedInStored : typed);
      given.unmount();
    }
  });

  it('toolbar buttons toggle formats, show them pressed and undo', () => {
    const { onChange, view } = renderEditor({ content: '<p>Alpha beta</p>' });
    act(() => view().dispatch(view().state.tr.setSelection(TextSelection.create(view().state.doc, 1, 6))));
    const toolbar = screen.getByRole('toolbar', { name: en.widgets.text_formatting });
    const bold = screen.getByRole('button', { name: /^Bold/ });
    expect(bold).toHaveAttribute('aria-pressed', 'false');
    expect(screen.getByRole('button', { name: /^Undo/ })).toBeDisabled();
    fireEvent.click(bold);
    expect(onChange).toHaveBeenLastCalledWith('<p><strong>Alpha</strong> beta</p>');
    expect(bold).toHaveAttribute('aria-pressed', 'true');
    fireEvent.click(screen.getByRole('button', { name: en.widgets.format_h2 }));
    expect(onChange).toHaveBeenLastCalledWith('<h2><strong>Alpha</strong> beta</h2>');
    fireEvent.click(screen.getByRole('button', { name: /^Undo/ }));
    expect(onChange).toHaveBeenLastCalledWith('<p><strong>Alpha</strong> beta</p>');
    expect(toolbar.querySelectorAll('button[tabindex="0"]')).toHaveLength(1);
  });

  // After a press that acts on a selected passage, the next key a person types goes after the
  // passage, never over it: the caret is in the text right after it.
  it.each([
    ['Bold', '<p><strong>Alphazz</strong> beta</p>'],
    ['Heading 1', '<h1>Alphazz beta</h1>'],
    ['Bullet list', '<ul><li><p>Alphazz beta</p></li></ul>'],
    ['Horizontal rule', '<p>Alpha</p><hr><p>zz beta</p>'],
    ['Undo', '<p>Alphazz beta</p>'],
  ])('the formatting button %s on a selected passage leaves the caret after it, in the text: the next keys keep the passage', (name, html) => {
    const { onChange, view } = renderEditor({ content: '<p>Alpha beta</p>' });
    const select = () => act(() => view().dispatch(view().state.tr.setSelection(TextSelection.create(view().state.doc, 1, 6))));
    if (name === 'Undo') {
      select();
      fireEvent.click(screen.getByRole('button', { name: /^Bold/ }));
    }
    select();
    fireEvent.click(screen.getByRole('button', { name: new RegExp(`^${name}`) }));
    expect(view().state.selection.empty).toBe(true);
    expect(document.activeElement).toBe(view().dom);
    type(view(), 'zz');
    expect(onChange).toHaveBeenLastCalledWith(html);
  });

  it.each(['Highlight', 'Add comment', 'Bookmark'])('"%s" on a selected passage hands the passage over and leaves the caret after it, in the text', async (action) => {
    const onAnnotate = vi.fn();
    const { onChange, view } = renderEditor({ content: '<p>Alpha beta gamma</p>', docId: 'n1', onAnnotate });
    act(() => {
      view().focus();
      view().dispatch(view().state.tr.setSelection(TextSelection.create(view().state.doc, 7, 11)));
    });
    const tools = await screen.findByRole('toolbar', { name: en.widgets.annotation_tools });
    const label = (name: string) => `${name}: ${en.widgets.annotation_tools}`;
    // from the keyboard: the focus is on the toolbar as the action is taken
    const button = within(tools).getByRole('button', { name: label(action) });
    act(() => button.focus());
    fireEvent.click(button);
    if (action === 'Highlight') fireEvent.click(within(tools).getByRole('button', { name: 'Green highlight' }));
    const kind = { Highlight: 'highlight', 'Add comment': 'comment', Bookmark: 'bookmark' }[action];
    expect(onAnnotate).toHaveBeenCalledWith(kind, { text: 'beta', from: 7, to: 11 }, action === 'Highlight' ? 'green' : undefined);
    expect(view().state.selection.empty).toBe(true);
    expect(view().state.selection.from).toBe(11);
    expect(document.activeElement).toBe(view().dom);
    expect(screen.queryByRole('toolbar', { name: en.widgets.annotation_tools })).toBeNull();
    type(view(), 'zz');
    expect(onChange).toHaveBeenLastCalledWith('<p>Alpha betazz gamma</p>');
  });

  it('a passage handed back is selected again, once per key, where its text still is, with the focus in the text', () => {
    const { view, rerenderWith } = renderEditor({ content: '<p>Alpha beta gamma</p>', docId: 'n1', onAnnotate: vi.fn() });
    const passage = { text: 'beta', from: 7, to: 11 };
    rerenderWith({ reselect: { key: 1, passage } });
    expect(document.activeElement).toBe(view().dom);
    expect([view().state.selection.from, view().state.selection.to]).toEqual([7, 11]);
    // the same key again selects nothing more; a passage whose text has gone is not selected
    act(() => view().dispatch(view().state.tr.setSelection(TextSelection.create(view().state.doc, 3))));
    rerenderWith({ reselect: { key: 1, passage } });
    expect(view().state.selection.from).toBe(3);
    act(() => view().dispatch(view().state.tr.insertText('X', 1)));
    rerenderWith({ reselect: { key: 2, passage } });
    expect(view().state.selection.empty).toBe(true);
  });

  // A paste as the browser hands it over: the clipboard's plain text, and its HTML when copied
  // from a page. Each row: the note, what is selected (a passage, or the caret after the text),
  // the pasted text, and the HTML the editor hands back.
  const A = (href: string, text = href) => `<a rel="noopener noreferrer nofollow" href="${href}">${text}</a>`;
  const PAGE = 'https://example.org/page';
  it.each<[string, string, string | null, string, string]>([
    ['an address over a selected word links the word', '<p>Alpha beta gamma delta</p>', 'gamma', PAGE, `<p>Alpha beta ${A(PAGE, 'gamma')} delta</p>`],
    ['an address with blanks and a line break around it links the word', '<p>Alpha beta gamma delta</p>', 'gamma', ` ${PAGE}\n`, `<p>Alpha beta ${A(PAGE, 'gamma')} delta</p>`],
    ['an address over Japanese words links them', '<p>東京の天気は晴れです</p>', '天気', PAGE, `<p>東京の${A(PAGE, '天気')}は晴れです</p>`],
    ['an address over a passage across two paragraphs links both parts', '<p>Alpha beta</p><p>gamma delta</p>', 'beta gamma', PAGE, `<p>Alpha ${A(PAGE, 'beta')}</p><p>${A(PAGE, 'gamma')} delta</p>`],
    ['a mail address over a selected word', '<p>Write to me</p>', 'me', 'someone@example.org', `<p>Write to ${A('mailto:someone@example.org', 'me')}</p>`],
    ['an address with a full stop over a selected word replaces it', '<p>Alpha beta gamma delta</p>', 'gamma', `${PAGE}.`, `<p>Alpha beta ${A(PAGE)}. delta</p>`],
    ['a text ending with an address over a selected word', '<p>Alpha beta gamma delta</p>', 'gamma', `see ${PAGE}`, `<p>Alpha beta see ${A(PAGE)} delta</p>`],
    ['an address over selected inline code replaces it, as any pasted text does', '<p>run <code>make</code> now</p>', 'make', PAGE, `<p>run ${A(PAGE)} now</p>`],
    ['an address over a selection in a code block is pasted as its text', '<pre><code>make all</code></pre>', 'all', PAGE, `<pre><code>make ${PAGE}</code></pre>`],
    ['a text ending with an address', '<p>Alpha</p>', null, ` see ${PAGE}`, `<p>Alpha see ${A(PAGE)}</p>`],
    ['a text starting with an address', '<p>Alpha</p>', null, ` ${PAGE} is the page`, `<p>Alpha ${A(PAGE)} is the page</p>`],
    ['only an address', '<p>Alpha</p>', null, ` ${PAGE}`, `<p>Alpha ${A(PAGE)}</p>`],
    ['two addresses', '<p>Alpha</p>', null, ' https://a.example.org and www.example.com', `<p>Alpha ${A('https://a.example.org')} and ${A('http://www.example.com', 'www.example.com')}</p>`],
    ['an address followed by punctuation', '<p>Alpha</p>', null, ` (read ${PAGE}), then ${PAGE}.`, `<p>Alpha (read ${A(PAGE)}), then ${A(PAGE)}.</p>`],
    ['an address in brackets and quotes', '<p>Alpha</p>', null, ` (${PAGE}) "${PAGE}"`, `<p>Alpha (${A(PAGE)}) "${A(PAGE)}"</p>`],
    ['Japanese text around an address with blanks', '<p>メモ</p>', null, `詳細は ${PAGE} を参照`, `<p>メモ詳細は ${A(PAGE)} を参照</p>`],
    ['Japanese punctuation around an address', '<p>メモ</p>', null, `参照：${PAGE}。「${PAGE}」、以上`, `<p>メモ参照：${A(PAGE)}。「${A(PAGE)}」、以上</p>`],
    ['Japanese letters right after an address stay text, unlinked', '<p>メモ</p>', null, `詳細は${PAGE}を参照`, `<p>メモ詳細は${PAGE}を参照</p>`],
    ['an address ending a line of two paragraphs pasted', '<p>Alpha</p>', null, `first ${PAGE}\nsecond line ${PAGE}`, `<p>Alphafirst ${A(PAGE)}</p><p>second line ${A(PAGE)}</p>`],
    ['an address into a code block stays its text', '<pre><code>x</code></pre>', null, ` ${PAGE}`, `<pre><code>x ${PAGE}</code></pre>`],
  ])('a pasted plain text: %s', (_name, content, selected, pasted, html) => {
    const { onChange, view } = renderEditor({ content });
    selectOrEnd(view(), selected);
    act(() => {
      view().pasteText(pasted, clipboard({ 'text/plain': pasted }));
    });
    expect(onChange).toHaveBeenLastCalledWith(html);
  });

  // The keys typed right after a paste go after what was pasted, and never into its link.
  it.each<[string, string | null, string, string]>([
    ['<p>Alpha beta gamma delta</p>', 'gamma', PAGE, `<p>Alpha beta ${A(PAGE, 'gamma')} zz delta</p>`],
    ['<p>東京の天気は晴れです</p>', '天気', PAGE, `<p>東京の${A(PAGE, '天気')} zzは晴れです</p>`],
    ['<p>Alpha beta gamma delta</p>', 'gamma', `see ${PAGE}`, `<p>Alpha beta see ${A(PAGE)} zz delta</p>`],
    ['<p>Alpha</p>', null, ` ${PAGE}`, `<p>Alpha ${A(PAGE)} zz</p>`],
  ])('keys typed after pasting into %s (%s) %s', (content, selected, pasted, html) => {
    const { onChange, view } = renderEditor({ content });
    selectOrEnd(view(), selected);
    act(() => {
      view().pasteText(pasted, clipboard({ 'text/plain': pasted }));
    });
    type(view(), ' zz');
    expect(onChange).toHaveBeenLastCalledWith(html);
    // undo takes it all back
    act(() => {
      while (undo(view().state, view().dispatch));
    });
    expect(onChange).toHaveBeenLastCalledWith(content);
  });

  it.each<[string, string | null, string, string]>([
    ['<p>Alpha beta gamma delta</p>', 'gamma', `<meta charset="utf-8"><span>${PAGE}</span>`, `<p>Alpha beta ${A(PAGE, 'gamma')} delta</p>`],
    ['<p>Alpha beta gamma delta</p>', 'gamma', `<meta charset="utf-8"><a href="${PAGE}">${PAGE}</a>`, `<p>Alpha beta ${A(PAGE, 'gamma')} delta</p>`],
    ['<p>Alpha</p>', null, `<p>Read <b>this</b> ${PAGE}</p>`, `<p>AlphaRead <strong>this</strong> ${A(PAGE)}</p>`],
    ['<p></p>', null, `<p>${PAGE}</p>`, `<p>${A(PAGE)}</p>`],
  ])('a paste from a page into %s (%s): %s', (content, selected, pastedHtml, html) => {
    const { onChange, view } = renderEditor({ content });
    selectOrEnd(view(), selected);
    const text = new DOMParser().parseFromString(pastedHtml, 'text/html').body.textContent ?? '';
    act(() => {
      view().pasteHTML(pastedHtml, clipboard({ 'text/plain': text, 'text/html': pastedHtml }));
    });
    expect(onChange).toHaveBeenLastCalledWith(html);
  });

  it('an address pasted as the only content of an empty note is its one link, and the next keys go after it', () => {
    const { onChange, view } = renderEditor();
    act(() => {
      view().pasteText(PAGE, clipboard({ 'text/plain': PAGE }));
    });
    expect(onChange).toHaveBeenLastCalledWith(`<p>${A(PAGE)}</p>`);
    type(view(), ' next');
    expect(onChange).toHaveBeenLastCalledWith(`<p>${A(PAGE)} next</p>`);
  });

  it('shows the placeholder only while editable and empty; read-only has no toolbar and draws highlights', () => {
    const { rerenderWith } = renderEditor();
    expect(surface().querySelector('p.is-editor-empty')).toHaveAttribute('data-placeholder', en.widgets.editor_placeholder);
    rerenderWith({
      editable: false,
      content: '<p>Alpha beta gamma delta</p><p>Second gamma line</p>',
      highlights: [
        { id: 'a', from: 12, to: 17, color: 'green' },
        { id: 'b', from: 7, to: 7, color: 'blue' },
        { id: 'c', from: 0, to: 6, color: 'violet' as never },
      ],
    });
    expect(screen.queryByRole('toolbar')).toBeNull();
    expect(surface().querySelector('.is-editor-empty')).toBeNull();
    expect(surface()).toHaveAttribute('contenteditable', 'false');
    const drawn = [...surface().querySelectorAll('.annotation-highlight')].map((element) => [element.textContent, element.className]);
    expect(drawn).toEqual([
      ['Alpha', 'annotation-highlight annotation-yellow'],
      ['gamma', 'annotation-highlight annotation-green'],
    ]);
  });
});

describe('the annotation toolbar\'s place', () => {
  // a passage 100 px wide, tools 120 by 36 px, a window 1280 px wide; the formatting toolbar's
  // bottom (0: none), the passage's top and bottom, and where the tools go
  const passage = { left: 300, right: 400, width: 120, height: 36, viewportWidth: 1280 };
  it.each<[string, number, number, number, { left: number; top: number }]>([
    ['room above: above the passage', 100, 300, 320, { left: 290, top: 256 }],
    ['no formatting toolbar, under 8 px above: below the passage', 0, 30, 50, { left: 290, top: 58 }],
    ['on the line right under the formatting toolbar: below the passage, never over the toolbar', 100, 110, 130, { left: 290, top: 138 }],
    ['just room above under the formatting toolbar', 100, 152, 172, { left: 290, top: 108 }],
    ['one pixel short of that room: below', 100, 151, 171, { left: 290, top: 179 }],
    ['scrolled under the formatting toolbar: right under it', 100, 40, 60, { left: 290, top: 108 }],
  ])('%s', (_name, ceiling, top, bottom, place) => {
    expect(annotationToolbarPlace({ ...passage, ceiling, top, bottom })).toEqual(place);
  });

  it('stays 8 px inside the window at either side', () => {
    expect(annotationToolbarPlace({ ...passage, left: 0, right: 20, top: 300, bottom: 320, ceiling: 0 }).left).toBe(8);
    expect(annotationToolbarPlace({ ...passage, left: 1260, right: 1275, top: 300, bottom: 320, ceiling: 0 }).left).toBe(1280 - 120 - 8);
  });
});
