import { describe, expect, it } from 'vitest';
import { describeError, getErrorMessage, getErrorStatus, isNotFoundError, isPermanentError, mapAuthError, storedNowOf } from './errors';

const body = (message: string) => ({ error: { code: 'X', message } });
const network = { status: 'FETCH_ERROR', error: 'TypeError: Failed to fetch' };
const timeout = { status: 'TIMEOUT_ERROR', error: 'AbortError' };
const unparsable = (status: number) => ({ status: 'PARSING_ERROR', originalStatus: status, data: '<html>', error: 'SyntaxError' });

describe('getErrorMessage', () => {
  it.each([
    ['nothing', undefined, 'error_unknown'],
    ['server message', { status: 400, data: body('Bad request: Title required') }, 'Bad request: Title required'],
    ['plain-text error member', { status: 400, data: { error: 'nope' } }, 'nope'],
    ['non-text error member', { status: 400, data: { error: 42 } }, '42'],
    ['text body', { status: 502, data: 'Bad gateway' }, 'Bad gateway'],
    ['network failure', network, 'error_network'],
    ['time-out', timeout, 'error_timeout'],
    ['status without a body', { status: 500, data: null }, 'error_request_failed'],
    ['thrown error', new Error('boom'), 'boom'],
    ['object without message', { foo: 1 }, 'error_unknown'],
  ])('%s', (_name, failure, expected) => {
    expect(getErrorMessage(failure)).toBe(expected);
  });
});

describe('describeError', () => {
  it.each([
    ['not an object', 'text', { code: 'error_unknown' }],
    ['server message', { status: 409, data: body('Conflict: Email already registered') }, { code: 'error_unknown', serverMessage: 'Conflict: Email already registered', status: 409 }],
    ['text body', { status: 400, data: 'Invalid JSON' }, { code: 'error_unknown', serverMessage: 'Invalid JSON', status: 400 }],
    ['network failure', network, { code: 'error_network', status: 'FETCH_ERROR' }],
    ['time-out', timeout, { code: 'error_timeout', status: 'TIMEOUT_ERROR' }],
    ['other status', { status: 418, data: null }, { code: 'error_request_failed', status: 418 }],
    ['thrown error', new Error('broken'), { code: 'error_unknown', serverMessage: 'broken' }],
    ['plain object', {}, { code: 'error_unknown' }],
  ])('%s', (_name, failure, expected) => {
    expect(describeError(failure)).toEqual(expected);
  });
});

describe('mapAuthError', () => {
  it.each([
    ['401', { status: 401, data: body('Unauthorized: Invalid credentials') }, 'auth', 'error_invalid_credentials'],
    ['409', { status: 409, data: body('Conflict: Email already registered') }, 'auth', 'error_email_exists'],
    ['network', network, 'common', 'error_network'],
    ['time-out', timeout, 'common', 'error_timeout'],
    ['email format', { status: 400, data: body('Bad request: Invalid email format') }, 'common', 'auth_error_invalid_email'],
    ['short password', { status: 400, data: body('Bad request: Password must be at least 8 characters') }, 'common', 'auth_error_password_short'],
    ['long password', { status: 400, data: body('BAD REQUEST:   Password must be at most 512 characters') }, 'common', 'auth_error_password_long'],
    ['long display name', { status: 400, data: body('Bad request: Display name must be at most 200 characters') }, 'common', 'auth_error_display_name_long'],
    ['no letter', { status: 400, data: body('Bad request: Password must contain at least one letter') }, 'auth', 'req_all_password'],
    ['no number', { status: 400, data: body('Bad request: Password must contain at least one number') }, 'auth', 'req_all_password'],
    ['rate limit', { status: 429, data: body('Too many attempts') }, 'common', 'auth_error_rate_limit'],
    ['server error', { status: 500, data: body('An internal error occurred') }, 'common', 'error_server'],
    ['unparsable 502', unparsable(502), 'common', 'error_server'],
    ['unknown 400', { status: 400, data: body('Bad request: something else') }, 'auth', 'error_unknown'],
    ['plain-text 422', { status: 422, data: 'Failed to deserialize the JSON body' }, 'auth', 'error_unknown'],
  ])('%s', (_name, failure, namespace, key) => {
    expect(mapAuthError(failure)).toEqual({ namespace, key });
  });
});

describe('status helpers', () => {
  it.each([
    [{ status: 404, data: null }, 404, true, true],
    [{ status: 400, data: null }, 400, false, true],
    [{ status: 503, data: null }, 503, false, false],
    [unparsable(500), 500, false, false],
    [unparsable(404), 404, true, true],
    [network, null, false, false],
    [timeout, null, false, false],
    [new Error('x'), null, false, true],
    [null, null, false, true],
  ])('%j → status %s, not found %s, permanent %s', (failure, status, notFound, permanent) => {
    expect(getErrorStatus(failure)).toBe(status);
    expect(isNotFoundError(failure)).toBe(notFound);
    expect(isPermanentError(failure)).toBe(permanent);
  });
});

describe('storedNowOf', () => {
  it.each([
    { name: 'a refusal with the item as stored now', error: { status: 409, data: { error: { code: 'CONFLICT' }, current: { id: 'n', version_number: 3 } } }, now: { id: 'n', version_number: 3 } },
    { name: 'another conflict', error: { status: 409, data: { error: { code: 'CONFLICT', message: 'Conflict: Name taken' } } }, now: null },
    { name: 'another status with a current member', error: { status: 400, data: { current: { id: 'n' } } }, now: null },
    { name: 'a transport failure', error: { status: 'FETCH_ERROR', error: 'TypeError' }, now: null },
    { name: 'a thrown error', error: new Error('boom'), now: null },
  ])('$name', ({ error, now }) => {
    expect(storedNowOf(error)).toEqual(now);
  });
});
