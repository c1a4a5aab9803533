import { act, fireEvent, render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { isCompositionKey, searchFieldCompositionKey } from './keys';
import { useComposition, type Composition } from './useComposition';

// What a field's key handlers hear of an input method's composition, as the browsers send it:
// keys pressed while it is open carry `isComposing` (Chromium, Firefox); WebKit ends it first
// and then sends the Enter that committed it as keyCode 229. The rule answers the same for a
// page's own listener (a DOM event) and for a React handler (the DOM event as `nativeEvent`).
describe('the keys of a composition', () => {
  const ENTER = 13;
  const ESCAPE = 27;
  it.each([
    ['Enter during a composition', { key: 'Enter', keyCode: 229, isComposing: true }, true],
    ['Escape during a composition', { key: 'Escape', keyCode: 229, isComposing: true }, true],
    ['Enter during a composition, its own keyCode kept', { key: 'Enter', keyCode: ENTER, isComposing: true }, true],
    ['"," during a composition', { key: ',', keyCode: 188, isComposing: true }, true],
    ['the Enter WebKit sends once the composition has ended (keyCode 229)', { key: 'Enter', keyCode: 229, isComposing: false }, true],
    ['the key that opens a composition (keyCode 229, "Process")', { key: 'Process', keyCode: 229, isComposing: false }, true],
    ['Enter after compositionend', { key: 'Enter', keyCode: ENTER, isComposing: false }, false],
    ['Escape after compositionend', { key: 'Escape', keyCode: ESCAPE, isComposing: false }, false],
    ['a plain Enter', { key: 'Enter', keyCode: ENTER, isComposing: false }, false],
    ['a plain Escape', { key: 'Escape', keyCode: ESCAPE, isComposing: false }, false],
    ['a plain letter', { key: 'a', keyCode: 65, isComposing: false }, false],
    ['Ctrl+Enter', { key: 'Enter', keyCode: ENTER, isComposing: false, ctrlKey: true }, false],
  ])('%s: %j is part of it: %s', (_name, init, expected) => {
    const native = new KeyboardEvent('keydown', init);
    Object.defineProperty(native, 'keyCode', { value: init.keyCode });
    expect(native.isComposing).toBe(init.isComposing);
    expect(isCompositionKey(native)).toBe(expected);
    // a React handler's event: `isComposing` only on the DOM event it wraps
    expect(isCompositionKey({ keyCode: init.keyCode, nativeEvent: native })).toBe(expected);
  });

  // a search field: the browser's own Escape (it empties the field) is kept from a composition's Escape only
  it.each([
    ['Escape during a composition', { key: 'Escape', keyCode: 229, isComposing: true }, true, true],
    ['Enter during a composition', { key: 'Enter', keyCode: 229, isComposing: true }, true, false],
    ['Escape after compositionend', { key: 'Escape', keyCode: ESCAPE, isComposing: false }, false, false],
  ])('in a search field, %s: part of it %s, the browser\'s Escape kept from it %s', (_name, init, part, prevented) => {
    const native = new KeyboardEvent('keydown', { ...init, cancelable: true });
    Object.defineProperty(native, 'keyCode', { value: init.keyCode });
    expect(searchFieldCompositionKey(native)).toBe(part);
    expect(native.defaultPrevented).toBe(prevented);
  });

  it('a handler that asks the rule acts on the plain key after the composition, not on the one that ends it', () => {
    const acted: string[] = [];
    const { getByRole } = render(
      <input
        aria-label="field"
        onKeyDown={(event) => {
          if (isCompositionKey(event)) return;
          if (event.key === 'Enter' || event.key === 'Escape') acted.push(`${event.key} ${event.currentTarget.value}`);
        }}
      />,
    );
    const field = getByRole('textbox') as HTMLInputElement;
    fireEvent.change(field, { target: { value: 'bed' } });
    fireEvent.compositionStart(field);
    fireEvent.change(field, { target: { value: 'bedにわ' } });
    fireEvent.keyDown(field, { key: 'Enter', keyCode: 229, isComposing: true });
    fireEvent.change(field, { target: { value: 'bed庭' } });
    fireEvent.compositionEnd(field, { data: '庭' });
    // as WebKit sends it, once the composition has ended
    fireEvent.keyDown(field, { key: 'Enter', keyCode: 229 });
    fireEvent.compositionStart(field);
    fireEvent.keyDown(field, { key: 'Escape', keyCode: 229, isComposing: true });
    fireEvent.compositionEnd(field, { data: '' });
    expect(acted).toEqual([]);
    fireEvent.keyDown(field, { key: 'Enter', keyCode: 13 });
    fireEvent.keyDown(field, { key: 'Escape', keyCode: 27 });
    expect(acted).toEqual(['Enter bed庭', 'Escape bed庭']);
  });
});

describe('the wait for a composition to end', () => {
  function Field({ got, shown = true }: { got: (composition: Composition) => void; shown?: boolean }) {
    const composition = useComposition(shown);
    got(composition);
    return shown ? <input aria-label="field" {...composition.handlers} /> : null;
  }
  const renderField = () => {
    let composition: Composition | null = null;
    const view = render(<Field got={(c) => (composition = c)} />);
    return { view, field: view.getByRole('textbox') as HTMLInputElement, composition: () => composition! };
  };
  const settle = () => act(() => new Promise<void>((resolve) => setTimeout(resolve)));

  it('ends at once when no composition is open', async () => {
    const { composition } = renderField();
    expect(composition().open()).toBe(false);
    await expect(composition().ended()).resolves.toBeUndefined();
  });

  it('waits while one is open, and ends once the field holds the committed words', async () => {
    const { field, composition } = renderField();
    fireEvent.compositionStart(field);
    field.value = 'さいご';
    expect(composition().open()).toBe(true);
    const seen: string[] = [];
    void composition()
      .ended()
      .then(() => seen.push(field.value));
    await settle();
    expect(seen).toEqual([]);
    fireEvent.compositionEnd(field, { data: '最後' });
    // the committed words come with the input event after compositionend in some browsers
    field.value = '最後';
    await settle();
    expect(seen).toEqual(['最後']);
    expect(composition().open()).toBe(false);
  });

  it.each([
    ['with the part that holds it', (view: ReturnType<typeof render>) => view.unmount()],
    ['from a dialog that closes', (view: ReturnType<typeof render>, got: (composition: Composition) => void) => view.rerender(<Field got={got} shown={false} />)],
  ])('ends when the field goes with its composition open, %s', async (_name, remove) => {
    let composition: Composition | null = null;
    const got = (c: Composition) => (composition = c);
    const view = render(<Field got={got} />);
    fireEvent.compositionStart(view.getByRole('textbox'));
    const ended = composition!.ended();
    remove(view, got);
    await expect(ended).resolves.toBeUndefined();
    expect(composition!.open()).toBe(false);
  });
});
