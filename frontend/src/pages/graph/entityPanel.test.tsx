import { render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse } from 'msw';
import { MemoryRouter } from 'react-router';
import { describe, expect, it } from 'vitest';
import en from '../../i18n/messages/en.json';
import graph from '../../i18n/messages/graph/en.json';
import { mergeMessages } from '../../i18n/PageMessages';
import { fakeToken, user } from '../../test/fixtures';
import { AppProviders } from '../../test/render';
import { API, server } from '../../test/server';
import { EntityPanel } from './EntityPanel';

describe('entity panel', () => {
  it('renaming takes no input while the save runs, then shows the stored name', async () => {
    localStorage.setItem('lumeth-token', fakeToken('user-1'));
    const stored = { entity_id: 'e1', canonical_name: 'Roses', entity_type: 'concept', vault_id: 'v', aliases: [], mentions: [], mention_count: 0, created_at: '' };
    const sent: unknown[] = [];
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    server.use(
      http.get(`${API}/auth/me`, () => HttpResponse.json(user())),
      http.get(`${API}/entities/e1`, () => HttpResponse.json(stored)),
      http.get(`${API}/entities/e1/relations`, () => HttpResponse.json([])),
      http.get(`${API}/insights`, () => HttpResponse.json({ insights: [], total: 0 })),
      http.put(`${API}/entities/e1`, async ({ request }) => {
        const body = (await request.json()) as { canonical_name: string };
        sent.push(body);
        await held;
        stored.canonical_name = body.canonical_name;
        return HttpResponse.json({ success: true });
      }),
    );
    render(
      <AppProviders messages={mergeMessages(en, { graph })}>
        <MemoryRouter>
          <EntityPanel entityId="e1" hidden={false} here="/graph" onSelectEntity={() => undefined} onSelectRelation={() => undefined} onClose={() => undefined} onGone={() => undefined} />
        </MemoryRouter>
      </AppProviders>,
    );
    await userEvent.click(await screen.findByRole('button', { name: 'Edit: Roses' }));
    const name = screen.getByRole('textbox', { name: 'Name' });
    await userEvent.type(name, ' in shade{Enter}');
    await waitFor(() => expect(sent).toHaveLength(1));
    await userEvent.type(name, ' and sun');
    expect(name).toHaveValue('Roses in shade');
    release();

    expect(await screen.findByRole('heading', { name: 'Roses in shade' })).toBeInTheDocument();
    expect(sent).toEqual([{ canonical_name: 'Roses in shade' }]);
  });
});
