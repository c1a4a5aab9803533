import { describe, expect, it } from 'vitest';
import { resultTarget, resultTypeKey, searchPageTarget } from './quickSearch';

describe('quick search results', () => {
  const here = '/library?tab=notes';
  it.each([
    [{ doc_id: 'n1', doc_type: 'note' }, '/notes/n1?returnTo=%2Flibrary%3Ftab%3Dnotes', 'type_note'],
    [{ doc_id: 'n1', doc_type: 'note', note_type: 'insight' }, '/insights/n1?returnTo=%2Flibrary%3Ftab%3Dnotes', 'type_insight'],
    [{ doc_id: 'x1', doc_type: 'decision', decision_id: 'd1' }, '/insights/d1?returnTo=%2Flibrary%3Ftab%3Dnotes', 'type_insight'],
    [{ doc_id: 's1', doc_type: 'think_session' }, '/sessions/s1?returnTo=%2Flibrary%3Ftab%3Dnotes', 'type_session'],
    [{ doc_id: 'o1', doc_type: 'output' }, '/writer/o1?returnTo=%2Flibrary%3Ftab%3Dnotes', 'type_output'],
    [{ doc_id: 'w1', doc_type: 'web' }, '/sources/w1?returnTo=%2Flibrary%3Ftab%3Dnotes', 'type_source'],
    [{ doc_id: 'm1', doc_type: 'message', session_id: 's1' }, '/sessions/s1?returnTo=%2Flibrary%3Ftab%3Dnotes#msg-m1', 'type_source'],
    [{ doc_id: 'm1', doc_type: 'message' }, null, 'type_source'],
    [{ doc_id: 'p1', doc_type: 'pin' }, '/sources/p1?returnTo=%2Flibrary%3Ftab%3Dnotes', 'type_source'],
    [{ doc_id: 'u1', doc_type: 'mystery' }, '/sources/u1?returnTo=%2Flibrary%3Ftab%3Dnotes', 'type_source'],
  ])('%j', (card, target, typeKey) => {
    expect(resultTarget(card, here)).toBe(target);
    expect(resultTypeKey(card)).toBe(typeKey);
  });

  it('links the search page with the query and the return path', () => {
    expect(searchPageTarget('deep work', '/graph')).toBe('/search?q=deep%20work&returnTo=%2Fgraph');
  });
});
