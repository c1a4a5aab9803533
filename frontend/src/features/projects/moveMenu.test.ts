import { describe, expect, it } from 'vitest';
import { moveMenuOptions } from './moveMenu';

const p = (id: string, extra: Record<string, string | null> = {}) => ({ project_id: id, name: id.toUpperCase(), color: null, ...extra });

describe('project move menu options', () => {
  it.each([
    ['no project at all and none current: no menu', [], null, null],
    ['only archived and deleted projects, none current: no menu', [p('a', { archived_at: 't' }), p('d', { deleted_at: 't' })], null, null],
    ['"No project" first, then the live projects', [p('a'), p('b', { color: '#f00' })], null, [['none', false], ['a', false], ['b', false]]],
    ['an archived current project, not selectable', [p('a', { archived_at: 't' }), p('b')], 'a', [['none', false], ['a*', true], ['b', false]]],
    ['a deleted current project is ignored', [p('a', { deleted_at: 't' }), p('b')], 'a', [['none', false], ['b', false]]],
    ['an archived current project alone still shows the menu', [p('a', { archived_at: 't' })], 'a', [['none', false], ['a*', true]]],
  ])('%s', (_name, projects, current, expected) => {
    const options = moveMenuOptions(projects, current);
    if (expected === null) {
      expect(options).toBeNull();
      return;
    }
    expect(options?.map((o) => [o.projectId === null ? 'none' : `${o.projectId}${o.archived ? '*' : ''}`, o.disabled])).toEqual(expected);
  });

  it('carries colours for the dots', () => {
    expect(moveMenuOptions([p('b', { color: '#f00' })], null)?.[1]?.color).toBe('#f00');
  });
});
