import { useEffect } from 'react';
import { notifyFrontendReady } from '../api/desktop';
import { isDesktop } from '../api/runtime';

// Once per page life, inside the desktop only: as soon as the first frame of the
// application has been painted the shell is told to show its window. The frame
// callback runs just before that frame's paint; a message posted from it runs
// right after the paint, without waiting for a second frame.
let notified = false;

export function FrontendReadyNotifier() {
  useEffect(() => {
    if (!isDesktop() || notified) return;
    notified = true;
    let sent = false;
    let cancelled = false;
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      if (cancelled) return;
      sent = true;
      notifyFrontendReady().catch(() => {
        notified = false;
      });
    };
    const frame = requestAnimationFrame(() => {
      channel.port2.postMessage(null);
    });
    return () => {
      cancelled = true;
      cancelAnimationFrame(frame);
      channel.port1.close();
      if (!sent) notified = false;
    };
  }, []);
  return null;
}
