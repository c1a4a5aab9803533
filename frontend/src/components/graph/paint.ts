// Colour and font values for the drawing's programs; no WebGL needed.

/** A CSS font for a node caption: weight and style before the family. */
export function captionFont(family: string, bold: boolean, italic: boolean): string {
  return `${bold ? 'bold' : 'normal'} ${italic ? 'italic' : 'normal'} ${family}`;
}

/** The colour with the given alpha: a hex or rgb() colour, else the colour as it is. */
export function withAlpha(color: string, alpha: number): string {
  const hex = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(color.trim());
  if (hex) {
    const digits = hex[1]!.length === 3 ? [...hex[1]!].map((d) => d + d).join('') : hex[1]!;
    const [r, g, b] = [0, 2, 4].map((i) => parseInt(digits.slice(i, i + 2), 16));
    return `rgba(${r}, ${g}, ${b}, ${alpha})`;
  }
  const rgb = /^rgba?\(\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)/i.exec(color.trim());
  if (rgb) return `rgba(${rgb[1]}, ${rgb[2]}, ${rgb[3]}, ${alpha})`;
  return color;
}
