import { setupServer } from 'msw/node';

// Requests of the tests go to the loopback origin of an injected port.
export const TEST_PORT = 51234;
export const API = `http://127.0.0.1:${TEST_PORT}/api/v1`;

export const server = setupServer();
