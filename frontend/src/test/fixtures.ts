import type { CurrentUser } from '../features/auth';

const b64 = (value: unknown) =>
  btoa(unescape(encodeURIComponent(JSON.stringify(value)))).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

/** A token shaped like the backend's (not signed: the frontend never verifies it). */
export function fakeToken(sub: string): string {
  return `${b64({ typ: 'JWT', alg: 'HS256' })}.${b64({ sub, email: `${sub}@example.org`, exp: 4102444800, iat: 1700000000 })}.c2ln`;
}

export function user(overrides: Partial<CurrentUser> = {}): CurrentUser {
  return {
    user_id: 'user-1',
    email: 'user-1@example.org',
    display_name: null,
    onboarding_completed: true,
    preferred_language: 'en',
    ...overrides,
  };
}

/** A note as the note page reads it, with a body about gardens unless `body` says otherwise. */
export function noteRecord(id: string, title: string, body = `<p>${title} text about gardens and roses</p>`) {
  return {
    note_id: id,
    version_id: `${id}-v1`,
    title,
    body,
    tags: ['kept'],
    note_type: 'standard',
    language_code: 'en',
    version_number: 1,
    project_id: null,
    created_at: '2026-01-01T10:00:00Z',
    updated_at: '2026-01-02T10:00:00Z',
  };
}
