import { getApiBaseUrl } from './runtime';
import { authHeaders } from './token';

/**
 * Posts a JSON body outside the request cache and without waiting for the
 * answer; a failure is ignored. For reports whose outcome nothing depends on.
 */
export function postDetached(path: string, body: object): void {
  void fetch(`${getApiBaseUrl()}${path}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...authHeaders() },
    body: JSON.stringify(body),
  }).catch(() => undefined);
}
