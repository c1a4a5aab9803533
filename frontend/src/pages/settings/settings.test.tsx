import { act, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse } from 'msw';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { LumethIpc } from '../../api/desktopBridge';
import { pageNavigation } from '../../api/login';
import { exportFileName } from '../../features/analytics';
import { fakeToken, user } from '../../test/fixtures';
import { currentPath, reloadAsks, renderApp } from '../../test/render';
import { API, server } from '../../test/server';

const notHere = () => HttpResponse.json({ error: { code: 'NOT_FOUND', message: 'Resource not found: route' } }, { status: 404 });

const providerList = (configured: string[]) =>
  ['api', 'openrouter', 'openai', 'anthropic', 'chatgpt_subscription', 'claude_max', 'local', 'ollama'].map((name) => ({
    name,
    is_configured: configured.includes(name),
    model: null,
    endpoint_url: null,
    embeddings_enabled: null,
    supports_embeddings: name !== 'anthropic',
    supports_streaming: true,
  }));

/** A signed-in user; the areas that are not built yet answer 404. */
function signIn({ coreReady = true }: { coreReady?: boolean } = {}) {
  localStorage.setItem('lumeth-token', fakeToken('user-1'));
  server.use(
    http.get(`${API}/auth/me`, () => HttpResponse.json(user({ email: 'me@example.org' }))),
    http.get(`${API}/projects`, () => HttpResponse.json({ items: [] })),
    http.get(`${API}/sources`, () => HttpResponse.json({ items: [], total: 0 })),
    http.get(`${API}/providers/readiness`, () =>
      HttpResponse.json({
        core_ready: coreReady,
        realtime_ready: coreReady,
        speech_ready: coreReady,
        embeddings_ready: coreReady,
        chat_ready: coreReady,
        configured_providers: [],
        missing_for_full_experience: coreReady ? [] : ['OpenAI API key for realtime sessions and speech'],
      }),
    ),
    http.get(`${API}/providers`, () => HttpResponse.json(providerList(coreReady ? ['openai'] : []))),
    http.get(`${API}/providers/routing/preset`, () => HttpResponse.json({ preset: 'balanced', description: '' })),
    http.get(`${API}/providers/routing`, () => HttpResponse.json([])),
    http.get(`${API}/subscription-auth/status`, notHere),
    http.get(`${API}/analytics/preferences`, notHere),
    http.put(`${API}/analytics/preferences`, notHere),
    http.get(`${API}/analytics/storage`, notHere),
  );
}

const sectionOrder = () =>
  [...document.querySelectorAll('[data-section], [data-testid="health-card"]')].map((el) => el.getAttribute('data-section') ?? 'health');

afterEach(() => vi.restoreAllMocks());

// jsdom lacks what the select primitive asks of elements while it opens.
Element.prototype.hasPointerCapture ??= () => false;
Element.prototype.releasePointerCapture ??= () => undefined;
Element.prototype.scrollIntoView ??= () => undefined;

