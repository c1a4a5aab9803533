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

/**
 * Sends a DELETE that outlives the page: the browser keeps the request going
 * when the window closes or reloads. Answers whether the backend accepted it
 * (false also when the page went away first); a failure is never reported.
 */
export async function deleteDetached(path: string): Promise<boolean> {
  try {
    const response = await fetch(`${getApiBaseUrl()}${path}`, {
      method: 'DELETE',
      headers: authHeaders(),
      keepalive: true,
    });
    return response.ok;
  } catch {
    return false;
  }
}
