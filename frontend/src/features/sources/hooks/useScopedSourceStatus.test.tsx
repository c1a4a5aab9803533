import { renderHook, waitFor } from '@testing-library/react';
import { http, HttpResponse } from 'msw';
import type { ReactNode } from 'react';
import { Provider } from 'react-redux';
import { describe, expect, it } from 'vitest';
import { createAppStore } from '../../../app/store';
import { API, server } from '../../../test/server';
import { useScopedSourceStatus } from './useScopedSourceStatus';

describe('useScopedSourceStatus', () => {
  it('counts the sample and says when it is only a sample', async () => {
    let url = '';
    server.use(
      http.get(`${API}/sources`, ({ request }) => {
        url = request.url.replace(API, '');
        return HttpResponse.json({
          total: 7,
          items: [
            { doc_id: 'a', pipeline: { state: 'processing' } },
            { doc_id: 'b', extraction_status: 'queued' },
            { doc_id: 'c', extraction_error: 'Fetch failed' },
            { doc_id: 'd', pipeline: { state: ' Processing ' } },
            { doc_id: 'e', pipeline: { state: 'processing' } },
            { doc_id: 'f', pipeline: { state: 'processing' } },
          ],
        });
      }),
    );
    const store = createAppStore();
    const wrapper = ({ children }: { children: ReactNode }) => <Provider store={store}>{children}</Provider>;
    const { result } = renderHook(() => useScopedSourceStatus({ scope_mode: 'project', project_id: 'p1' }, { limit: 6 }), { wrapper });
    await waitFor(() => expect(result.current.items).toHaveLength(6));
    expect(url).toBe('/sources?scope_mode=project&project_id=p1&limit=6');
    expect(result.current.summary).toEqual({ processing: 5, attention: 1 });
    expect(result.current.processingItems.map((item) => item.doc_id)).toEqual(['a', 'd', 'e']);
    expect(result.current.total).toBe(7);
    expect(result.current.isSampled).toBe(true);
  });
});
