import { LAST_AUTH_EMAIL_STORAGE_KEY, readString, writeString } from '../../lib/storage';
import { isSafeReturnPath } from '../../lib/returnPath';

// The checks of the sign-in and registration forms, the remembered e-mail and where a
// signed-in visitor of those pages goes.

/** One or more characters that are neither blank nor "@", "@", more such characters, ".", more such characters. */
export const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export type EmailError = 'email_required' | 'email_invalid';

/** The error key for an e-mail field, checked on the trimmed text; null when fine. */
export function emailError(value: string): EmailError | null {
  const trimmed = value.trim();
  if (!trimmed) return 'email_required';
  return EMAIL_PATTERN.test(trimmed) ? null : 'email_invalid';
}

export type PasswordRequirement = 'req_length' | 'req_number' | 'req_letter';

/** The registration's requirements, in their display order. The password is never trimmed. */
export const PASSWORD_REQUIREMENTS: readonly { key: PasswordRequirement; met: (password: string) => boolean }[] = [
  { key: 'req_length', met: (password) => password.length >= 8 },
  { key: 'req_number', met: (password) => /[0-9]/.test(password) },
  { key: 'req_letter', met: (password) => /[A-Za-z]/.test(password) },
];

export function passwordChecks(password: string): { key: PasswordRequirement; met: boolean }[] {
  return PASSWORD_REQUIREMENTS.map((requirement) => ({ key: requirement.key, met: requirement.met(password) }));
}

/** Filled segments of the three-segment strength bar: one per requirement met. */
export function strengthSegments(password: string): number {
  return passwordChecks(password).filter((check) => check.met).length;
}

export const STRENGTH_SEGMENTS = 3;

export function meetsPasswordRequirements(password: string): boolean {
  return strengthSegments(password) === PASSWORD_REQUIREMENTS.length;
}

export const MAX_REMEMBERED_EMAIL = 254;

function rememberable(value: string | null): string | null {
  const trimmed = (value ?? '').trim();
  return trimmed && trimmed.length <= MAX_REMEMBERED_EMAIL ? trimmed : null;
}

/** The e-mail of the last successful sign-in or sign-up, when it is usable. */
export function readLastEmail(): string | null {
  return rememberable(readString(LAST_AUTH_EMAIL_STORAGE_KEY));
}

export function rememberLastEmail(email: string): void {
  const value = rememberable(email);
  if (value) writeString(LAST_AUTH_EMAIL_STORAGE_KEY, value);
}

/** Where a signed-in visitor of the sign-in pages goes: a safe return path, else onboarding or sessions. */
export function signedInTarget(returnUrl: string | null | undefined, needsOnboarding: boolean): string {
  if (isSafeReturnPath(returnUrl)) return returnUrl;
  return needsOnboarding ? '/onboarding' : '/sessions';
}

/** The return path worth carrying to the other form, or null. */
export function carriedReturnUrl(returnUrl: string | null | undefined): string | null {
  return isSafeReturnPath(returnUrl) ? returnUrl : null;
}

/** A link to the other form with the valid return path, URL-encoded. */
export function authLink(path: '/auth/login' | '/auth/register', returnUrl: string | null | undefined): string {
  const carried = carriedReturnUrl(returnUrl);
  return carried ? `${path}?returnUrl=${encodeURIComponent(carried)}` : path;
}

/** Whether the form continues an interrupted onboarding. */
export function continuesSetup(returnUrl: string | null | undefined): boolean {
  return isSafeReturnPath(returnUrl) && returnUrl.startsWith('/onboarding');
}
