import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { TextSelection } from 'prosemirror-state';
import type { EditorView } from 'prosemirror-view';
import { IntlProvider } from 'use-intl';
import { describe, expect, it, vi } from 'vitest';
import en from '../../i18n/messages/en.json';
import { NoteEditor, type NoteEditorProps } from './NoteEditor';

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
