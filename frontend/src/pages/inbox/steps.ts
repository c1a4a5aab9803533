/** A catalogue step without its "1) " prefix: digits at the start, then ")" and any blanks. */
export function stripStepPrefix(text: string): string {
  return text.replace(/^\d+\)[ \t]*/, '');
}
