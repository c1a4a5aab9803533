import { describe, expect, it } from 'vitest';
import { stripStepPrefix } from './steps';

describe('capture steps', () => {
  it.each([
    ['1) Paste a URL or text, or upload a file', 'Paste a URL or text, or upload a file'],
    ['2)Save it', 'Save it'],
    ['12)   Review processing in Health', 'Review processing in Health'],
    ['3) 2) nested', '2) nested'],
    ['Save it', 'Save it'],
    [' 1) leading blank stays', ' 1) leading blank stays'],
    ['1. not a prefix', '1. not a prefix'],
    ['a) not digits', 'a) not digits'],
  ])('%j reads %j', (input, expected) => {
    expect(stripStepPrefix(input)).toBe(expected);
  });
});
