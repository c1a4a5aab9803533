import { describeError, getErrorStatus, serverReason } from '../../api/errors';
import type { VaultConnection } from './api';

// How a vault connection shows on the settings page.

const FLAVOR_KEYS: Readonly<Record<string, string>> = {
  obsidian: 'vault_flavor_obsidian',
  logseq: 'vault_flavor_logseq',
  plain: 'vault_flavor_plain',
  auto: 'vault_flavor_auto',
};

/** The message key of a flavour's label; unknown flavours read "Local vault". */
export function flavorLabelKey(flavor: string | null | undefined): string {
  return FLAVOR_KEYS[flavor ?? ''] ?? 'vault_flavor_unknown';
}

export type VaultStatusBadge = 'scanning' | 'error' | 'idle';

export function vaultStatusBadge(status: string | null | undefined): VaultStatusBadge {
  return status === 'scanning' || status === 'error' ? status : 'idle';
}

/** The stored failure of the last scan, as plain text, or null. */
export function vaultErrorDetail(connection: Pick<VaultConnection, 'error_message'>): string | null {
  const message = connection.error_message;
  return typeof message === 'string' && message.trim() ? message.trim() : null;
}

/** How often the list reloads while the settings page shows it. */
export const VAULT_LIST_POLL_MS = 5000;

/** Why the service refused a new connection, as a message of the settings page (with the folder it names). */
export type VaultRefusal =
  | { key: 'vault_error_missing' | 'vault_error_not_folder'; path: string }
  | { key: 'vault_error_outside_home' | 'vault_error_connected' | 'vault_error_disabled' | 'vault_error_read_only' }
  | { reason: string };

const REFUSALS: readonly [RegExp, (match: RegExpExecArray) => VaultRefusal][] = [
  [/^Bad request: Vault path does not exist: (.*)$/s, (match) => ({ key: 'vault_error_missing', path: match[1] ?? '' })],
  [/^Bad request: Vault path is not a directory: (.*)$/s, (match) => ({ key: 'vault_error_not_folder', path: match[1] ?? '' })],
  [/^Bad request: Vault path must be under your home directory$/, () => ({ key: 'vault_error_outside_home' })],
  [/^Conflict: Vault path (?:is )?already connected\b/, () => ({ key: 'vault_error_connected' })],
  [/^Forbidden: Local vault connections are disabled$/, () => ({ key: 'vault_error_disabled' })],
  [/^Forbidden: Viewers cannot change this vault$/, () => ({ key: 'vault_error_read_only' })],
];

/**
 * The reason of a refused new connection: one the page words itself, else the service's own
 * words; null when the service gave none worth showing (the network, a time-out, its own fault).
 */
export function vaultRefusal(error: unknown): VaultRefusal | null {
  const status = getErrorStatus(error);
  if (status === null || status < 400 || status >= 500) return null;
  const message = (describeError(error).serverMessage ?? '').trim();
  for (const [pattern, refusal] of REFUSALS) {
    const match = pattern.exec(message);
    if (match) return refusal(match);
  }
  const reason = serverReason(error);
  return reason ? { reason } : null;
}
