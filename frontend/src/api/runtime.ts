// Where the page runs: inside the desktop shell, in a local runtime, or in a
// plain browser.

export function isDesktop(): boolean {
  return typeof window !== 'undefined' && Boolean(window.__LUMETH_DESKTOP__);
}

function injectedPort(): number | null {
  if (typeof window === 'undefined') return null;
  const port = window.__LUMETH_API_PORT__;
  return typeof port === 'number' && Number.isFinite(port) && port > 0 ? port : null;
}

export function isLocalRuntime(): boolean {
  if (isDesktop()) return true;
  if (typeof window === 'undefined') return false;
  return window.__LUMETH_MODE__ === 'local' || injectedPort() !== null;
}

interface PageLocation {
  protocol: string;
  hostname: string;
  port: string;
  origin: string;
}

/** The backend origin for a page location and an injected port (if any). */
export function resolveApiOriginFor(location: PageLocation | null, port: unknown): string {
  if (typeof port === 'number' && Number.isFinite(port) && port > 0) return `http://127.0.0.1:${port}`;
  if (!location) return '/';
  if ((location.hostname === 'localhost' || location.hostname === '127.0.0.1') && location.port !== '8080') {
    return `${location.protocol}//${location.hostname}:8080`;
  }
  return location.origin;
}

export function resolveApiOrigin(): string {
  if (typeof window === 'undefined') return '/';
  return resolveApiOriginFor(window.location, window.__LUMETH_API_PORT__);
}

export function apiBaseUrlFor(origin: string): string {
  const trimmed = origin.endsWith('/') ? origin.slice(0, -1) : origin;
  return trimmed.endsWith('/api/v1') ? trimmed : `${trimmed}/api/v1`;
}

/** Computed on every request, so a port learnt after start-up applies at once. */
export function getApiBaseUrl(): string {
  return apiBaseUrlFor(resolveApiOrigin());
}
