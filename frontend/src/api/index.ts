// The API module: the only place that talks to the backend and the desktop
// shell. Pages use these exports and the request-cache hooks, never fetch.
export { api, resetApiCache, TAG_TYPES, type TagType } from './cache';
export { baseQueryWithAuth, type ApiExtraOptions } from './baseQuery';
export { getApiBaseUrl, isDesktop, isLocalRuntime, resolveApiOrigin } from './runtime';
export { authHeaders, clearAuthToken, decodeTokenSubject, getStoredToken, storeToken } from './token';
export { buildLoginUrl, LOGIN_PATH, redirectToLogin } from './login';
export {
  checkForDesktopUpdate,
  fetchDesktopRuntime,
  installDesktopUpdate,
  pickLocalVaultDirectory,
  relaunchDesktop,
  UPDATE_CHECK_TIMEOUT_MS,
} from './desktop';
export type { DesktopUpdateInfo } from './desktopBridge';
export { fetchVaultExport, type VaultExportResult } from './exportData';
export {
  describeError,
  getErrorMessage,
  getErrorStatus,
  isAbortError,
  isNotFoundError,
  isPermanentError,
  mapAuthError,
  type ErrorDescriptor,
  type MessageRef,
} from './errors';
export { readEventStream, type ReadEventStreamOptions, type StreamEventHandler } from './sse';
export { openStream, readStreamError, type OpenStreamOptions } from './stream';
export { followJobEvents, subscribeJobEvents, useJobEvents, type JobEvent } from './jobEvents';
export { openExternalUrl, type OpenExternalOptions } from './external';
export { showToast, useToast } from './toast';
export * from './windowEvents';