describe('settings page', () => {
  it('while the core is not ready shows four sections with the providers open and the health card last', async () => {
    signIn({ coreReady: false });
    renderApp('/settings');
    expect(await screen.findByText('Connect OpenAI to use AI sessions and voice')).toBeInTheDocument();
    expect(sectionOrder()).toEqual(['account', 'providers', 'routing-presets', 'model-routing', 'health']);
    await waitFor(() => expect(document.querySelector('#providers details')).toHaveAttribute('open'));
  });

  it('opens and focuses a linked section, and links back only to a safe path', async () => {
    signIn();
    const { router } = renderApp('/settings?section=updates&returnTo=https%3A%2F%2Fevil.example');
    await waitFor(() => expect(document.activeElement?.id).toBe('updates'));
    expect(document.querySelector('#updates details')).toHaveAttribute('open');
    expect(sectionOrder()[0]).toBe('health');
    expect(screen.getByTestId('update-status')).toHaveTextContent('Updates are available in the desktop app only.');
    expect(screen.getByRole('button', { name: 'Check for updates' })).toBeDisabled();
    expect(screen.queryByRole('link', { name: 'Back' })).toBeNull();
    await router.navigate('/settings?returnTo=%2Fgraph');
    expect(await screen.findByRole('link', { name: 'Back' })).toHaveAttribute('href', '/graph');
    expect(screen.getByRole('link', { name: 'Open Knowledge Health' })).toHaveAttribute(
      'href',
      `/health?returnTo=${encodeURIComponent('/settings?returnTo=%2Fgraph')}`,
    );
  });

  it('reports a failed restart in the alert line, which the dismiss button clears', async () => {
    signIn();
    server.use(http.post(`${API}/auth/onboarding/restart`, () => HttpResponse.json({ error: { message: 'x' } }, { status: 500 })));
    renderApp('/settings');
    await userEvent.click(await screen.findByRole('button', { name: 'Restart onboarding' }));
    await userEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Restart onboarding' }));
    const line = await screen.findByTestId('settings-alert');
    expect(line).toHaveTextContent('Failed to restart onboarding');
    await userEvent.click(within(line).getByRole('button', { name: 'Dismiss: Failed to restart onboarding' }));
    expect(screen.queryByTestId('settings-alert')).toBeNull();
  });

  it('confirms a stored language in the language just chosen', async () => {
    signIn();
    server.use(http.put(`${API}/analytics/preferences`, async ({ request }) => HttpResponse.json(await request.json())));
    renderApp('/settings');
    await userEvent.click(await screen.findByText('Language', { selector: '[role="heading"]' }));
    await userEvent.click(screen.getByRole('combobox', { name: 'Language: English' }));
    await userEvent.click(await screen.findByRole('option', { name: /日本語/ }));
    await waitFor(() => expect(document.documentElement.lang).toBe('ja'));
    expect(await screen.findByText('保存しました')).toBeInTheDocument();
    expect(screen.queryByText('Saved')).toBeNull();
  });

  it('goes back to the previous language when the preference cannot be stored', async () => {
    signIn();
    renderApp('/settings');
    await userEvent.click(await screen.findByText('Language', { selector: '[role="heading"]' }));
    await userEvent.click(screen.getByRole('combobox', { name: 'Language: English' }));
    await userEvent.click(await screen.findByRole('option', { name: /日本語/ }));
    expect(await screen.findByTestId('settings-alert')).toHaveTextContent('Failed to update language preference');
    await waitFor(() => expect(document.documentElement.lang).toBe('en'));
    expect(screen.getAllByText("Couldn't load language preferences").length).toBeGreaterThan(0);
  });

  it('flags a key with a blank without blocking saving, and keeps the dialog open with the fallback text on failure', async () => {
    signIn();
    const sent: unknown[] = [];
    server.use(
      http.post(`${API}/providers/openai/configure`, async ({ request }) => {
        sent.push(await request.json());
        return HttpResponse.json({ error: { code: 'BAD_REQUEST', message: 'Bad request: upstream said no' } }, { status: 400 });
      }),
    );
    renderApp('/settings?section=providers');
    await userEvent.click(await screen.findByRole('button', { name: 'Edit OpenAI' }));
    const dialog = await screen.findByTestId('provider-dialog');
    const key = within(dialog).getByLabelText('API key');
    expect(key).toHaveFocus();
    await userEvent.type(key, ' sk-abc def ');
    await userEvent.tab();
    expect(within(dialog).getByText('This key looks incomplete. Check the format and remove any spaces.')).toBeInTheDocument();
    await userEvent.type(within(dialog).getByLabelText('Model name (optional)'), ' gpt-4o ');
    await userEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    expect(await within(dialog).findByText('Failed to configure provider. Check your settings and try again.')).toBeInTheDocument();
    expect(sent).toEqual([{ api_key: 'sk-abc def', model: 'gpt-4o' }]);
  });

  it('downloads the export under the UTC date and revokes its address after the download started', async () => {
    signIn();
    server.use(http.get(`${API}/analytics/export`, () => HttpResponse.json({ notes: [{ title: 'a' }] })));
    const created = vi.spyOn(URL, 'createObjectURL').mockReturnValue('blob:export');
    const revoked = vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => undefined);
    const names: string[] = [];
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      names.push(this.download);
      expect(revoked).not.toHaveBeenCalled();
    });
    renderApp('/settings?section=storage');
    await userEvent.click(await screen.findByRole('button', { name: 'Export' }));
    await waitFor(() => expect(revoked).toHaveBeenCalledWith('blob:export'));
    expect(names).toEqual([exportFileName()]);
    const blob = created.mock.calls[0]?.[0] as Blob;
    const text = await new Promise<string>((resolve) => {
      const reader = new FileReader();
      reader.onload = () => resolve(String(reader.result));
      reader.readAsText(blob);
    });
    expect(text).toBe(JSON.stringify({ notes: [{ title: 'a' }] }, null, 2));
    expect(await screen.findByText('Your export is downloading.')).toBeInTheDocument();
  });

  it('sends a 401 of the export to sign-in', async () => {
    signIn();
    server.use(http.get(`${API}/analytics/export`, () => HttpResponse.json({ error: { message: 'Unauthorized: Invalid token' } }, { status: 401 })));
    const replace = vi.spyOn(pageNavigation, 'replace');
    renderApp('/settings?section=storage');
    await userEvent.click(await screen.findByRole('button', { name: 'Export' }));
    await waitFor(() => expect(replace).toHaveBeenCalledWith('/auth/login?returnUrl=%2F'));
  });

  it('opens only https addresses the ChatGPT login hands out', async () => {
    signIn();
    server.use(
      http.get(`${API}/subscription-auth/status`, () =>
        HttpResponse.json({ chatgpt_subscription: { connected: false }, claude_max: { connected: false } }),
      ),
      http.post(`${API}/subscription-auth/chatgpt/start`, () =>
        HttpResponse.json({ device_auth_id: 'd1', user_code: 'ABCD-1234', verification_url: 'http://phish.example/device', interval: 5 }),
      ),
    );
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    renderApp('/settings?section=providers');
    const card = (await screen.findByText('ChatGPT Plus/Pro')).closest('li')!;
    await userEvent.click(within(card as HTMLElement).getByRole('button', { name: 'Connect' }));
    const dialog = await screen.findByTestId('subscription-dialog');
    expect(await within(dialog).findByLabelText('Device code: ABCD-1234')).toBeInTheDocument();
    await userEvent.click(within(dialog).getByRole('button', { name: 'Open OpenAI' }));
    expect(open).not.toHaveBeenCalled();
    await userEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(screen.queryByTestId('subscription-dialog')).toBeNull());
  });
});

