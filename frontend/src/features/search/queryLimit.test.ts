import { describe, expect, it } from 'vitest';
import { searchQueryExcess, searchRefusal } from './queryLimit';

describe('searchQueryExcess', () => {
  it.each([
    ['2,000 letters of plain English', 'a'.repeat(2000), 0],
    ['2,001 letters', 'a'.repeat(2001), 1],
    ['blanks around 2,000 letters (the search is sent trimmed)', `  ${'a'.repeat(2000)}\n`, 0],
    ['1,000 accented letters (two bytes each)', 'é'.repeat(1000), 0],
    ['1,001 accented letters', 'é'.repeat(1001), 1],
    ['666 Japanese characters (three bytes each)', '日'.repeat(666), 0],
    ['667 Japanese characters', '日'.repeat(667), 1],
    ['1,999 letters and a Korean character at the end', `${'a'.repeat(1999)}한`, 1],
    ['500 emoji (four bytes each)', '😀'.repeat(500), 0],
    ['501 emoji', '😀'.repeat(501), 1],
    ['700 Chinese characters', '字'.repeat(700), 34],
  ])('%s: %s over', (_name, query, over) => {
    expect(searchQueryExcess(query)).toBe(over);
  });
});

describe('searchRefusal', () => {
  const answered = (status: number, message: string) => ({ status, data: { error: { code: 'X', message } } });
  it.each([
    ['the character limit', answered(400, 'Bad request: query exceeds maximum length of 2000 characters'), { tooLong: true }],
    ['the byte limit', answered(400, 'Bad request: Query text too long (max 2000 bytes)'), { tooLong: true }],
    ['another reason', answered(400, 'Bad request: Invalid session_mode: x'), { tooLong: false, reason: 'Invalid session_mode: x' }],
    ['a server fault', answered(500, 'An internal error occurred'), null],
    ['the sign-in road', answered(401, 'Unauthorized: Invalid token'), null],
    ['the network', { status: 'FETCH_ERROR', error: 'TypeError: Failed to fetch' }, null],
    ['a refusal without words', { status: 400, data: null }, null],
  ])('%s', (_name, error, expected) => {
    expect(searchRefusal(error)).toEqual(expected);
  });
});
