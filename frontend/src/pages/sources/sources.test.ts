import { describe, expect, it } from 'vitest';
import { librarySourcesTarget } from './SourceDetailPage';

describe('source page addresses', () => {
  it.each([
    [null, '/library'],
    ['/library', '/library'],
    ['/library?tab=sources&q=x', '/library?tab=sources&q=x'],
    ['/library?type=web', '/library?type=web'],
    ['/library?tab=pdfs', '/library?tab=pdfs'],
    ['/library?tab=notes&q=x#f', '/library?q=x#f'],
    ['/library?type=insights', '/library'],
    ['/graph', '/library'],
  ])('a delete from %j is handed to %s', (returnTo, target) => {
    expect(librarySourcesTarget(returnTo)).toBe(target);
  });
});
