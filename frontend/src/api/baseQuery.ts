import {
  fetchBaseQuery,
  type BaseQueryFn,
  type FetchArgs,
  type FetchBaseQueryError,
  type FetchBaseQueryMeta,
} from '@reduxjs/toolkit/query/react';
import { NETWORK_FAILURE, PARSING_FAILURE, TIMEOUT_FAILURE } from './errors';
import { redirectToLogin } from './login';
import { getApiBaseUrl } from './runtime';
import { getStoredToken } from './token';
import { showToast } from './toast';

export interface ApiExtraOptions {
  /** A 401 of this endpoint does not send the page to sign-in. */
  skipAuthRedirectOn401?: boolean;
  /** Transport and server failures of this endpoint raise no global toast. */
  skipGlobalErrorToast?: boolean;
}

const rawBaseQuery = fetchBaseQuery({
  baseUrl: '',
  prepareHeaders: (headers) => {
    const token = getStoredToken();
    if (token) headers.set('Authorization', `Bearer ${token}`);
    return headers;
  },
});

function globalToastKey(error: FetchBaseQueryError): { key: string; status?: number } | null {
  if (error.status === NETWORK_FAILURE) return { key: 'error_network' };
  if (error.status === TIMEOUT_FAILURE) return { key: 'error_timeout' };
  if (typeof error.status === 'number' && error.status >= 500) return { key: 'error_server', status: error.status };
  if (error.status === PARSING_FAILURE && error.originalStatus >= 500) {
    return { key: 'error_server', status: error.originalStatus };
  }
  return null;
}

/** Every endpoint of the request cache goes through this base query. */
export const baseQueryWithAuth: BaseQueryFn<string | FetchArgs, unknown, FetchBaseQueryError, ApiExtraOptions, FetchBaseQueryMeta> =
  async (args, api, extraOptions) => {
    const request: FetchArgs = typeof args === 'string' ? { url: args } : args;
    const result = await rawBaseQuery({ ...request, url: `${getApiBaseUrl()}${request.url}` }, api, {});
    const error = result.error;
    // A request the cache gave up on (a refetch replaced by a newer one, a page
    // that went away) failed on purpose: it is no fault of the server's.
    if (error && api.signal.aborted) return result;
    if (error) {
      if (error.status === 401 && !extraOptions?.skipAuthRedirectOn401) void redirectToLogin();
      if (!extraOptions?.skipGlobalErrorToast) {
        const toast = globalToastKey(error);
        if (toast) {
          const requestId = result.meta?.response?.headers.get('x-request-id') ?? undefined;
          showToast({
            type: 'error',
            messageKey: toast.key,
            ...(toast.status !== undefined ? { messageValues: { status: toast.status } } : {}),
            ...(requestId ? { requestId } : {}),
          });
        }
      }
    }
    return result;
  };
