import { describe, expect, it } from 'vitest';
import { projectMarkTextColor, projectRequest, safeProjectColor } from './mark';

describe('project mark', () => {
  it.each([
    ['#3b82f6', '#1a1a1a'],
    ['#6366f1', '#ffffff'],
    ['#ffffff', '#1a1a1a'],
    ['#000000', '#ffffff'],
    ['#f59e0b', '#1a1a1a'],
    ['#78716c', '#ffffff'],
    ['3b82f6', '#1a1a1a'],
    ['#abc', '#fff'],
    ['', '#fff'],
  ])('text on %j is %j', (color, expected) => {
    expect(projectMarkTextColor(color)).toBe(expected);
  });

  it.each([
    ['#3B82F6', '#3b82f6'],
    [' #22c55e ', '#22c55e'],
    ['#abc', null],
    ['red', null],
    ['#3b82f6;background:url(x)', null],
    ['url(javascript:1)', null],
    [null, null],
  ])('the colour %j is used in styles as %j', (color, expected) => {
    expect(safeProjectColor(color)).toBe(expected);
  });

  it.each([
    { mode: 'create' as const, values: { name: ' A ', description: ' ', color: '', icon: ' 🚀 ' }, expected: { name: 'A', icon: '🚀' } },
    { mode: 'edit' as const, values: { name: 'A', description: '', color: '#3b82f6', icon: '' }, expected: { name: 'A', description: '', color: '#3b82f6', icon: '' } },
  ])('$mode request trims and drops or clears empty members', ({ mode, values, expected }) => {
    expect(projectRequest(values, mode)).toEqual(expected);
  });
});
