import { describe, expect, it } from 'vitest';
import { createAppStore } from '../../app/store';
import { captureRequests } from '../../test/requests';
import { projectsApi } from './api';

describe('project endpoints', () => {
  it('moving a document out of every project sends project_id null', async () => {
    const store = createAppStore();
    const seen = captureRequests('patch', '/documents/d1/project');
    await store.dispatch(projectsApi.endpoints.moveDocumentToProject.initiate({ doc_id: 'd1', project_id: null }));
    expect(seen[0]?.body).toEqual({ project_id: null });
  });
});
