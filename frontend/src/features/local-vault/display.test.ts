import { describe, expect, it } from 'vitest';
import { flavorLabelKey, vaultErrorDetail, vaultStatusBadge } from './display';

describe('vault connection display', () => {
  it.each([
    ['obsidian', 'vault_flavor_obsidian'],
    ['logseq', 'vault_flavor_logseq'],
    ['plain', 'vault_flavor_plain'],
    ['auto', 'vault_flavor_auto'],
    ['roam', 'vault_flavor_unknown'],
    [null, 'vault_flavor_unknown'],
  ])('flavour %j reads %s', (flavor, key) => {
    expect(flavorLabelKey(flavor)).toBe(key);
  });

  it.each([
    ['scanning', 'scanning'],
    ['error', 'error'],
    ['idle', 'idle'],
    ['queued', 'idle'],
  ])('status %s shows %s', (status, badge) => {
    expect(vaultStatusBadge(status)).toBe(badge);
  });

  it.each([
    [null, null],
    ['   ', null],
    [' <b>Permission denied</b> ', '<b>Permission denied</b>'],
  ])('error detail of %j is %j', (message, detail) => {
    expect(vaultErrorDetail({ error_message: message })).toBe(detail);
  });
});
