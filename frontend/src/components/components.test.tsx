import { fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useState } from 'react';
import { createMemoryRouter, RouterProvider } from 'react-router';
import { IntlProvider } from 'use-intl';
import { describe, expect, it } from 'vitest';
import en from '../i18n/messages/en.json';
import { BrandHomeLink, brandGeometry, BrandMark } from './Brand';
import { Button } from './Button';
import { EmptyState } from './EmptyState';
import { ErrorState } from './ErrorState';
import { FormField, mergeDescribedBy } from './Form';
import { Breadcrumb } from './Page';
import { PageNumbers } from './PageNumbers';
import { Pager, type PagerProps } from './Pager';

function withIntl(node: React.ReactNode) {
  const router = createMemoryRouter([{ path: '*', element: node }]);
  return render(
    <IntlProvider locale="en" messages={en}>
      <RouterProvider router={router} />
    </IntlProvider>,
  );
}

describe('FormField', () => {
  it.each([
    ['other a', [], ['h'], 'other a h'],
    ['other h', ['h'], ['e'], 'other e'],
    ['other e', ['e'], [], 'other'],
    ['', [], [], ''],
    ['  x  y ', ['y'], ['y'], 'x y'],
  ])('mergeDescribedBy(%j, remove %j, add %j) = %j', (current, remove, add, expected) => {
    expect(mergeDescribedBy(current, remove, add)).toBe(expected);
  });

  function Field({ error }: { error?: string }) {
    return (
      <FormField label="Title" htmlFor="title" hint="Short is fine" error={error} optional>
        <input id="title" aria-describedby="external" />
      </FormField>
    );
  }

  function Harness() {
    const [error, setError] = useState<string | undefined>();
    return (
      <>
        <Field error={error} />
        <button type="button" onClick={() => setError('Enter a title')}>
          fail
        </button>
        <button type="button" onClick={() => setError(undefined)}>
          fix
        </button>
      </>
    );
  }

  it('adds and removes only its own description ids', async () => {
    withIntl(<Harness />);
    const input = await screen.findByLabelText(/Title/);
    const ids = () => (input.getAttribute('aria-describedby') ?? '').split(' ');
    expect(ids()[0]).toBe('external');
    expect(document.getElementById(ids()[1] ?? '')).toHaveTextContent('Short is fine');
    screen.getByText('(optional)');

    screen.getByRole('button', { name: 'fail' }).click();
    const alert = await screen.findByRole('alert');
    expect(alert).toHaveTextContent('Enter a title');
    expect(ids()).toEqual(['external', alert.id]);

    screen.getByRole('button', { name: 'fix' }).click();
    await screen.findByText('Short is fine');
    expect(ids()).toHaveLength(2);
    expect(ids()[0]).toBe('external');
    expect(ids()).not.toContain(alert.id);
  });

  it('marks its control invalid while it shows an error, which then describes the control', async () => {
    withIntl(<Harness />);
    const input = await screen.findByLabelText(/Title/);
    expect(input).not.toHaveAttribute('aria-invalid');
    screen.getByRole('button', { name: 'fail' }).click();
    await screen.findByRole('alert');
    expect(input).toHaveAttribute('aria-invalid', 'true');
    expect(input).toHaveAccessibleDescription(expect.stringContaining('Enter a title'));
    screen.getByRole('button', { name: 'fix' }).click();
    await screen.findByText('Short is fine');
    expect(input).not.toHaveAttribute('aria-invalid');
    expect(input).not.toHaveAccessibleDescription(expect.stringContaining('Enter a title'));
  });
});

