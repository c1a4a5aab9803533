import { screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse } from 'msw';
import { describe, expect, it } from 'vitest';
import { fakeToken, user } from '../../test/fixtures';
import { currentPath, renderApp } from '../../test/render';
import { API, server } from '../../test/server';

describe('new note page', () => {
  it('takes no input while the note is created, so the note it opens holds all that was typed', async () => {
    localStorage.setItem('lumeth-token', fakeToken('user-1'));
    const created: { title: string; body: string; tags: string[] }[] = [];
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    server.use(
      http.get(`${API}/auth/me`, () => HttpResponse.json(user())),
      http.get(`${API}/projects`, () => HttpResponse.json({ items: [] })),
      http.post(`${API}/analytics/events`, () => HttpResponse.json({}, { status: 404 })),
      http.get(`${API}/annotations`, () => HttpResponse.json({ items: [] })),
      http.post(`${API}/notes`, async ({ request }) => {
        created.push((await request.json()) as (typeof created)[number]);
        await held;
        return HttpResponse.json({ note_id: 'n1' }, { status: 201 });
      }),
      // the note page it opens is not what this test reads
      http.get(`${API}/notes/n1`, () => new Promise<Response>(() => undefined)),
    );
    const { router } = renderApp('/notes/new?title=Roses&tags=garden');
    const title = await screen.findByLabelText('Title');
    const editor = await screen.findByRole('textbox', { name: 'Note body' });
    await userEvent.type(title, ' in shade');
    await userEvent.click(screen.getByRole('button', { name: 'Create note' }));
    await waitFor(() => expect(created).toHaveLength(1));

    await userEvent.type(title, ' and sun');
    await userEvent.type(screen.getByRole('textbox', { name: 'Tags input' }), 'light{Enter}');
    expect(title).toHaveValue('Roses in shade');
    expect(editor).toHaveAttribute('contenteditable', 'false');
    expect(screen.getByRole('button', { name: 'Remove tag garden' })).toBeDisabled();
    expect(screen.queryByText('#light')).toBeNull();
    release();

    await waitFor(() => expect(currentPath(router)).toBe('/notes/n1'));
    expect(created).toEqual([expect.objectContaining({ title: 'Roses in shade', tags: ['garden'] })]);
  });
});
