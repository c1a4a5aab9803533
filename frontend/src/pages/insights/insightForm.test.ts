import { describe, expect, it } from 'vitest';
import { exportTarget, knownStatus, libraryInsightsTarget, saveRequest } from './insightForm';

const stored = { title: 'Soil', body: 'Keep it moist.', status: 'active' as const };

describe('insight form', () => {
  it.each([
    [{ title: '   ', body: 'b', status: 'draft' }, { title: 'Soil', body: 'b', status: 'draft' }],
    [{ title: '  Loam ', body: 'b', status: 'archived' }, { title: 'Loam', body: 'b', status: 'archived' }],
  ] as const)('saves %j as %j', (form, expected) => {
    expect(saveRequest(stored, form)).toEqual(expected);
  });

  it.each([
    ['draft', 'draft'],
    ['archived', 'archived'],
    ['promoted', 'draft'],
    [null, 'draft'],
  ])('status %j shows as %j', (status, expected) => {
    expect(knownStatus(status)).toBe(expected);
  });

  it.each([
    ['/library?tab=insights', '/library?tab=insights'],
    ['/library?tab=notes&q=soil&type=web', '/library?tab=insights&q=soil'],
    ['/sessions/abc', '/library?tab=insights'],
    ['/search?q=soil', '/library?tab=insights'],
  ])('a delete from %j lands on %j', (back, expected) => {
    expect(libraryInsightsTarget(back)).toBe(expected);
  });

  it.each([
    { desktop: true, connections: [{ connection_id: 'a' }, { connection_id: 'b' }], expected: { problem: 'export_many_vaults' } },
    { desktop: true, connections: [], expected: { problem: 'export_no_vault' } },
    { desktop: true, connections: undefined, expected: { problem: 'export_no_vault' } },
    { desktop: false, connections: [{ connection_id: 'a' }], expected: { problem: 'export_no_vault' } },
    { desktop: true, connections: [{ connection_id: 'a' }], expected: { connectionId: 'a' } },
  ])('export with desktop $desktop and $connections.length connections', ({ desktop, connections, expected }) => {
    expect(exportTarget(desktop, connections)).toEqual(expected);
  });
});
