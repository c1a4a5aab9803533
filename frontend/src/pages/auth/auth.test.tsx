import { screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { http, HttpResponse } from 'msw';
import { describe, expect, it } from 'vitest';
import type { LumethIpc } from '../../api/desktopBridge';
import { fakeToken, user } from '../../test/fixtures';
import { currentPath, renderApp } from '../../test/render';
import { API, server, withoutInjectedPort } from '../../test/server';

describe('sign-in page', () => {
  it('checks on losing focus, then on every change, and focuses the first failing field on submit', async () => {
    withoutInjectedPort();
    renderApp('/auth/login');
    const email = await screen.findByLabelText('Email');
    await userEvent.click(email);
    await userEvent.tab();
    expect(await screen.findByText('Enter your email address')).toBeInTheDocument();
    await userEvent.type(email, 'someone@');
    expect(screen.getByText('Enter a valid email address')).toBeInTheDocument();
    await userEvent.click(screen.getByRole('button', { name: 'Sign in' }));
    expect(email).toHaveFocus();
    expect(screen.getByText('Enter your password')).toBeInTheDocument();
    await userEvent.type(email, 'example.org');
    expect(screen.queryByText('Enter a valid email address')).toBeNull();
    await userEvent.click(screen.getByRole('button', { name: 'Sign in' }));
    expect(screen.getByLabelText('Password')).toHaveFocus();
  });

  it('sends the trimmed e-mail and the password as typed, shows the mapped failure, then follows the return path', async () => {
    const base = withoutInjectedPort();
    const sent: unknown[] = [];
    let refuse = true;
    server.use(
      http.post(`${base}/auth/signin`, async ({ request }) => {
        sent.push(await request.json());
        if (refuse) return HttpResponse.json({ error: { code: 'UNAUTHORIZED', message: 'Unauthorized: Invalid email or password' } }, { status: 401 });
        return HttpResponse.json({ user_id: 'user-1', email: 'me@example.org', token: fakeToken('user-1') });
      }),
      http.get(`${base}/auth/me`, () => HttpResponse.json(user({ user_id: 'user-1' }))),
      http.get(`${base}/projects`, () => HttpResponse.json({ items: [] })),
    );
    const { router } = renderApp('/auth/login?returnUrl=%2Flibrary%3Ftab%3Dnotes');
    await userEvent.type(await screen.findByLabelText('Email'), '  me@example.org ');
    await userEvent.type(screen.getByLabelText('Password'), ' pass word ');
    await userEvent.click(screen.getByRole('button', { name: 'Sign in' }));
    const alert = await screen.findByRole('alert');
    expect(alert).toHaveAttribute('id', 'login-error');
    expect(alert).toHaveTextContent('Invalid email or password.');
    expect(screen.getByLabelText('Email').getAttribute('aria-describedby')).toContain('login-error');
    await userEvent.type(screen.getByLabelText('Password'), 'x');
    expect(screen.queryByRole('alert')).toBeNull();
    refuse = false;
    await userEvent.click(screen.getByRole('button', { name: 'Sign in' }));
    await waitFor(() => expect(currentPath(router)).toBe('/library?tab=notes'));
    expect(sent).toEqual([
      { email: 'me@example.org', password: ' pass word ' },
      { email: 'me@example.org', password: ' pass word x' },
    ]);
    expect(localStorage.getItem('lumeth-last-auth-email')).toBe('me@example.org');
  });

  it('prefills the remembered e-mail and carries a valid return path to registration', async () => {
    withoutInjectedPort();
    localStorage.setItem('lumeth-last-auth-email', 'back@example.org');
    renderApp('/auth/login?returnUrl=%2Fonboarding%2Fprovider');
    expect(await screen.findByLabelText('Email')).toHaveValue('back@example.org');
    expect(screen.getByText('Continue setup')).toBeInTheDocument();
    expect(screen.getByText('Sign in to continue setting up your workspace.')).toBeInTheDocument();
    expect(screen.getByRole('link', { name: 'Create an account' })).toHaveAttribute(
      'href',
      '/auth/register?returnUrl=%2Fonboarding%2Fprovider',
    );
  });
});

describe('registration page', () => {
  it('fills two of three segments for eight letters and blocks submission with the requirement text', async () => {
    const base = withoutInjectedPort();
    const sent: unknown[] = [];
    server.use(
      http.post(`${base}/auth/signup`, async ({ request }) => {
        sent.push(await request.json());
        return HttpResponse.json({ error: { code: 'CONFLICT', message: 'Conflict: Email already registered' } }, { status: 409 });
      }),
    );
    renderApp('/auth/register');
    await userEvent.type(await screen.findByLabelText('Email'), 'new@example.org');
    await userEvent.type(screen.getByLabelText('Password'), 'abcdefgh');
    expect(document.querySelectorAll('[data-filled="true"]')).toHaveLength(2);
    expect(screen.getByText('Met: At least 8 characters')).toBeInTheDocument();
    expect(screen.getByText('Not met: Contains a number')).toBeInTheDocument();
    await userEvent.type(screen.getByLabelText('Confirm password'), 'abcdefg');
    expect(screen.getByText("Passwords don't match.")).toBeInTheDocument();
    await userEvent.click(screen.getByRole('button', { name: 'Create account' }));
    expect(screen.getByText('Meet the password requirements above to continue.')).toBeInTheDocument();
    expect(screen.getByLabelText('Password')).toHaveFocus();
    expect(sent).toEqual([]);

    await userEvent.type(screen.getByLabelText('Password'), '1');
    await userEvent.type(screen.getByLabelText('Confirm password'), 'h1');
    expect(screen.getByText('Passwords match.')).toBeInTheDocument();
    await userEvent.click(screen.getByRole('button', { name: 'Create account' }));
    expect(await screen.findByRole('alert')).toHaveTextContent('An account with this email already exists.');
    expect(sent).toEqual([{ email: 'new@example.org', password: 'abcdefgh1' }]);
  });
});

describe('inside the desktop', () => {
  function shell(tokens: (string | null)[]) {
    const calls: string[] = [];
    const ipc: LumethIpc = {
      invoke: async (command) => {
        calls.push(command);
        if (command !== 'get_desktop_runtime') return null;
        const token = tokens.length > 1 ? tokens.shift()! : tokens[0]!;
        return token ? { ready: true, apiPort: 51234, token } : { ready: false, apiPort: null, token: null };
      },
      listen: () => () => undefined,
    };
    window.__LUMETH_DESKTOP__ = true;
    window.__LUMETH_IPC__ = ipc;
    return calls;
  }

  it('never shows the form, and after a failed bootstrap offers "Try again", which signs in', async () => {
    let refused = true;
    server.use(
      http.get(`${API}/auth/me`, () =>
        refused
          ? HttpResponse.json({ error: { code: 'UNAUTHORIZED', message: 'Unauthorized: Invalid token' } }, { status: 401 })
          : HttpResponse.json(user({ user_id: 'desk' })),
      ),
      http.get(`${API}/projects`, () => HttpResponse.json({ items: [] })),
    );
    const calls = shell([fakeToken('desk')]);
    const { router } = renderApp('/auth/login');
    const state = await screen.findByTestId('desktop-sign-in');
    expect(within(state).getByRole('heading', { level: 1 })).toHaveTextContent('Lumeth Desktop signs you in automatically');
    expect(await within(state).findByText('Lumeth Desktop could not finish automatic sign-in. Try again or restart the app.')).toBeInTheDocument();
    expect(document.querySelector('form')).toBeNull();
    refused = false;
    const before = calls.length;
    await userEvent.click(within(state).getByRole('button', { name: 'Try again' }));
    await waitFor(() => expect(router.state.location.pathname).toBe('/sessions'));
    expect(calls.length).toBeGreaterThan(before);
  });

  it('shows the preparing text while the shell is not ready', async () => {
    shell([null]);
    renderApp('/auth/register');
    const state = await screen.findByTestId('desktop-sign-in');
    expect(within(state).getByText('Preparing your desktop workspace…')).toBeInTheDocument();
    expect(within(state).queryByRole('button')).toBeNull();
  });
});
