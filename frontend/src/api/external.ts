import { isDesktop } from './runtime';

const ALLOWED = new Set(['http:', 'https:', 'mailto:']);

/** Opens a web or mail address outside the application; any other text is ignored. */
export async function openExternalUrl(url: string): Promise<void> {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return;
  }
  if (!ALLOWED.has(parsed.protocol)) return;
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