describe('shared components', () => {
  it('a loading button is disabled and keeps its label', () => {
    render(<Button loading>Save</Button>);
    const button = screen.getByRole('button', { name: 'Save' });
    expect(button).toBeDisabled();
    expect(button).toHaveAttribute('data-testid', 'button');
  });

  // A save started from the keyboard disables the button that has the focus: the focus stays
  // on it (a disabled button would drop it to the page), and presses wait for the save.
  it('a button that turns busy or disabled while it has the focus keeps it and ignores presses until it is enabled', async () => {
    const presses: string[] = [];
    function SaveForm() {
      const [state, setState] = useState<'idle' | 'busy'>('idle');
      const [sent, setSent] = useState(false);
      return (
        <form
          onSubmit={(event) => {
            event.preventDefault();
            presses.push('submit');
            setState('busy');
          }}
        >
          <input aria-label="Name" />
          <Button type="submit" loading={state === 'busy'}>
            Save
          </Button>
          <Button onClick={() => setState('idle')}>Done</Button>
          <Button disabled={sent} onClick={() => setSent(true)}>
            Send
          </Button>
        </form>
      );
    }
    render(<SaveForm />);
    const save = screen.getByRole('button', { name: 'Save' });
    save.focus();
    await userEvent.keyboard('{Enter}');
    expect(presses).toEqual(['submit']);
    expect(save).toHaveFocus();
    expect(save).not.toHaveAttribute('disabled');
    expect(save).toHaveAttribute('aria-disabled', 'true');
    expect(save).toHaveAttribute('aria-busy', 'true');
    // neither the button nor Enter in a field submits again while it is busy
    await userEvent.keyboard('{Enter}');
    await userEvent.type(screen.getByRole('textbox', { name: 'Name' }), 'x{Enter}');
    expect(presses).toEqual(['submit']);
    // once the focus is elsewhere it is disabled outright; enabled again it takes presses
    expect(save).toBeDisabled();
    fireEvent.click(screen.getByRole('button', { name: 'Done' }));
    expect(save).toBeEnabled();
    expect(save).not.toHaveAttribute('aria-disabled');
    save.focus();
    await userEvent.keyboard('{Enter}');
    expect(presses).toEqual(['submit', 'submit']);
    // the same for a button that disables itself
    const send = screen.getByRole('button', { name: 'Send' });
    send.focus();
    await userEvent.keyboard('{Enter}');
    expect(send).toHaveFocus();
    expect(send).toHaveAttribute('aria-disabled', 'true');
    expect(send).not.toHaveAttribute('disabled');
  });

  it('the last breadcrumb item is the current page and never a link', async () => {
    withIntl(<Breadcrumb items={[{ label: 'Library', href: '/library' }, { label: 'Note', href: '/notes/1' }]} />);
    const nav = await screen.findByRole('navigation', { name: 'Breadcrumb' });
    expect(nav.querySelectorAll('a')).toHaveLength(1);
    expect(screen.getByText('Note')).toHaveAttribute('aria-current', 'page');
  });

  it('an error state offers retry and a labelled back link', async () => {
    withIntl(<ErrorState title="Couldn't load" onRetry={() => undefined} backHref="/sessions" />);
    expect(await screen.findByRole('alert')).toHaveTextContent("Couldn't load");
    expect(screen.getByRole('button', { name: 'Try again' })).toBeInTheDocument();
    expect(screen.getByRole('link', { name: 'Back' })).toHaveAttribute('href', '/sessions');
  });

  it.each([
    { stands: 'under the page\'s heading', level: undefined, heading: 2 },
    { stands: 'in place of the whole page', level: 1 as const, heading: 1 },
  ])('an error state $stands titles it at level $heading', async ({ level, heading }) => {
    withIntl(<ErrorState title="Not here" level={level} />);
    expect(await screen.findByRole('heading', { level: heading, name: 'Not here' })).toBeInTheDocument();
  });

  it.each([
    [16, { line: 10, ring: 78, disc: 28 }],
    [20, { line: 7, ring: 75, disc: 22 }],
    [40, { line: 4, ring: 75, disc: 18 }],
    [72, { line: 2.2, ring: 75, disc: 14 }],
    [96, { line: 1.4, ring: 75, disc: 14 }],
  ])('brand mark geometry at %ipx', (size, geometry) => {
    expect(brandGeometry(size)).toEqual(geometry);
  });

  it('the brand mark is an image only when labelled', () => {
    const { container, rerender } = render(<BrandMark />);
    expect(container.querySelector('svg')).toHaveAttribute('aria-hidden', 'true');
    rerender(<BrandMark ariaLabel="Lumeth" size={72} animation="seek" />);
    expect(screen.getByRole('img', { name: 'Lumeth' })).toBeInTheDocument();
  });

  it('the brand home link is one labelled link to the start page, its mark hidden from screen readers', async () => {
    withIntl(<BrandHomeLink label="Lumeth" animation="idle" />);
    const link = await screen.findByRole('link', { name: 'Lumeth' });
    expect(link).toHaveAttribute('href', '/');
    expect(link.querySelector('svg')).toHaveAttribute('aria-hidden', 'true');
  });
});

