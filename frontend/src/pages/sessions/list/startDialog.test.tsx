import { screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse } from 'msw';
import { useState } from 'react';
import { describe, expect, it } from 'vitest';
import type { CreateSessionOverrides } from '../../../features/sessions';
import en from '../../../i18n/messages/en.json';
import core from '../../../i18n/messages/sessions/core/en.json';
import { mergeMessages } from '../../../i18n/PageMessages';
import { ProjectProvider } from '../../../layout';
import { fakeToken, user } from '../../../test/fixtures';
import { renderGuarded } from '../../../test/render';
import { API, server } from '../../../test/server';
import { StartDialog } from './StartDialog';

describe('start dialog', () => {
  it('takes no input while the session is being created, so the session starts with all that was typed', async () => {
    localStorage.setItem('lumeth-token', fakeToken('user-1'));
    server.use(
      http.get(`${API}/auth/me`, () => HttpResponse.json(user())),
      http.get(`${API}/projects`, () => HttpResponse.json({ items: [] })),
      http.get(`${API}/notes`, () => HttpResponse.json({ items: [], total: 0, limit: 5, offset: 0 })),
      http.get(`${API}/sources`, () => HttpResponse.json({ items: [], total: 0 })),
      http.get(`${API}/insights`, () => HttpResponse.json({ insights: [], total: 0 })),
    );
    const started: CreateSessionOverrides[] = [];
    // the sessions page: a start marks the dialog as creating until the session exists
    function Page() {
      const [creating, setCreating] = useState(false);
      return (
        <StartDialog
          open
          onClose={() => undefined}
          ready
          creating={creating}
          firstTime={false}
          onStart={(overrides) => {
            started.push(overrides);
            setCreating(true);
          }}
        />
      );
    }
    renderGuarded(
      <ProjectProvider>
        <Page />
      </ProjectProvider>,
      { messages: mergeMessages(en, core) },
    );
    const dialog = await screen.findByTestId('start-dialog');
    const topic = within(dialog).getByTestId('start-topic');
    await userEvent.type(topic, 'Pricing');
    await userEvent.click(within(dialog).getByTestId('start-advanced'));
    await userEvent.click(within(dialog).getByTestId('start-blank'));
    expect(started).toEqual([expect.objectContaining({ topic: 'Pricing', purpose: 'general' })]);

    await userEvent.type(topic, ' for schools');
    await userEvent.selectOptions(within(dialog).getByTestId('start-purpose'), 'decision');
    expect(topic).toHaveValue('Pricing');
    expect(within(dialog).getByTestId('start-purpose')).toHaveValue('general');
  });
});