describe('subscription cards', () => {
  // The login dialog gives the focus back when it closes: "Connect" has turned into
  // "Disconnect" by then, a button of its own that the focus does not land on.
  it('a login finished from the keyboard leaves the focus on the card\'s "Connected", not on "Disconnect"', async () => {
    signIn();
    let connected = false;
    server.use(
      http.get(`${API}/subscription-auth/status`, () => HttpResponse.json({ chatgpt_subscription: { connected: false }, claude_max: { connected } })),
      http.post(`${API}/subscription-auth/claude-max/start`, () => HttpResponse.json({ session_id: 'c1', auth_url: 'https://claude.ai/oauth' })),
      http.post(`${API}/subscription-auth/claude-max/exchange`, () => {
        connected = true;
        return HttpResponse.json({ status: 'connected' });
      }),
    );
    renderApp('/settings?section=providers');
    const card = (await screen.findByText('Claude Max')).closest('li') as HTMLElement;
    within(card).getByRole('button', { name: 'Connect' }).focus();
    await userEvent.keyboard('{Enter}');
    await userEvent.type(await within(await screen.findByTestId('subscription-dialog')).findByLabelText('Authorization code'), 'abc{Tab}{Tab}');
    await userEvent.keyboard('{Enter}');
    await screen.findByText('Claude Max connected successfully!');
    await waitFor(() => expect(screen.queryByTestId('subscription-dialog')).toBeNull(), { timeout: 5000 });
    const disconnect = within(card).getByRole('button', { name: 'Disconnect' });
    await waitFor(() => expect(within(card).getByText('Connected')).toHaveFocus());
    expect(disconnect).not.toHaveFocus();
  });
});

describe('provider dialog', () => {
  // Saving resets the request cache: the list is drawn again once it has loaded anew, and the
  // card that opened the dialog has a new button by then ("Configure" turned "Edit").
  it.each([
    {
      closes: 'a save of a provider set up for the first time',
      opener: 'Configure Local Provider',
      close: async (dialog: HTMLElement) => {
        await userEvent.type(within(dialog).getByLabelText('Server URL'), 'http://127.0.0.1:1234/v1');
        within(dialog).getByRole('button', { name: 'Save' }).focus();
        await userEvent.keyboard('{Enter}');
      },
      returnsTo: () => screen.getByRole('button', { name: 'Edit Local Provider' }),
    },
    {
      closes: 'a save of a provider set up before',
      opener: 'Edit OpenAI',
      close: async (dialog: HTMLElement) => {
        await userEvent.type(within(dialog).getByLabelText('Model name (optional)'), 'gpt-4o');
        within(dialog).getByRole('button', { name: 'Save' }).focus();
        await userEvent.keyboard('{Enter}');
      },
      returnsTo: () => screen.getByRole('button', { name: 'Edit OpenAI' }),
    },
    {
      closes: 'a save after which the list fails to load',
      opener: 'Edit OpenAI',
      listAfterSave: () => HttpResponse.json({ error: { code: 'INTERNAL', message: 'down' } }, { status: 500 }),
      close: async (dialog: HTMLElement) => {
        await userEvent.type(within(dialog).getByLabelText('Model name (optional)'), 'gpt-4o');
        within(dialog).getByRole('button', { name: 'Save' }).focus();
        await userEvent.keyboard('{Enter}');
      },
      returnsTo: () => screen.getByRole('region', { name: 'AI providers' }),
    },
    {
      closes: 'Escape',
      opener: 'Edit OpenAI',
      close: () => userEvent.keyboard('{Escape}'),
      returnsTo: () => screen.getByRole('button', { name: 'Edit OpenAI' }),
    },
  ])('$closes gives the focus back to the card that opened the dialog', async ({ opener, close, returnsTo, listAfterSave }) => {
    signIn();
    const configured = ['openai'];
    let saved = false;
    server.use(
      http.get(`${API}/providers`, () => (saved && listAfterSave ? listAfterSave() : HttpResponse.json(providerList(configured)))),
      http.post(`${API}/providers/:name/configure`, ({ params }) => {
        configured.push(String(params.name));
        saved = true;
        return HttpResponse.json({ success: true });
      }),
    );
    renderApp('/settings?section=providers');
    (await screen.findByRole('button', { name: opener })).focus();
    await userEvent.keyboard('{Enter}');
    const dialog = await screen.findByTestId('provider-dialog');
    await close(dialog);
    await waitFor(() => expect(screen.queryByTestId('provider-dialog')).toBeNull());
    await waitFor(() => expect(returnsTo()).toHaveFocus());
  });
});

