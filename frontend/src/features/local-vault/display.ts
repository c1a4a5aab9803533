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
