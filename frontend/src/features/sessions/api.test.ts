import { http, HttpResponse } from 'msw';
import { describe, expect, it } from 'vitest';
import { createAppStore } from '../../app/store';
import { API, server } from '../../test/server';
import { sessionsApi } from './api';

const memory = (id: string) => ({ insight_doc_id: id, topic: `Topic ${id}`, session_date: '2026-12-01', snippet: 's', status: 'active', origin: 'session' });

describe('session endpoints', () => {
  it('a refused memory dismissal puts the memory back', async () => {
    const store = createAppStore();
    server.use(
      http.get(`${API}/think-sessions/s1/session-memories`, () => HttpResponse.json({ memories: [memory('a'), memory('b')] })),
      http.post(`${API}/think-sessions/s1/session-memories/a/dismiss`, () => HttpResponse.json({}, { status: 400 })),
    );
    const sub = store.dispatch(sessionsApi.endpoints.getSessionMemories.initiate('s1'));
    await sub;
    const read = () => sessionsApi.endpoints.getSessionMemories.select('s1')(store.getState()).data!.memories.map((m) => m.insight_doc_id);
    const pending = store.dispatch(sessionsApi.endpoints.dismissSessionMemory.initiate({ id: 's1', insight_doc_id: 'a' }));
    expect(read()).toEqual(['b']);
    await pending;
    expect(read()).toEqual(['a', 'b']);
    sub.unsubscribe();
  });

  it('asks for the map additions of a transcript with its message, role and the nodes shown', async () => {
    const store = createAppStore();
    let body: unknown = null;
    server.use(
      http.post(`${API}/think-sessions/s1/extract-graph`, async ({ request }) => {
        body = await request.json();
        return HttpResponse.json({ nodes: [], edges: [], reason: 'low_signal' });
      }),
    );
    const answer = await store
      .dispatch(
        sessionsApi.endpoints.extractGraph.initiate({ id: 's1', message: 'Roses need sun', role: 'user', message_already_persisted: true, existing_node_ids: ['e1'] }),
      )
      .unwrap();
    expect(body).toEqual({ message: 'Roses need sun', role: 'user', message_already_persisted: true, existing_node_ids: ['e1'] });
    expect(answer.reason).toBe('low_signal');
  });
});