describe('model routing', () => {
  /** Policies the server keeps (models trimmed, as the service stores them); `hold` keeps one PUT's answer back. */
  function routingServer() {
    const policies: { task_type: string; provider: string; model: string | null }[] = [];
    let hold: Promise<void> | null = null;
    let heldCount = 0;
    server.use(
      http.get(`${API}/providers`, () => HttpResponse.json(providerList(['openai', 'local']))),
      http.get(`${API}/providers/routing`, () => HttpResponse.json(policies)),
      http.put(`${API}/providers/routing/:task`, async ({ request, params }) => {
        const body = (await request.json()) as { provider: string; model?: string };
        const task = String(params.task);
        if (hold) {
          heldCount += 1;
          await hold;
        }
        const stored = { task_type: task, provider: body.provider, model: body.model?.trim() || null };
        policies.splice(0, policies.length, ...policies.filter((p) => p.task_type !== task), stored);
        return HttpResponse.json(stored);
      }),
    );
    return {
      policies,
      holdNext() {
        let release = () => undefined as void;
        hold = new Promise<void>((resolve) => (release = resolve));
        return {
          held: () => heldCount > 0,
          release: () => {
            hold = null;
            release();
          },
        };
      },
    };
  }
  const provider = (task: string) => screen.getByRole('combobox', { name: `Provider for ${task}` });
  const model = (task: string) => screen.getByRole('textbox', { name: `Model for ${task}` });
  const row = (task: string) => provider(task).closest('li') as HTMLElement;

  it('saving one row keeps the unsaved choices of the others, typed before and during the save', async () => {
    signIn();
    const service = routingServer();
    renderApp('/settings?section=model-routing');
    await userEvent.selectOptions(await screen.findByRole('combobox', { name: 'Provider for Chat' }), 'local');
    await userEvent.type(model('Chat'), 'llama');
    await userEvent.selectOptions(provider('Summary'), 'local');
    await userEvent.type(model('Summary'), '  qwen  ');

    const gate = service.holdNext();
    await userEvent.click(within(row('Summary')).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(gate.held()).toBe(true));
    // the pressed button keeps the focus while it waits for the save
    expect(within(row('Summary')).getByRole('button', { name: 'Loading...' })).toHaveAttribute('aria-disabled', 'true');
    expect(within(row('Summary')).getByRole('button', { name: 'Loading...' })).toHaveFocus();
    await userEvent.type(model('Chat'), '3.2');
    gate.release();

    await screen.findByText('Model routing saved');
    // the row just saved shows its stored policy once the list holds it (the trimmed model)
    await waitFor(() => expect(model('Summary')).toHaveValue('qwen'));
    expect(provider('Chat')).toHaveValue('local');
    expect(model('Chat')).toHaveValue('llama3.2');
    expect(service.policies).toEqual([{ task_type: 'summary', provider: 'local', model: 'qwen' }]);
  });

  // A row takes keys while its own save runs: the model typed meanwhile stays in the field,
  // unsaved, and its next save stores it.
  it('a row takes keys while its own save runs, and keeps what was typed then', async () => {
    signIn();
    const service = routingServer();
    renderApp('/settings?section=model-routing');
    await userEvent.selectOptions(await screen.findByRole('combobox', { name: 'Provider for Chat' }), 'local');
    await userEvent.type(model('Chat'), 'llama');
    const gate = service.holdNext();
    await userEvent.click(within(row('Chat')).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(gate.held()).toBe(true));
    expect(model('Chat')).toBeEnabled();
    expect(provider('Chat')).toBeEnabled();
    await userEvent.type(model('Chat'), '3.2');
    expect(model('Chat')).toHaveValue('llama3.2');
    gate.release();
    await screen.findByText('Model routing saved');
    await waitFor(() => expect(service.policies).toEqual([{ task_type: 'chat', provider: 'local', model: 'llama' }]));
    expect(model('Chat')).toHaveValue('llama3.2');
    expect(reloadAsks()).toBe(true);
    await userEvent.click(within(row('Chat')).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(service.policies).toEqual([{ task_type: 'chat', provider: 'local', model: 'llama3.2' }]));
    await waitFor(() => expect(reloadAsks()).toBe(false));
  });

  it('a failed save keeps the row as chosen and reports it', async () => {
    signIn();
    routingServer();
    server.use(http.put(`${API}/providers/routing/:task`, () => HttpResponse.json({ error: { code: 'BAD_REQUEST', message: 'no' } }, { status: 400 })));
    renderApp('/settings?section=model-routing');
    await userEvent.selectOptions(await screen.findByRole('combobox', { name: 'Provider for Chat' }), 'local');
    await userEvent.type(model('Chat'), 'llama');
    await userEvent.click(within(row('Chat')).getByRole('button', { name: 'Save' }));
    expect(await screen.findByText('Failed to save model routing')).toBeInTheDocument();
    expect(provider('Chat')).toHaveValue('local');
    expect(model('Chat')).toHaveValue('llama');
  });

  it('"Stay" after a failed save and a sidebar link focuses the field last written in', async () => {
    signIn();
    routingServer();
    server.use(http.put(`${API}/providers/routing/:task`, () => HttpResponse.json({ error: { code: 'BAD_REQUEST', message: 'no' } }, { status: 400 })));
    renderApp('/settings?section=model-routing');
    await userEvent.selectOptions(await screen.findByRole('combobox', { name: 'Provider for Chat' }), 'local');
    await userEvent.type(model('Chat'), 'llama');
    await userEvent.selectOptions(provider('Summary'), 'local');
    await userEvent.type(model('Summary'), 'qwen');
    await userEvent.click(within(row('Chat')).getByRole('button', { name: 'Save' }));
    await screen.findByText('Failed to save model routing');
    await userEvent.click(screen.getByRole('link', { name: 'Projects' }));
    await userEvent.click(within(await screen.findByRole('alertdialog', { name: 'Unsaved changes' })).getByRole('button', { name: 'Stay' }));
    // the Summary row's model was the last written in, not the row whose save failed
    await waitFor(() => expect(model('Summary')).toHaveFocus());
    await userEvent.keyboard('2');
    expect(model('Summary')).toHaveValue('qwen2');
  });

  it('a move while a row is saved waits for the save and goes without a question', async () => {
    signIn();
    const service = routingServer();
    const { router } = renderApp('/settings?section=model-routing');
    await userEvent.selectOptions(await screen.findByRole('combobox', { name: 'Provider for Chat' }), 'local');
    await userEvent.type(model('Chat'), 'llama');
    const gate = service.holdNext();
    await userEvent.click(within(row('Chat')).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(gate.held()).toBe(true));
    await userEvent.click(screen.getByRole('link', { name: 'Projects' }));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    gate.release();
    await waitFor(() => expect(currentPath(router)).toBe('/projects'));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(service.policies).toEqual([{ task_type: 'chat', provider: 'local', model: 'llama' }]);
  });

  it('a row holding an unsaved choice asks before the page is left, and no longer once it is saved', async () => {
    signIn();
    routingServer();
    const { router } = renderApp('/settings?section=model-routing');
    await userEvent.selectOptions(await screen.findByRole('combobox', { name: 'Provider for Chat' }), 'local');
    await userEvent.type(model('Chat'), 'llama');
    expect(reloadAsks()).toBe(true);
    await userEvent.click(screen.getByRole('link', { name: 'Projects' }));
    const question = await screen.findByRole('alertdialog', { name: 'Unsaved changes' });
    await userEvent.click(within(question).getByRole('button', { name: 'Stay' }));
    expect(model('Chat')).toHaveValue('llama');

    await userEvent.click(within(row('Chat')).getByRole('button', { name: 'Save' }));
    await screen.findByText('Model routing saved');
    await waitFor(() => expect(reloadAsks()).toBe(false));
    await userEvent.click(screen.getByRole('link', { name: 'Projects' }));
    await waitFor(() => expect(currentPath(router)).toBe('/projects'));
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });
});

