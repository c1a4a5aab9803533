import { redirectToLogin } from './login';
import { getApiBaseUrl } from './runtime';
import { authHeaders } from './token';

// The vault export: a plain authorised request outside the request cache, because its
// answer is saved as a file rather than kept.

export type VaultExportResult = { ok: true; document: unknown } | { ok: false; unauthorized: boolean };

/** Asks for the export; a 401 sends the page to sign-in. */
export async function fetchVaultExport(): Promise<VaultExportResult> {
  let response: Response;
  try {
    response = await fetch(`${getApiBaseUrl()}/analytics/export`, { headers: authHeaders() });
  } catch {
    return { ok: false, unauthorized: false };
  }
  if (response.status === 401) {
    void redirectToLogin();
    return { ok: false, unauthorized: true };
  }
  if (!response.ok) return { ok: false, unauthorized: false };
  try {
    return { ok: true, document: await response.json() };
  } catch {
    return { ok: false, unauthorized: false };
  }
}
