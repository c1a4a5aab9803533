import { useEffect, useState } from 'react';
import { resolveGraphPalette, type GraphPalette } from '../../lib/graph/rules';

const isDark = () => typeof document !== 'undefined' && document.documentElement.dataset.theme === 'dark';

/**
 * The graph palette of the current theme, read again when the theme changes
 * (the theme provider marks the root element with `data-theme`).
 */
export function useGraphPalette(): GraphPalette {
  const [palette, setPalette] = useState(() => resolveGraphPalette(null, isDark()));
  useEffect(() => {
    if (typeof MutationObserver === 'undefined') return;
    const observer = new MutationObserver(() => setPalette(resolveGraphPalette(null, isDark())));
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme', 'class', 'style'] });
    return () => observer.disconnect();
  }, []);
  return palette;
}