describe('settings forms that close or empty when their request succeeds', () => {
  const desktop = () => {
    window.__LUMETH_DESKTOP__ = true;
    window.__LUMETH_IPC__ = {
      invoke: async (command) => (command === 'get_desktop_runtime' ? { ready: true, apiPort: 51234, token: fakeToken('user-1') } : null),
      listen: () => () => undefined,
    };
  };
  const forms = [
    {
      form: 'the provider dialog',
      path: '/providers/openai/configure',
      address: '/settings?section=providers',
      open: async () => {
        await userEvent.click(await screen.findByRole('button', { name: 'Edit OpenAI' }));
        return within(await screen.findByTestId('provider-dialog')).getByLabelText('Model name (optional)');
      },
      submit: () => userEvent.click(within(screen.getByTestId('provider-dialog')).getByRole('button', { name: 'Save' })),
      typed: ['gpt-4o', '-mini'],
      sent: { model: 'gpt-4o' },
      // a modal dialog: the sidebar is out of reach, Back is not
      ask: 'Back',
      closed: () => {
        expect(screen.queryByTestId('provider-dialog')).toBeNull();
      },
      // the dialog stays open with the model typed since, unsaved
      kept: (field: HTMLElement) => {
        expect(screen.getByTestId('provider-dialog')).toContainElement(field);
        expect(screen.getByText('Saved')).toBeInTheDocument();
      },
      unsaved: true,
    },
    {
      form: 'the vault path',
      path: '/local-vault/connections',
      address: '/settings?section=vault-connections',
      open: async () => {
        desktop();
        server.use(http.get(`${API}/local-vault/connections`, () => HttpResponse.json([])));
        return screen.findByLabelText('Vault folder');
      },
      submit: () => userEvent.click(screen.getByRole('button', { name: 'Add connection' })),
      typed: ['/home/me/Notes', '/Daily'],
      sent: { vault_path: '/home/me/Notes' },
      ask: 'a sidebar link',
      // the form says why beside itself, and the focus goes with its words
      refusedFocus: 'alert',
      closed: () => {
        expect(screen.getByLabelText('Vault folder')).toHaveValue('');
      },
      // the field keeps the folder typed since, unsaved
      kept: () => {
        expect(screen.getByText('Vault connection saved')).toBeInTheDocument();
      },
      unsaved: true,
    },
    {
      form: 'the Claude Max code',
      path: '/subscription-auth/claude-max/exchange',
      address: '/settings?section=providers',
      open: async () => {
        server.use(
          http.get(`${API}/subscription-auth/status`, () => HttpResponse.json({ chatgpt_subscription: { connected: false }, claude_max: { connected: false } })),
          http.post(`${API}/subscription-auth/claude-max/start`, () => HttpResponse.json({ session_id: 'c1', auth_url: 'https://claude.ai/oauth' })),
        );
        const card = (await screen.findByText('Claude Max')).closest('li') as HTMLElement;
        await userEvent.click(within(card).getByRole('button', { name: 'Connect' }));
        return within(await screen.findByTestId('subscription-dialog')).findByLabelText('Authorization code');
      },
      submit: () => userEvent.click(within(screen.getByTestId('subscription-dialog')).getByRole('button', { name: 'Connect' })),
      typed: ['abc#123', '456'],
      sent: { code: 'abc#123', session_id: 'c1' },
      ask: 'Back',
      closed: () => {
        expect(screen.getByText('Claude Max connected successfully!')).toBeInTheDocument();
      },
      // a code is used once: the account is connected with the code sent, and another one has no use
      kept: () => {
        expect(screen.getByText('Claude Max connected successfully!')).toBeInTheDocument();
      },
      unsaved: false,
    },
  ];
  // The field takes keys while its request runs: what was typed since stays in it, and the form
  // closes or empties only when nothing was.
  it.each(forms)('$form takes keys while its request runs and keeps them', async ({ path, address, open, submit, typed: [before, during], sent, kept, unsaved }) => {
    signIn();
    const bodies: unknown[] = [];
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    server.use(
      http.post(`${API}${path}`, async ({ request }) => {
        bodies.push(await request.json());
        await held;
        return HttpResponse.json({});
      }),
    );
    renderApp(address);
    const field = await open();
    await userEvent.type(field, before!);
    await submit();
    await waitFor(() => expect(bodies).toHaveLength(1));
    await userEvent.type(field, during!);
    expect(field).toHaveValue(before! + during!);
    expect(field).not.toHaveAttribute('readonly');
    release();
    await waitFor(() => kept(field));
    if (unsaved) {
      expect(field).toHaveValue(before! + during!);
      expect(field).toHaveFocus();
      expect(reloadAsks()).toBe(true);
    }
    expect(bodies).toEqual([sent]);
  });

  it.each(forms)('$form tells the leave guard about typed words until they are stored', async ({ path, address, open, submit, typed: [before], closed }) => {
    signIn();
    server.use(http.post(`${API}${path}`, () => HttpResponse.json({})));
    renderApp(address);
    const field = await open();
    expect(reloadAsks()).toBe(false);
    await userEvent.type(field, before!);
    expect(reloadAsks()).toBe(true);
    await submit();
    await waitFor(closed);
    await waitFor(() => expect(reloadAsks()).toBe(false));
  });

  // The request is refused, and the person moves away with the focus on the button they
  // pressed (or on the refusal, where the form reports it beside itself): "Stay" gives the
  // focus back to the field, where one more key types on.
  it.each(forms)('$form: "Stay" after a refused request and $ask focuses its field', async ({ path, address, open, submit, typed: [before], ask, ...form }) => {
    signIn();
    let refused = 0;
    server.use(http.post(`${API}${path}`, () => (refused++, HttpResponse.json({ error: { code: 'INTERNAL_ERROR', message: 'x' } }, { status: 500 }))));
    const { router } = renderApp('/projects');
    act(() => void router.navigate(address));
    const field = await open();
    await userEvent.type(field, before!);
    await submit();
    await waitFor(() => expect(refused).toBe(1));
    await waitFor(() => expect(document.activeElement).toHaveRole(('refusedFocus' in form && form.refusedFocus) || 'button'));
    if (ask === 'Back') {
      await act(async () => {
        await router.navigate(-1);
      });
    } else await userEvent.click(screen.getByRole('link', { name: 'Library' }));
    await userEvent.click(within(await screen.findByTestId('unsaved-changes')).getByRole('button', { name: 'Stay' }));
    expect(currentPath(router)).toBe(address);
    await waitFor(() => expect(field).toHaveFocus());
    await userEvent.keyboard('s');
    expect(field).toHaveValue(`${before}s`);
  });
});

