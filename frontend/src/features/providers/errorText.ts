import { describeError, getErrorMessage, getErrorStatus, NETWORK_FAILURE, TIMEOUT_FAILURE } from '../../api/errors';

// Error texts of the provider and subscription dialogs.

export interface MessageKey {
  namespace: 'common' | 'settings';
  key: string;
}

const COMMON_ERROR_KEYS = new Set(['error_network', 'error_timeout', 'error_server', 'error_request_failed']);

/** The server's reasons for refusing an address (after the status prefix), each with its message key. */
const SERVER_REASON_KEYS: ReadonlyMap<string, string> = new Map([
  // an address on this computer or a private network, which only the local kinds may use
  ['endpoint_url cannot target local or internal hostnames', 'url_local_address'],
  ['endpoint_url cannot target private or loopback addresses', 'url_local_address'],
  ['endpoint_url cannot resolve to private or loopback addresses', 'url_local_address'],
]);
const BAD_REQUEST_PREFIX = /^bad request:\s*/i;

/**
 * A failure of the provider dialog: a server message that is one of the shared error
 * keys shows that key's text, a refusal whose reason has a key that key's text, any other
 * server message the fallback; without one, a network failure, a time-out, a 5xx status
 * and other request failures show their texts.
 */
export function providerDialogError(error: unknown, fallback: string): MessageKey {
  const described = describeError(error);
  if (described.serverMessage !== undefined && described.serverMessage.trim() !== '') {
    const reason = SERVER_REASON_KEYS.get(described.serverMessage.replace(BAD_REQUEST_PREFIX, '').trim());
    if (reason !== undefined) return { namespace: 'settings', key: reason };
    return COMMON_ERROR_KEYS.has(described.serverMessage)
      ? { namespace: 'common', key: described.serverMessage }
      : { namespace: 'settings', key: fallback };
  }
  const status = described.status;
  if (status === NETWORK_FAILURE) return { namespace: 'common', key: 'error_network' };
  if (status === TIMEOUT_FAILURE) return { namespace: 'common', key: 'error_timeout' };
  const httpStatus = getErrorStatus(error);
  if (httpStatus !== null && httpStatus >= 500) return { namespace: 'common', key: 'error_server' };
  if (status !== undefined) return { namespace: 'common', key: 'error_request_failed' };
  return { namespace: 'settings', key: fallback };
}

/** The subscription dialog's error: Claude Max always the generic text; ChatGPT's two device-code hints. */
export function subscriptionErrorKey(provider: 'chatgpt' | 'claude-max', error: unknown): string {
  if (provider === 'claude-max') return 'provider_save_failed';
  const message = getErrorMessage(error).toLowerCase();
  if (message.includes('chatgpt_device_auth_disabled') || message.includes('enable device code authorization for codex')) {
    return 'chatgpt_device_code_disabled';
  }
  if (message.includes('codex login --device-auth')) return 'chatgpt_device_code_turn_on';
  return 'provider_save_failed';
}
