// Highlight colours of annotations; any other or a missing colour draws as yellow.

export const HIGHLIGHT_COLORS = ['yellow', 'green', 'blue', 'pink', 'orange'] as const;
export type HighlightColor = (typeof HIGHLIGHT_COLORS)[number];

export const colorOf = (color: string | null | undefined): HighlightColor =>
  (HIGHLIGHT_COLORS as readonly string[]).includes(color ?? '') ? (color as HighlightColor) : 'yellow';

export interface EditorHighlight {
  id: string;
  from: number;
  to: number;
  color?: string | null;
  quote?: string | null;
}
