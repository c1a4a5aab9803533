import { isDesktop } from './runtime';

const ALLOWED = new Set(['http:', 'https:', 'mailto:']);

export interface OpenExternalOptions {
  /** Addresses that come from a server (login pages) must be https. */
  httpsOnly?: boolean;
}

/** Opens a web or mail address outside the application; any other text is ignored. */
export async function openExternalUrl(url: string, options: OpenExternalOptions = {}): Promise<void> {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return;
  }
  if (!ALLOWED.has(parsed.protocol)) return;
  if (options.httpsOnly && parsed.protocol !== 'https:') return;
  const href = parsed.href;
  if (isDesktop()) {
    try {
      const { invokeDesktop } = await import('./desktopBridge');
      await invokeDesktop('plugin:opener|open_url', { url: href });
      return;
    } catch {
      // fall through to a new browsing context
    }
  }
  window.open(href, '_blank', 'noopener,noreferrer');
}
