import { useEffect } from 'react';
import { notifyFrontendReady } from '../api/desktop';
import { isDesktop } from '../api/runtime';

// Once per page life, inside the desktop only: after the first frame has been
// painted the shell is told to show its window.
let notified = false;

export function FrontendReadyNotifier() {
  useEffect(() => {
    if (!isDesktop() || notified) return;
    notified = true;
    let sent = false;
    let second = 0;
    const first = requestAnimationFrame(() => {
      second = requestAnimationFrame(() => {
        sent = true;
        notifyFrontendReady().catch(() => {
          notified = false;
        });
      });
    });
    return () => {
      cancelAnimationFrame(first);
      cancelAnimationFrame(second);
      if (!sent) notified = false;
    };
  }, []);
  return null;
}
