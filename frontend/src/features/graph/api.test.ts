import { describe, expect, it } from 'vitest';
import { createAppStore } from '../../app/store';
import { captureRequests } from '../../test/requests';
import { graphApi } from './api';

describe('graph endpoints', () => {
  it.each([
    [{ min_confidence: 0, depth: 0 }, '/graph?min_confidence=0'],
    [{ depth: 2, include_hidden: true, include_rejected: false, scope_mode: 'project', project_id: 'p1' }, '/graph?depth=2&include_hidden=true&scope_mode=project&project_id=p1'],
  ])('getGraph %j', async (params, url) => {
    const store = createAppStore();
    const seen = captureRequests('get', '/graph');
    await store.dispatch(graphApi.endpoints.getGraph.initiate(params));
    expect(seen[0]?.url).toBe(url);
  });
});
