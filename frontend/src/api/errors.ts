// Turning request failures into texts. A failure is either a request-cache
// failure (an HTTP status with the parsed body, or a transport kind) or a
// thrown error. Results are either the server's message, shown as it is, or
// a key of the `common` namespace.

export const NETWORK_FAILURE = 'FETCH_ERROR';
export const TIMEOUT_FAILURE = 'TIMEOUT_ERROR';
export const PARSING_FAILURE = 'PARSING_ERROR';

export type ErrorKey = 'error_unknown' | 'error_network' | 'error_timeout' | 'error_request_failed';

export interface ErrorDescriptor {
  code: ErrorKey;
  serverMessage?: string;
  status?: number | string;
}

interface FailureShape {
  status?: unknown;
  originalStatus?: unknown;
  data?: unknown;
  message?: unknown;
}

function asFailure(value: unknown): FailureShape | null {
  return value !== null && typeof value === 'object' ? (value as FailureShape) : null;
}

function hasStatus(failure: FailureShape | null): failure is FailureShape & { status: number | string } {
  return failure !== null && (typeof failure.status === 'number' || typeof failure.status === 'string');
}

/** The HTTP status, also the one kept by an unparsable body; else null. */
export function getErrorStatus(value: unknown): number | null {
  const failure = asFailure(value);
  if (!failure) return null;
  if (typeof failure.status === 'number') return failure.status;
  if (failure.status === PARSING_FAILURE && typeof failure.originalStatus === 'number') return failure.originalStatus;
  return null;
}

/**
 * The item as stored now, when the service refused a save as built on an older state of it
 * (409 with the item as `current`); null for every other failure.
 */
export function storedNowOf<T>(value: unknown): T | null {
  if (getErrorStatus(value) !== 409) return null;
  const data = asFailure(value)?.data;
  if (!data || typeof data !== 'object' || !('current' in data)) return null;
  const current = (data as { current: unknown }).current;
  return current !== null && typeof current === 'object' ? (current as T) : null;
}

export function isNotFoundError(value: unknown): boolean {
  return getErrorStatus(value) === 404;
}

/** False for failures worth retrying: network, time-out and 5xx. */
export function isPermanentError(value: unknown): boolean {
  const failure = asFailure(value);
  if (failure?.status === NETWORK_FAILURE || failure?.status === TIMEOUT_FAILURE) return false;
  const status = getErrorStatus(value);
  return !(status !== null && status >= 500);
}

/** The message of the backend's error body: `error.message`, or a plain-text `error`. */
function bodyMessage(data: unknown): string | undefined {
  if (!data || typeof data !== 'object' || !('error' in data)) return undefined;
  const error = (data as { error: unknown }).error;
  if (typeof error === 'string') return error;
  if (error && typeof error === 'object' && 'message' in error) return String((error as { message: unknown }).message);
  return undefined;
}

function transportKey(status: unknown): ErrorKey {
  if (status === NETWORK_FAILURE) return 'error_network';
  if (status === TIMEOUT_FAILURE) return 'error_timeout';
  return 'error_request_failed';
}

export function getErrorMessage(value: unknown): string {
  if (value === null || value === undefined) return 'error_unknown';
  const failure = asFailure(value);
  if (hasStatus(failure)) {
    const data = failure.data;
    if (data && typeof data === 'object' && 'error' in data) {
      const error = (data as { error: unknown }).error;
      if (error && typeof error === 'object' && 'message' in error) return String((error as { message: unknown }).message);
      return typeof error === 'string' ? error : String(error);
    }
    if (typeof data === 'string') return data;
    return transportKey(failure.status);
  }
  if (failure && typeof failure.message === 'string') return failure.message;
  return 'error_unknown';
}

export function describeError(value: unknown): ErrorDescriptor {
  const failure = asFailure(value);
  if (!failure) return { code: 'error_unknown' };
  if (hasStatus(failure)) {
    const status = failure.status;
    const message = bodyMessage(failure.data);
    if (message !== undefined) return { code: 'error_unknown', serverMessage: message, status };
    if (typeof failure.data === 'string') return { code: 'error_unknown', serverMessage: failure.data, status };
    return { code: transportKey(status), status };
  }
  if (typeof failure.message === 'string') return { code: 'error_unknown', serverMessage: failure.message };
  return { code: 'error_unknown' };
}

export interface MessageRef {
  namespace: 'auth' | 'common';
  key: string;
}

const AUTH_MESSAGES: Record<string, MessageRef> = {
  'Invalid email or password': { namespace: 'auth', key: 'error_invalid_credentials' },
  'Email already registered': { namespace: 'auth', key: 'error_email_exists' },
  'Invalid email format': { namespace: 'common', key: 'auth_error_invalid_email' },
  'Password too short': { namespace: 'common', key: 'auth_error_password_short' },
  'Password must be at least 8 characters': { namespace: 'common', key: 'auth_error_password_short' },
  'Password must be at most 512 characters': { namespace: 'common', key: 'auth_error_password_long' },
  'Display name must be at most 200 characters': { namespace: 'common', key: 'auth_error_display_name_long' },
  'Account not found': { namespace: 'common', key: 'auth_error_not_found' },
  'Account disabled': { namespace: 'common', key: 'auth_error_disabled' },
  'Too many attempts': { namespace: 'common', key: 'auth_error_rate_limit' },
};

const SERVER_PREFIX = /^(bad request|unauthorized|forbidden|conflict|resource not found):\s*/i;

/** What the service said of a failure, without the name of its status in front ("Bad request: "). */
export function serverReason(error: unknown): string {
  return (describeError(error).serverMessage ?? '').replace(SERVER_PREFIX, '').trim();
}

/** The message to show for a failed sign-in or sign-up. */
export function mapAuthError(value: unknown): MessageRef {
  const failure = asFailure(value);
  const status = getErrorStatus(value);
  if (status === 401) return { namespace: 'auth', key: 'error_invalid_credentials' };
  if (status === 409) return { namespace: 'auth', key: 'error_email_exists' };
  if (failure?.status === NETWORK_FAILURE) return { namespace: 'common', key: 'error_network' };
  if (failure?.status === TIMEOUT_FAILURE) return { namespace: 'common', key: 'error_timeout' };
  const message = serverReason(value);
  const hit = AUTH_MESSAGES[message];
  if (hit) return hit;
  if (message === 'Password must contain at least one letter' || message === 'Password must contain at least one number') {
    return { namespace: 'auth', key: 'req_all_password' };
  }
  if (status !== null && status >= 500) return { namespace: 'common', key: 'error_server' };
  return { namespace: 'auth', key: 'error_unknown' };
}

export function isAbortError(error: unknown): boolean {
  return (
    (error instanceof DOMException && error.name === 'AbortError') ||
    (error instanceof Error && error.name === 'AbortError')
  );
}
