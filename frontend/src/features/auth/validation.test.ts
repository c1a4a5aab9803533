import { describe, expect, it } from 'vitest';
import {
  authLink,
  continuesSetup,
  emailError,
  passwordChecks,
  readLastEmail,
  rememberLastEmail,
  signedInTarget,
  strengthSegments,
} from './validation';

describe('e-mail pattern', () => {
  it.each([
    ['', 'email_required'],
    ['   ', 'email_required'],
    ['a@b.c', null],
    ['  someone@example.org  ', null],
    ['first.last+tag@sub.example.co', null],
    ['someone@example', 'email_invalid'],
    ['someone.example.org', 'email_invalid'],
    ['some one@example.org', 'email_invalid'],
    ['some@one@example.org', 'email_invalid'],
    ['@example.org', 'email_invalid'],
    ['someone@.org', 'email_invalid'],
    ['someone@example.', 'email_invalid'],
  ])('%j → %s', (value, expected) => {
    expect(emailError(value)).toBe(expected);
  });
});

describe('password requirements and the strength bar', () => {
  it.each([
    ['', [false, false, false], 0],
    ['abc', [false, false, true], 1],
    ['12345678', [true, true, false], 2],
    ['abcdefgh', [true, false, true], 2],
    ['abcdefg1', [true, true, true], 3],
    ['  a1    ', [true, true, true], 3],
    ['ÄÖÜßéèêë', [true, false, false], 1],
    ['Pass 1', [false, true, true], 2],
  ])('%j meets %j, %i of 3 segments', (password, met, segments) => {
    expect(passwordChecks(password).map((check) => check.met)).toEqual(met);
    expect(passwordChecks(password).map((check) => check.key)).toEqual(['req_length', 'req_number', 'req_letter']);
    expect(strengthSegments(password)).toBe(segments);
  });
});

describe('redirect choice', () => {
  it.each([
    ['/library?tab=notes', false, '/library?tab=notes'],
    ['/library', true, '/library'],
    ['//elsewhere', false, '/sessions'],
    ['//elsewhere', true, '/onboarding'],
    ['https://evil.example', false, '/sessions'],
    ['sessions', false, '/sessions'],
    ['/\\evil.example', true, '/onboarding'],
    [null, false, '/sessions'],
    [null, true, '/onboarding'],
  ])('returnUrl %j, needs onboarding %s → %s', (returnUrl, needsOnboarding, target) => {
    expect(signedInTarget(returnUrl, needsOnboarding)).toBe(target);
  });

  it.each([
    ['/auth/register', '/graph?x=1', '/auth/register?returnUrl=%2Fgraph%3Fx%3D1'],
    ['/auth/login', '//elsewhere', '/auth/login'],
    ['/auth/login', null, '/auth/login'],
  ] as const)('a link to %s carries %j as %s', (path, returnUrl, link) => {
    expect(authLink(path, returnUrl)).toBe(link);
  });

  it.each([
    ['/onboarding/provider', true],
    ['/onboarding', true],
    ['/sessions', false],
    ['//onboarding', false],
    [null, false],
  ])('%j continues the setup: %s', (returnUrl, expected) => {
    expect(continuesSetup(returnUrl)).toBe(expected);
  });
});

describe('the last e-mail', () => {
  it.each([
    ['  me@example.org ', 'me@example.org'],
    ['   ', null],
    [`${'x'.repeat(242)}@example.org`, `${'x'.repeat(242)}@example.org`],
    [`${'x'.repeat(243)}@example.org`, null],
  ])('remembering %j reads back %j', (value, expected) => {
    rememberLastEmail(value);
    expect(readLastEmail()).toBe(expected);
  });

  it('ignores a stored value that is too long', () => {
    localStorage.setItem('lumeth-last-auth-email', `${'y'.repeat(300)}@example.org`);
    expect(readLastEmail()).toBeNull();
  });
});
