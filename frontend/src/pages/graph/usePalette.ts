import { useEffect, useState } from 'react';
import { useTheme } from '../../i18n';
import { resolveGraphPalette, type GraphPalette } from '../../lib/graph/rules';

/** The graph palette of the current theme, read again when the theme changes. */
export function useGraphPalette(): GraphPalette {
  const { resolvedTheme } = useTheme();
  const [palette, setPalette] = useState(() => resolveGraphPalette(null, resolvedTheme === 'dark'));
  useEffect(() => {
    setPalette(resolveGraphPalette(null, resolvedTheme === 'dark'));
  }, [resolvedTheme]);
  return palette;
}
