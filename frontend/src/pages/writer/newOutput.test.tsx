import { screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse } from 'msw';
import { beforeAll, describe, expect, it } from 'vitest';
import { WRITER_CATALOGUES } from '../../i18n/pageCatalogues';
import { fakeToken, user } from '../../test/fixtures';
import { currentPath, renderApp } from '../../test/render';
import { serveOutput } from '../../test/outputService';
import { API, server } from '../../test/server';

describe('new output page', () => {
  beforeAll(async () => {
    await Promise.all([import('./index'), WRITER_CATALOGUES.en()]);
  }, 30_000);

  it('takes no input while the output is created, so the workspace it opens holds all that was typed', async () => {
    localStorage.setItem('lumeth-token', fakeToken('user-1'));
    const created: Record<string, unknown>[] = [];
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    server.use(
      http.get(`${API}/auth/me`, () => HttpResponse.json(user())),
      http.get(`${API}/projects`, () => HttpResponse.json({ items: [] })),
      http.post(`${API}/outputs`, async ({ request }) => {
        created.push((await request.json()) as Record<string, unknown>);
        await held;
        return HttpResponse.json({ output: { output_id: 'o1' } }, { status: 201 });
      }),
      // the workspace it opens is not what this test reads
      http.get(`${API}/outputs/o1`, () => new Promise<Response>(() => undefined)),
    );
    const { router } = renderApp('/writer/new?title=Garden&goal=Roses');
    const title = await screen.findByLabelText(/^Title/);
    const goal = screen.getByLabelText(/^Goal/);
    await userEvent.type(title, ' plan');
    await userEvent.click(screen.getByRole('button', { name: 'Create Standard' }));
    await waitFor(() => expect(created).toHaveLength(1));

    await userEvent.type(title, ' for spring');
    await userEvent.type(goal, ' in shade');
    expect(title).toHaveValue('Garden plan');
    expect(goal).toHaveValue('Roses');
    release();

    await waitFor(() => expect(currentPath(router)).toBe('/writer/o1'));
    expect(created).toEqual([expect.objectContaining({ title: 'Garden plan', goal: 'Roses' })]);
  });

  // where the person's focus is while the workspace of the new output loads, and where it is once it has
  const search = () => screen.getByRole('combobox', { name: 'Search across all content' });
  it.each([
    ['fallen to the page with the form that held it, goes to the goal of the output created', null, () => screen.getByTestId('goal-field')],
    ['put in the search while the workspace loads, stays there', search, search],
  ])('"Create": a focus %s', async (_, moveFocus, focused) => {
    const service = serveOutput();
    server.use(http.post(`${API}/outputs`, () => HttpResponse.json({ output: { output_id: 'o1' } }, { status: 201 })));
    const events = userEvent.setup();
    const { router } = renderApp('/writer/new?title=Garden');
    await screen.findByLabelText(/^Title/);
    const release = service.holdReads();
    await events.click(screen.getByRole('button', { name: 'Create Standard' }));
    await waitFor(() => expect(currentPath(router)).toBe('/writer/o1'));
    moveFocus?.().focus();
    release();
    const goal = await screen.findByTestId('goal-field');
    await waitFor(() => expect(focused()).toHaveFocus());
    await events.keyboard(' in shade');
    expect(goal).toHaveValue(moveFocus ? 'roses garden' : 'roses garden in shade');
  });
});
