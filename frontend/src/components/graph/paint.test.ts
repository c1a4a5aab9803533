import { describe, expect, it } from 'vitest';
import { captionFont, withAlpha } from './paint';

describe('withAlpha', () => {
  it.each([
    ['#E35B4A', 0.45, 'rgba(227, 91, 74, 0.45)'],
    ['#abc', 0.5, 'rgba(170, 187, 204, 0.5)'],
    ['rgb(1, 2, 3)', 0.2, 'rgba(1, 2, 3, 0.2)'],
    ['rgba(1, 2, 3, 0.9)', 1, 'rgba(1, 2, 3, 1)'],
    ['var(--accent)', 0.5, 'var(--accent)'],
    ['#12345', 0.5, '#12345'],
  ])('%s at %s', (color, alpha, expected) => {
    expect(withAlpha(color, alpha)).toBe(expected);
  });
});

describe('captionFont', () => {
  it.each([
    [false, false, 'normal normal Geist, sans-serif'],
    [true, false, 'bold normal Geist, sans-serif'],
    [false, true, 'normal italic Geist, sans-serif'],
    [true, true, 'bold italic Geist, sans-serif'],
  ])('bold %s, italic %s', (bold, italic, expected) => {
    expect(captionFont('Geist, sans-serif', bold, italic)).toBe(expected);
  });
});