describe('the vault form says what it could not do beside itself, with the reason, and takes the focus there', () => {
  const insideDesktop = (language: 'en' | 'ja') => {
    signIn();
    server.use(
      http.get(`${API}/auth/me`, () => HttpResponse.json(user({ email: 'me@example.org', preferred_language: language }))),
      http.get(`${API}/local-vault/connections`, () => HttpResponse.json([])),
    );
    window.__LUMETH_DESKTOP__ = true;
    window.__LUMETH_IPC__ = {
      invoke: async (command) => (command === 'get_desktop_runtime' ? { ready: true, apiPort: 51234, token: fakeToken('user-1') } : null),
      listen: () => () => undefined,
    };
  };
  const refusal = (status: number, code: string, message: string) => () => HttpResponse.json({ error: { code, message } }, { status });

  it.each([
    ['outside the home folder', refusal(400, 'BAD_REQUEST', 'Bad request: Vault path must be under your home directory'), '/srv/notes', 'The folder must be inside your home folder.'],
    ['a folder that is not there', refusal(400, 'BAD_REQUEST', 'Bad request: Vault path does not exist: /home/me/Gone'), '/home/me/Gone', 'There is no folder at /home/me/Gone.'],
    ['a file', refusal(400, 'BAD_REQUEST', 'Bad request: Vault path is not a directory: /home/me/notes.md'), '/home/me/notes.md', '/home/me/notes.md is not a folder.'],
    ['a folder connected already', refusal(409, 'CONFLICT', 'Conflict: Vault path already connected: c1'), '/home/me/Vault', 'This folder is connected already.'],
    ['connections turned off', refusal(403, 'FORBIDDEN', 'Forbidden: Local vault connections are disabled'), '/home/me/Vault', 'Local vault connections are turned off.'],
    ['a reason the page does not word itself', refusal(400, 'BAD_REQUEST', 'Bad request: Vault path is too deep'), '/home/me/Vault', 'Vault path is too deep'],
    ['the service failing', refusal(500, 'INTERNAL_ERROR', 'An internal error occurred'), '/home/me/Vault', ''],
  ])('%s', async (_name, answer, folder, reason) => {
    insideDesktop('en');
    server.use(http.post(`${API}/local-vault/connections`, answer));
    renderApp('/settings?section=vault-connections');
    const field = await screen.findByLabelText('Vault folder');
    await userEvent.type(field, folder);
    await userEvent.click(screen.getByRole('button', { name: 'Add connection' }));
    const said = `Failed to create the vault connection.${reason ? ` ${reason}` : ''}`;
    const form = field.closest('form') as HTMLElement;
    const error = await within(form).findByRole('alert');
    expect(error).toHaveTextContent(said);
    await waitFor(() => expect(error).toHaveFocus());
    expect(field).toHaveAttribute('aria-invalid', 'true');
    expect(field).toHaveAccessibleDescription(said);
    expect(field).toHaveValue(folder);
    expect(screen.queryByTestId('settings-alert')).toBeNull();
    // one more key changes nothing; a new folder typed clears the reason
    await userEvent.keyboard(' ');
    expect(field).toHaveValue(folder);
    await userEvent.type(field, '2');
    expect(within(form).queryByRole('alert')).toBeNull();
    expect(field).not.toHaveAttribute('aria-invalid');
  });

  it('in Japanese: the reason in the person\'s language', async () => {
    insideDesktop('ja');
    server.use(http.post(`${API}/local-vault/connections`, refusal(400, 'BAD_REQUEST', 'Bad request: Vault path must be under your home directory')));
    renderApp('/settings?section=vault-connections');
    const field = await screen.findByLabelText('保管庫のフォルダー');
    await userEvent.type(field, '/srv/ノート');
    await userEvent.click(screen.getByRole('button', { name: '接続を追加' }));
    const error = await within(field.closest('form') as HTMLElement).findByRole('alert');
    expect(error).toHaveTextContent('保管庫の接続を作成できませんでした。フォルダーはホームフォルダーの中にある必要があります。');
    await waitFor(() => expect(error).toHaveFocus());
  });

  it('a refusal that answers while the person types on in the field leaves the caret with their keys', async () => {
    insideDesktop('en');
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    server.use(
      http.post(`${API}/local-vault/connections`, async () => {
        await held;
        return refusal(400, 'BAD_REQUEST', 'Bad request: Vault path must be under your home directory')();
      }),
    );
    renderApp('/settings?section=vault-connections');
    const field = await screen.findByLabelText('Vault folder');
    await userEvent.type(field, '/srv/notes');
    await userEvent.click(screen.getByRole('button', { name: 'Add connection' }));
    await userEvent.type(field, '/garden');
    release();
    const error = await within(field.closest('form') as HTMLElement).findByRole('alert');
    expect(error).toHaveTextContent('The folder must be inside your home folder.');
    expect(field).toHaveFocus();
    await userEvent.keyboard('s');
    expect(field).toHaveValue('/srv/notes/gardens');
  });

  it('an empty folder is asked for beside the form, and sends nothing', async () => {
    insideDesktop('en');
    const sent: unknown[] = [];
    server.use(http.post(`${API}/local-vault/connections`, async ({ request }) => (sent.push(await request.json()), HttpResponse.json({}))));
    renderApp('/settings?section=vault-connections');
    const field = await screen.findByLabelText('Vault folder');
    await userEvent.type(field, '   ');
    await userEvent.click(screen.getByRole('button', { name: 'Add connection' }));
    const error = await within(field.closest('form') as HTMLElement).findByRole('alert');
    expect(error).toHaveTextContent('Pick a vault folder first.');
    await waitFor(() => expect(error).toHaveFocus());
    expect(sent).toEqual([]);
    expect(screen.queryByTestId('settings-alert')).toBeNull();
  });
});

