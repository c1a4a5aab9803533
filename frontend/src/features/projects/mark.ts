// Appearance of a project: the preset colours of the project form, the colour a
// project mark may use, and the text colour that reads best on it.

export const PROJECT_PRESET_COLORS = [
  '#ef4444',
  '#f97316',
  '#f59e0b',
  '#84cc16',
  '#22c55e',
  '#14b8a6',
  '#06b6d4',
  '#3b82f6',
  '#6366f1',
  '#8b5cf6',
  '#a855f7',
  '#ec4899',
  '#f43f5e',
  '#78716c',
] as const;

export const DEFAULT_CUSTOM_COLOR = '#3b82f6';
export const PROJECT_ICON_MAX = 16;

const HEX_COLOR = /^#[0-9a-f]{6}$/i;

/** A colour from the server goes into a style only as "#rrggbb"; anything else is no colour. */
export function safeProjectColor(color: string | null | undefined): string | null {
  const trimmed = (color ?? '').trim();
  return HEX_COLOR.test(trimmed) ? trimmed.toLowerCase() : null;
}

const DARK_TEXT = '#1a1a1a';
// Relative luminance of DARK_TEXT.
const DARK_LUMINANCE = 0.010329823029626936;

function linear(channel: number): number {
  const c = channel / 255;
  return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
}

/** Text colour of a project mark: dark ink when it contrasts at least as well as white, else white. */
export function projectMarkTextColor(color: string): string {
  const hex = color.replace('#', '');
  if (hex.length < 6) return '#fff';
  const [r, g, b] = [0, 2, 4].map((at) => linear(Number.parseInt(hex.slice(at, at + 2), 16)));
  const luminance = 0.2126 * (r ?? 0) + 0.7152 * (g ?? 0) + 0.0722 * (b ?? 0);
  const withWhite = 1.05 / (luminance + 0.05);
  const withDark = (Math.max(luminance, DARK_LUMINANCE) + 0.05) / (Math.min(luminance, DARK_LUMINANCE) + 0.05);
  return withDark >= withWhite ? DARK_TEXT : '#ffffff';
}

export interface ProjectFormValues {
  name: string;
  description: string;
  color: string;
  icon: string;
}

export const EMPTY_PROJECT_FORM: ProjectFormValues = { name: '', description: '', color: '', icon: '' };

/**
 * The request of the project form. The name is trimmed; the other members are
 * trimmed, and left out when empty on creation. An edit sends an emptied member
 * as an empty text, which clears the stored value (a left-out member would keep it).
 */
export function projectRequest(values: ProjectFormValues, mode: 'create' | 'edit') {
  const out: { name: string; description?: string; color?: string; icon?: string } = { name: values.name.trim() };
  for (const key of ['description', 'color', 'icon'] as const) {
    const value = values[key].trim();
    if (value || mode === 'edit') out[key] = value;
  }
  return out;
}
