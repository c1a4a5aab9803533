import { setupServer } from 'msw/node';

// Requests of the tests go to the loopback origin of an injected port.
export const TEST_PORT = 51234;
export const API = `http://127.0.0.1:${TEST_PORT}/api/v1`;

export const server = setupServer();

/**
 * Runs the page as a plain browser would: no injected port, so the sign-in forms show
 * and requests go to the page's own API origin, which this answers. The set-up puts
 * the port back after each test.
 */
export function withoutInjectedPort(): string {
  delete window.__LUMETH_API_PORT__;
  const { protocol, hostname } = window.location;
  return `${protocol}//${hostname}:8080/api/v1`;
}
