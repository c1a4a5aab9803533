import { describe, expect, it } from 'vitest';
import { activeSessionQuery, newSessionRequest } from './startFromItem';

const all = { scopeMode: 'all', projectId: null, projectIds: [] };

describe('"Start a session" requests', () => {
  it('looks up an active session of the item, in the language and the scope', () => {
    expect(activeSessionQuery({ itemId: 'n1', contentType: 'note' }, 'ko', { scope_mode: 'project', project_id: 'p1' })).toEqual({
      limit: 1,
      status: 'active',
      language: 'ko',
      exclude_empty: false,
      origin_type: 'note',
      origin_id: 'n1',
      scope_mode: 'project',
      project_id: 'p1',
    });
    expect(activeSessionQuery({ itemId: 'n1', contentType: 'source', originId: 'o9' }, 'en', { scope_mode: 'all' })?.origin_id).toBe('o9');
    expect(activeSessionQuery({ itemId: 'q', contentType: 'search_result' }, 'en', { scope_mode: 'all' })).toBeNull();
  });

  it.each([
    [
      'a note in one project',
      { itemId: 'n1', contentType: 'note', title: 'Roses' },
      { scopeMode: 'project', projectId: 'p1', projectIds: [] },
      {
        topic: 'Roses',
        language_code: 'en',
        session_mode: 'coaching',
        scope_mode: 'project',
        scope_project_ids: ['p1'],
        origin_context: { origin_type: 'note', origin_id: 'n1', title: 'Roses', seed: 'Roses', context_doc_ids: ['n1'] },
      },
    ],
    [
      'a source without a title, with context documents, in two projects',
      { itemId: 's1', contentType: 'source', title: null, contextDocIds: ['a', 'b'] },
      { scopeMode: 'projects', projectId: null, projectIds: ['p1', 'p2'] },
      {
        topic: '',
        language_code: 'en',
        session_mode: 'coaching',
        scope_mode: 'projects',
        scope_project_ids: ['p1', 'p2'],
        origin_context: { origin_type: 'source', origin_id: 's1', title: '', seed: '', context_doc_ids: ['a', 'b'] },
      },
    ],
    [
      'a search result',
      { itemId: 'q', contentType: 'search_result', title: 'why roses' },
      all,
      {
        topic: 'why roses',
        language_code: 'en',
        session_mode: 'coaching',
        scope_mode: 'all',
        origin_context: { origin_type: 'search_result', title: 'why roses', seed: 'why roses', context_doc_ids: [] },
      },
    ],
  ])('%s', (_name, item, scope, expected) => {
    expect(newSessionRequest(item as never, 'en', scope)).toEqual(expected);
  });
});
