import { describe, expect, it } from 'vitest';
import { createAppStore } from '../../app/store';
import { captureRequests } from '../../test/requests';
import { healthApi } from './api';

describe('knowledge-health endpoints', () => {
  it.each([
    [{ page: 3, pageSize: 25 }, '/knowledge-health/issues?limit=25&offset=50'],
    [{ page: 0 }, '/knowledge-health/issues?limit=20&offset=0'],
    [{ severity: 'high', status: '' }, '/knowledge-health/issues?severity=high&limit=20&offset=0'],
  ])('listHealthIssues %j', async (params, url) => {
    const store = createAppStore();
    const seen = captureRequests('get', '/knowledge-health/issues', { items: [] });
    await store.dispatch(healthApi.endpoints.listHealthIssues.initiate(params));
    expect(seen[0]?.url).toBe(url);
  });
});
