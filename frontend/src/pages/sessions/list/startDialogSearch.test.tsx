import { screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse } from 'msw';
import { describe, expect, it } from 'vitest';
import en from '../../../i18n/messages/en.json';
import core from '../../../i18n/messages/sessions/core/en.json';
import { mergeMessages } from '../../../i18n/PageMessages';
import { ProjectProvider } from '../../../layout';
import { fakeToken, user } from '../../../test/fixtures';
import { renderGuarded } from '../../../test/render';
import { API, server } from '../../../test/server';
import { StartDialog } from './StartDialog';

/** The dialog with its search shown; answers the searches sent and what the search field is. */
async function openSearch(answer: () => Response) {
  localStorage.setItem('lumeth-token', fakeToken('user-1'));
  const searches: unknown[] = [];
  server.use(
    http.get(`${API}/auth/me`, () => HttpResponse.json(user())),
    http.get(`${API}/projects`, () => HttpResponse.json({ items: [] })),
    http.get(`${API}/notes`, () => HttpResponse.json({ items: [], total: 0, limit: 5, offset: 0 })),
    http.get(`${API}/sources`, () => HttpResponse.json({ items: [], total: 0 })),
    http.get(`${API}/insights`, () => HttpResponse.json({ insights: [], total: 0 })),
    http.post(`${API}/retrieval/search`, async ({ request }) => {
      searches.push(await request.json());
      return answer();
    }),
  );
  renderGuarded(
    <ProjectProvider>
      <StartDialog open onClose={() => undefined} ready creating={false} firstTime={false} onStart={() => undefined} />
    </ProjectProvider>,
    { messages: mergeMessages(en, core) },
  );
  const dialog = await screen.findByTestId('start-dialog');
  await userEvent.click(within(dialog).getByTestId('start-advanced'));
  return { dialog, field: within(dialog).getByTestId('start-search'), searches };
}

describe('start dialog search', () => {
  it('a search too long is not sent: the field says the limit, and one character less is searched', async () => {
    const { dialog, field, searches } = await openSearch(() => HttpResponse.json({ cards: [] }));
    await userEvent.click(field);
    await userEvent.paste('日'.repeat(667));
    const said = await within(dialog).findByText(/^Too long to search: shorten it by 1 character\. A search holds up to 2,000 characters/);
    expect(field).toHaveAttribute('aria-invalid', 'true');
    expect(field).toHaveAccessibleDescription(said.textContent ?? '');
    await userEvent.keyboard('{Backspace}');
    await waitFor(() => expect(searches).toHaveLength(1));
    expect(field).not.toHaveAttribute('aria-invalid');
  });

  it('a search the service refuses says its reason, not "Request failed."', async () => {
    const { dialog, field } = await openSearch(() =>
      HttpResponse.json({ error: { code: 'BAD_REQUEST', message: 'Bad request: query exceeds maximum length of 2000 characters' } }, { status: 400 }),
    );
    await userEvent.type(field, 'pricing');
    expect(await within(dialog).findByRole('alert')).toHaveTextContent(/^Too long to search: shorten it\. A search holds up to 2,000 characters/);
  });
});
