/** Sent by a friction point whose message is not on the page; the review loads it and scrolls to it. */
export const REVEAL_MESSAGE_EVENT = 'lumeth:reveal-message';

/** Scrolls a message of the page into view and highlights it; false when it is not on the page. */
export function revealMessage(messageId: string, highlight: (id: string) => void, options: { focus?: boolean } = {}): boolean {
  const element = document.getElementById(`msg-${messageId}`);
  if (!element) return false;
  const reduced = typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  element.scrollIntoView?.({ block: 'center', behavior: reduced ? 'auto' : 'smooth' });
  if (options.focus) element.focus({ preventScroll: true });
  highlight(messageId);
  return true;
}