describe('Pager', () => {
  const base = { page: 2, totalPages: 3, pageIndicator: 'Page 2 of 3', previousLabel: 'Previous', nextLabel: 'Next' };
  const numbers = (go: (page: number) => void) => ({
    children: <PageNumbers page={2} totalPages={3} onPageChange={go} pageButtonLabel={(n) => `Go to page ${n}`} />,
  });
  it.each<[string, (go: (page: number) => void) => Partial<PagerProps>, string[], string[]]>([
    ['chevrons with numbered pages', numbers, ['Previous', 'Go to page 1', 'Go to page 2', 'Go to page 3', 'Next'], ['', '1', '2', '3', '']],
    ['written steps', () => ({ steps: 'text' }), ['Previous', 'Next'], ['Previous', 'Next']],
  ])('%s', (_name, props, names, texts) => {
    const asked: number[] = [];
    const go = (n: number) => asked.push(n);
    render(<Pager {...base} {...props(go)} onPageChange={go} />);
    const buttons = screen.getAllByRole('button');
    expect(buttons.map((button) => button.getAttribute('aria-label') ?? button.textContent)).toEqual(names);
    expect(buttons.map((button) => button.textContent)).toEqual(texts);
    // a step is named by what it says, or by the label it stands for
    expect(screen.getByTestId('page-previous')).toHaveAccessibleName('Previous');
    expect(screen.getByTestId('page-next')).toHaveAccessibleName('Next');
    fireEvent.click(screen.getByTestId('page-previous'));
    fireEvent.click(screen.getByTestId('page-next'));
    expect(asked).toEqual([1, 3]);
    expect(screen.getByTestId('page-status').textContent).toBe('Page 2 of 3');
  });

  it('shows only the hint with one page, and nothing without a hint', () => {
    const { rerender, container } = render(<Pager {...base} totalPages={1} hint="Showing 5 of 5" onPageChange={() => undefined} />);
    expect(screen.getByText('Showing 5 of 5')).toBeInTheDocument();
    expect(screen.queryByRole('navigation')).toBeNull();
    rerender(<Pager {...base} totalPages={1} onPageChange={() => undefined} />);
    expect(container).toBeEmptyDOMElement();
  });
});

describe('EmptyState', () => {
  // Its title follows the page's outline: one level below the heading before it, never skipping one.
  it.each([
    ['right under the page title', <h1 key="h">Library</h1>, 2],
    ['in a section', <h2 key="h">Sources</h2>, 3],
    ['after a subsection', <h3 key="h">Recent</h3>, 3],
    ['with no heading before it', null, 2],
  ])('%s its title is a level-%s heading', (_where, before, level) => {
    withIntl(
      <main>
        {before}
        <EmptyState title="No captures yet" />
      </main>,
    );
    expect(screen.getByRole('heading', { name: 'No captures yet', level })).toBeInTheDocument();
  });

  it('follows a heading that appears before it later', () => {
    function Page({ section }: { section: boolean }) {
      return (
        <main>
          <h1>Library</h1>
          {section ? <h2>Sources</h2> : null}
          <EmptyState title="No captures yet" />
        </main>
      );
    }
    const { rerender } = render(<Page section={false} />);
    const title = screen.getByRole('heading', { name: 'No captures yet', level: 2 });
    rerender(<Page section />);
    // the same element: a focus given to it stays
    expect(screen.getByRole('heading', { name: 'No captures yet', level: 3 })).toBe(title);
  });
});