describe('settings inside the desktop', () => {
  it('shows a failed scan with the stored reason as text, never as markup', async () => {
    signIn();
    const ipc: LumethIpc = {
      invoke: async (command) =>
        command === 'get_desktop_runtime' ? { ready: true, apiPort: 51234, token: fakeToken('user-1') } : null,
      listen: () => () => undefined,
    };
    window.__LUMETH_DESKTOP__ = true;
    window.__LUMETH_IPC__ = ipc;
    server.use(
      http.get(`${API}/local-vault/connections`, () =>
        HttpResponse.json([
          {
            connection_id: 'c1',
            vault_id: 'v1',
            vault_path: '/home/me/Vault',
            vault_name: 'Vault',
            vault_flavor: 'obsidian',
            last_scan_at: null,
            note_count: 2,
            status: 'error',
            error_message: '<img src=x onerror="alert(1)">Permission denied',
            created_at: '2025-01-01T00:00:00Z',
          },
        ]),
      ),
    );
    const { router } = renderApp('/settings?section=vault-connections');
    const card = (await screen.findByText('/home/me/Vault')).closest('li') as HTMLElement;
    expect(within(card).getByText('Error')).toBeInTheDocument();
    expect(within(card).getByText('Failed to start the vault scan.')).toBeInTheDocument();
    expect(within(card).getByText('Reason given: <img src=x onerror="alert(1)">Permission denied')).toBeInTheDocument();
    expect(card.querySelector('img')).toBeNull();
    expect(within(card).getByText('Flavor: Obsidian · 2 notes · Never scanned', { exact: false })).toBeInTheDocument();
    expect(currentPath(router)).toBe('/settings?section=vault-connections');
  });

  it('says when routing reaches no configured provider, and "Use the local provider for every task" sets privacy first', async () => {
    signIn({ coreReady: false });
    let preset = 'balanced';
    const presets: unknown[] = [];
    server.use(
      http.get(`${API}/providers/readiness`, () =>
        HttpResponse.json({
          core_ready: false,
          realtime_ready: false,
          speech_ready: false,
          embeddings_ready: preset === 'privacy_first',
          chat_ready: preset === 'privacy_first',
          configured_providers: [
            { provider_id: 'local', display_name: 'Local', role: 'addon', capabilities: ['chat', 'embedding', 'structured'] },
          ],
          missing_for_full_experience: ['OpenAI API key for realtime sessions and speech'],
        }),
      ),
      http.get(`${API}/providers`, () => HttpResponse.json(providerList(['local']))),
      http.put(`${API}/providers/routing/preset`, async ({ request }) => {
        const body = (await request.json()) as { preset: string };
        presets.push(body);
        preset = body.preset;
        return HttpResponse.json({ preset, description: '' });
      }),
    );
    renderApp('/settings');
    const banner = await screen.findByTestId('routing-banner');
    expect(banner).toHaveTextContent("Chat can't use your providers yet");
    expect(banner).toHaveTextContent('Switch to Privacy first');
    await userEvent.click(within(banner).getByRole('button', { name: 'Use the local provider for every task' }));
    await waitFor(() => expect(screen.queryByTestId('routing-banner')).toBeNull());
    expect(presets).toEqual([{ preset: 'privacy_first' }]);
  });

  it('asks for a routing rule when the providers that routing misses are not local', async () => {
    signIn();
    server.use(
      http.get(`${API}/providers/readiness`, () =>
        HttpResponse.json({
          core_ready: true,
          realtime_ready: true,
          speech_ready: true,
          embeddings_ready: true,
          chat_ready: false,
          configured_providers: [{ provider_id: 'api', display_name: 'API-Compatible', role: 'addon', capabilities: ['chat'] }],
          missing_for_full_experience: [],
        }),
      ),
    );
    renderApp('/settings');
    const banner = await screen.findByTestId('routing-banner');
    expect(banner).toHaveTextContent('Add a rule for each task under Model Routing.');
    expect(within(banner).queryByRole('button')).toBeNull();
  });
});
