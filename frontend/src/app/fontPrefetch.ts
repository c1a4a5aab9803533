// The seven font style sheets are loaded when the browser is idle, so that
// the first render never waits for them.
const FONT_SHEETS = [
  () => import('../styles/fonts/geist-300.css'),
  () => import('../styles/fonts/geist-400.css'),
  () => import('../styles/fonts/geist-500.css'),
  () => import('../styles/fonts/geist-mono-400.css'),
  () => import('../styles/fonts/geist-mono-500.css'),
  () => import('../styles/fonts/instrument-serif-400.css'),
  () => import('../styles/fonts/instrument-serif-400-italic.css'),
];

export function scheduleFontPrefetch(): void {
  const load = () => {
    for (const sheet of FONT_SHEETS) void sheet().catch(() => undefined);
  };
  if (typeof window.requestIdleCallback === 'function') {
    window.requestIdleCallback(load, { timeout: 2000 });
  } else {
    window.setTimeout(load, 1500);
  }
}
