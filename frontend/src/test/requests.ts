import { http, HttpResponse, type JsonBodyType } from 'msw';
import { API, server } from './server';

/** Records every request to one path (address below the API root, and parsed JSON body) and answers `reply`. */
export function captureRequests(method: 'get' | 'post' | 'patch', path: string, reply: JsonBodyType = {}) {
  const seen: { url: string; body: unknown }[] = [];
  server.use(
    http[method](`${API}${path}`, async ({ request }) => {
      const text = method === 'get' ? '' : await request.text();
      seen.push({ url: request.url.replace(API, ''), body: text ? JSON.parse(text) : undefined });
      return HttpResponse.json(reply);
    }),
  );
  return seen;
}

/** Collects the details of the toasts raised until `stop` is called. */
export function watchToasts() {
  const seen: unknown[] = [];
  const listener = (event: Event) => seen.push((event as CustomEvent).detail);
  window.addEventListener('lumeth:toast', listener);
  return { seen, stop: () => window.removeEventListener('lumeth:toast', listener) };
}
