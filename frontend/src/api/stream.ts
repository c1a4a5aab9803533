import { redirectToLogin } from './login';
import { getApiBaseUrl } from './runtime';
import { authHeaders } from './token';

export interface OpenStreamOptions {
  path: string;
  method?: string;
  body?: unknown;
  headers?: Record<string, string>;
  signal?: AbortSignal;
  onUnauthorized?: () => void | Promise<void>;
}

/**
 * Starts a streamed request and answers the body's reader, to be handed to
 * `readEventStream`; null after a 401, which has already sent the page to
 * sign-in.
 */
export async function openStream(options: OpenStreamOptions): Promise<ReadableStreamDefaultReader<Uint8Array> | null> {
  const hasBody = options.body !== undefined && options.body !== null;
  const headers: Record<string, string> = {
    ...(hasBody ? { 'Content-Type': 'application/json' } : {}),
    ...authHeaders(),
    ...options.headers,
  };
  const response = await fetch(`${getApiBaseUrl()}${options.path}`, {
    method: options.method ?? 'GET',
    headers,
    body: hasBody ? (typeof options.body === 'string' ? options.body : JSON.stringify(options.body)) : undefined,
    signal: options.signal,
  });
  if (response.status === 401) {
    await options.onUnauthorized?.();
    await redirectToLogin();
    return null;
  }
  if (!response.ok) throw new Error(await readStreamError(response));
  if (!response.body) throw new Error('error_no_response_body');
  return response.body.getReader();
}

/** Text of a failed streamed request: a server message, or an error key. */
export async function readStreamError(response: Response): Promise<string> {
  const serverError = response.status >= 500;
  let body: unknown;
  try {
    body = await response.json();
  } catch {
    return serverError ? 'error_server' : 'error_request_failed';
  }
  if (serverError) return 'error_server';
  const error = body && typeof body === 'object' ? (body as { error?: unknown }).error : undefined;
  if (typeof error === 'string') return error;
  if (error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  return 'error_request_failed';
}
