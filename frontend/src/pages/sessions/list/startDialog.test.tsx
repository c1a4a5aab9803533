import { act, fireEvent, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse } from 'msw';
import { useState } from 'react';
import { describe, expect, it } from 'vitest';
import type { CreateSessionOverrides } from '../../../features/sessions';
import type { TypedTopic } from './StartDialog';
import en from '../../../i18n/messages/en.json';
import core from '../../../i18n/messages/sessions/core/en.json';
import { mergeMessages } from '../../../i18n/PageMessages';
import { ProjectProvider } from '../../../layout';
import { fakeToken, user } from '../../../test/fixtures';
import { renderGuarded } from '../../../test/render';
import { API, server } from '../../../test/server';
import { StartDialog } from './StartDialog';

describe('start dialog', () => {
  // The topic takes keys while the session is created (the page gives the session the topic as
  // it then stands); the choices that shaped the create wait for it.
  it('the topic takes keys while the session is being created, and an open composition is waited for; the choices wait', async () => {
    localStorage.setItem('lumeth-token', fakeToken('user-1'));
    server.use(
      http.get(`${API}/auth/me`, () => HttpResponse.json(user())),
      http.get(`${API}/projects`, () => HttpResponse.json({ items: [] })),
      http.get(`${API}/notes`, () => HttpResponse.json({ items: [], total: 0, limit: 5, offset: 0 })),
      http.get(`${API}/sources`, () => HttpResponse.json({ items: [], total: 0 })),
      http.get(`${API}/insights`, () => HttpResponse.json({ insights: [], total: 0 })),
    );
    const started: CreateSessionOverrides[] = [];
    let typed: TypedTopic | null = null;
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
          onStart={(overrides, topic) => {
            started.push(overrides);
            typed = topic;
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

    expect(typed!.changed()).toBeNull();
    await userEvent.type(topic, ' for schools');
    await userEvent.selectOptions(within(dialog).getByTestId('start-purpose'), 'decision');
    expect(topic).toHaveValue('Pricing for schools');
    expect(within(dialog).getByTestId('start-purpose')).toHaveValue('general');
    // the creating status covers the choices, not the topic
    expect(within(dialog).getByRole('status').parentElement).not.toContainElement(topic);
    expect(typed!.changed()).toBe('Pricing for schools');
    typed!.stored('Pricing for schools');
    expect(typed!.changed()).toBeNull();

    // a composition open in the topic: the session waits for the words it ends with
    expect(typed!.composing()).toBe(false);
    fireEvent.compositionStart(topic);
    fireEvent.change(topic, { target: { value: 'Pricing for schools さいご' } });
    expect(typed!.composing()).toBe(true);
    let ended = false;
    void typed!.ended().then(() => (ended = true));
    await act(() => new Promise<void>((resolve) => setTimeout(resolve)));
    expect(ended).toBe(false);
    fireEvent.change(topic, { target: { value: 'Pricing for schools 最後' } });
    fireEvent.compositionEnd(topic, { data: '最後' });
    await act(() => new Promise<void>((resolve) => setTimeout(resolve)));
    expect(ended).toBe(true);
    expect(typed!.composing()).toBe(false);
    expect(typed!.changed()).toBe('Pricing for schools 最後');
  });
});
