import { describe, expect, it } from 'vitest';
import { detectUrl, holdsUnsaved, malformedPart, nextCapture, quickNoteTitle, settleCapture, urlRefusal, withoutSent, type StoredCapture } from './capture';
import { isNavItemActive } from './navItems';
import { DEFAULT_SCOPE, parseStoredScope, reconcileScope, scopeFromSelection, scopeQueryParams, type Scope } from './project/scope';
import { isEditable, matchShortcut, type KeyLike, type ShortcutContext } from './shortcuts';
import { addToast, toastText, toastType, type ToastRecord } from './toasts';

const project = (scopeMode: Scope['scopeMode'], projectId: string | null = null, projectIds: string[] = []): Scope => ({
  scopeMode,
  projectId,
  projectIds,
});

describe('stored scope', () => {
  it.each([
    [null, DEFAULT_SCOPE],
    ['text', DEFAULT_SCOPE],
    [{ scopeMode: 'weird' }, DEFAULT_SCOPE],
    [{ scopeMode: 'global' }, project('global')],
    [{ scopeMode: 'project', projectId: 'p1' }, project('project', 'p1')],
    [{ scopeMode: 'project', projectId: 5 }, DEFAULT_SCOPE],
    [{ scopeMode: 'project' }, DEFAULT_SCOPE],
    [{ scopeMode: 'projects', projectIds: ['a', 3, 'b'] }, project('projects', null, ['a', 'b'])],
    [{ scopeMode: 'projects', projectIds: [] }, DEFAULT_SCOPE],
  ])('%j → %j', (raw, expected) => {
    expect(parseStoredScope(raw)).toEqual(expected);
  });
});

describe('scope checked against the projects', () => {
  const projects = [
    { project_id: 'a' },
    { project_id: 'b' },
    { project_id: 'c', archived_at: '2025-01-01T00:00:00Z' },
    { project_id: 'd', deleted_at: '2025-01-01T00:00:00Z' },
  ];
  it.each([
    ['archived project resets', project('project', 'c'), DEFAULT_SCOPE],
    ['missing project resets', project('project', 'zz'), DEFAULT_SCOPE],
    ['active project stays', project('project', 'a'), project('project', 'a')],
    ['three ids, two gone → one project', project('projects', null, ['a', 'c', 'd']), project('project', 'a')],
    ['all gone → default', project('projects', null, ['c', 'd', 'x']), DEFAULT_SCOPE],
    ['one gone of three → two', project('projects', null, ['a', 'b', 'd']), project('projects', null, ['a', 'b'])],
    ['global stays', project('global'), project('global')],
  ])('%s', (_name, scope, expected) => {
    expect(reconcileScope(scope, projects)).toEqual(expected);
  });

  it('answers the same object when nothing changes', () => {
    const scope = project('projects', null, ['a', 'b']);
    expect(reconcileScope(scope, projects)).toBe(scope);
  });

  it.each([
    [[], DEFAULT_SCOPE],
    [['a'], project('project', 'a')],
    [['a', 'b'], project('projects', null, ['a', 'b'])],
  ])('selection %j → %j', (ids, expected) => {
    expect(scopeFromSelection(ids)).toEqual(expected);
  });

  it.each([
    [DEFAULT_SCOPE, { scope_mode: 'all' }],
    [project('global'), { scope_mode: 'global' }],
    [project('project', 'p1'), { scope_mode: 'project', project_id: 'p1' }],
    [project('projects', null, ['a', 'b']), { scope_mode: 'projects', project_ids: 'a,b' }],
  ])('query members of %j', (scope, expected) => {
    expect(scopeQueryParams(scope)).toEqual(expected);
  });
});

describe('toasts', () => {
  const toast = (id: string, message = `m${id}`, type: ToastRecord['type'] = 'info', requestId?: string): ToastRecord => ({
    id,
    message,
    type,
    ...(requestId ? { requestId } : {}),
  });

  it('keeps the last five of six', () => {
    let list: ToastRecord[] = [];
    for (const id of ['1', '2', '3', '4', '5', '6']) list = addToast(list, toast(id));
    expect(list.map((t) => t.id)).toEqual(['2', '3', '4', '5', '6']);
  });

  it.each([
    ['same type, text and request id', toast('2', 'x', 'error', 'r1'), 1],
    ['other request id', toast('2', 'x', 'error', 'r2'), 2],
    ['other type', toast('2', 'x', 'info', 'r1'), 2],
    ['empty text', toast('2', '', 'error'), 1],
  ])('%s', (_name, next, length) => {
    expect(addToast([toast('1', 'x', 'error', 'r1')], next)).toHaveLength(length);
  });

  it.each([
    ['success', 'success'],
    ['info', 'info'],
    ['error', 'error'],
    ['warning', 'error'],
    [undefined, 'error'],
  ])('type %j counts as %s', (type, expected) => {
    expect(toastType(type)).toBe(expected);
  });

  const translator = Object.assign((key: string, values?: Record<string, string | number>) => `T(${key}${values ? JSON.stringify(values) : ''})`, {
    has: (key: string) => key !== 'missing',
  });

  it.each([
    [{ messageKey: 'error_server', messageValues: { status: 503 } }, 'T(error_server{"status":503})'],
    [{ messageKey: 'missing', message: 'fallback' }, 'fallback'],
    [{ messageKey: 'missing' }, 'T(error_request_failed)'],
    [{ message: 'ready text' }, 'ready text'],
    [{}, ''],
  ])('text of %j', (detail, expected) => {
    expect(toastText(detail, translator)).toBe(expected);
  });
});

describe('capture', () => {
  it.each([
    ['https://example.org/a', 'https://example.org/a', true],
    ['  HTTP://Example.org/x?y=1  ', 'HTTP://Example.org/x?y=1', true],
    ['read https://example.org/a', 'https://example.org/a', false],
    ['https://a.example https://b.example', 'https://a.example', false],
    ['just a thought', null, false],
    ['ftp://example.org', null, false],
  ])('%j → url %j, is a URL %s', (text, url, isUrl) => {
    expect(detectUrl(text)).toEqual({ url, isUrl });
  });

  it.each([
    ['First line\nsecond', 'First line'],
    ['\n\n   Indented title  \nbody', 'Indented title'],
    ['', 'Quick note'],
    ['   \n  ', 'Quick note'],
    ['x'.repeat(80), 'x'.repeat(80)],
    ['x'.repeat(100), `${'x'.repeat(77)}...`],
    [`${'a'.repeat(76)} bcdefgh`, `${'a'.repeat(76)}...`],
    ['read https://example.org/a', 'read https://example.org/a'],
  ])('title of %j', (text, expected) => {
    expect(quickNoteTitle(text, 'Quick note')).toBe(expected);
  });

  const answered = (status: number, message: string) => ({ status, data: { error: { code: 'BAD_REQUEST', message } } });
  const PUBLIC = 'https://example.org/a';
  it.each([
    [answered(400, 'Bad request: Private/local IP addresses not allowed'), 'http://127.0.0.1:8080/', { key: 'url_refused_private', retry: false }],
    [answered(400, 'Bad request: Local/internal hosts not allowed'), 'http://localhost/', { key: 'url_refused_private', retry: false }],
    [answered(400, 'Bad request: Cloud metadata endpoints not allowed'), 'http://169.254.169.254/', { key: 'url_refused_private', retry: false }],
    [answered(400, 'Bad request: URL resolves to private/internal IP address'), PUBLIC, { key: 'url_refused_private', retry: false }],
    [answered(400, 'Bad request: Failed to resolve hostname'), PUBLIC, { key: 'url_refused_unresolved', retry: true }],
    [answered(400, 'Bad request: Hostname does not resolve to any address'), PUBLIC, { key: 'url_refused_unresolved', retry: true }],
    [answered(400, 'Bad request: Only HTTP/HTTPS URLs allowed'), PUBLIC, { key: 'url_refused_invalid', retry: false }],
    [answered(400, 'Bad request: URL hostname validation timed out'), PUBLIC, { key: 'url_check_failed', retry: true }],
    [answered(400, 'Bad request: URL hostname validation failed: worker stopped'), PUBLIC, { key: 'url_check_failed', retry: true }],
    // an address that starts with http:// or https:// and cannot be read says which part is wrong
    [answered(400, 'Bad request: Invalid URL format'), 'http://example.org:99999/', { key: 'url_bad_port', retry: false }],
    [answered(400, 'Bad request: Invalid URL format'), 'http://[::1/', { key: 'url_bad_ipv6', retry: false }],
    [answered(400, 'Bad request: Invalid URL format'), 'https://exa%zzmple.org/', { key: 'url_bad_escape', retry: false }],
    [answered(400, 'Bad request: Invalid URL format'), 'https://exa<mple.org/', { key: 'url_bad_host', retry: false }],
    [answered(400, 'Bad request: Invalid URL format'), PUBLIC, { key: 'url_malformed', retry: false }],
    [answered(400, 'Bad request: URL has no host'), 'http://:80/', { key: 'url_bad_host', retry: false }],
    [answered(400, 'Bad request: Cannot assign document to archived project: p1'), PUBLIC, null],
    [answered(404, 'Resource not found: Project not found: p1'), PUBLIC, null],
    [answered(500, 'An internal error occurred'), PUBLIC, null],
    [{ status: 'FETCH_ERROR', error: 'TypeError: Failed to fetch' }, PUBLIC, null],
  ])('a refused address: %j for %s → %j', (error, url, refusal) => {
    expect(urlRefusal(error, url)).toEqual(refusal);
  });

  // the part of an http or https address written wrong, read as the browser (and the service) reads addresses
  it.each([
    ['https://example.org/a', null],
    ['http://example.org:8080/', null],
    ['http://example.org:/', null],
    ['https://example.org/%zz', null],
    ['http://[2001:db8::1]:443/x', null],
    ['http://example.org:65536/', 'url_bad_port'],
    ['http://example.org:99999/path?q=1', 'url_bad_port'],
    ['http://example.org:80a/', 'url_bad_port'],
    ['http://user:pa:ss@example.org:70000/', 'url_bad_port'],
    ['http://[2001:db8::1]:123456/', 'url_bad_port'],
    ['http://[::1/', 'url_bad_ipv6'],
    ['http://[::1', 'url_bad_ipv6'],
    ['http://[2001:db8:::1]/', 'url_bad_ipv6'],
    ['http://[12345::]/', 'url_bad_ipv6'],
    ['http://[::1]x/', 'url_bad_host'],
    ['https://exa%zzmple.org/', 'url_bad_escape'],
    ['https://example.org%/', 'url_bad_escape'],
    ['http://%zz/', 'url_bad_escape'],
    ['http://', 'url_bad_host'],
    ['http://:8080/', 'url_bad_host'],
    ['http://256.256.256.256/', 'url_bad_host'],
    ['HTTP://exa mple.org', 'url_bad_host'],
    ['just words', null],
  ])('%j is written wrong in %j', (address, part) => {
    expect(malformedPart(address)).toBe(part);
  });

  // [field text, caret, sent] → [text left, caret], or null when the sent words are not in the field as sent
  it.each([
    ['nothing typed since', 'Compost thought 1 ', 18, 'Compost thought 1 ', '', 0],
    ['typed after', 'Compost thought 1 and then watering', 35, 'Compost thought 1 ', 'and then watering', 17],
    ['typed before, the caret there', 'Morning watering', 8, 'watering', 'Morning ', 8],
    ['the caret left inside the sent words', 'Compost thought 1 more', 3, 'Compost thought 1 ', 'more', 0],
    ['Japanese typed after', '堆肥のメモ 空気と水', 10, '堆肥のメモ ', '空気と水', 4],
    ['the sent words changed since', 'Compost thoughts 1 more', 23, 'Compost thought 1 ', null, 0],
    ['all taken back', '', 0, 'Compost', null, 0],
  ])('a stored capture leaves the field: %s', (_name, text, caret, sent, left, leftCaret) => {
    expect(withoutSent({ text, start: caret, end: caret }, sent)).toEqual(left === null ? null : { text: left, start: leftCaret, end: leftCaret });
  });

  const SENT = 'Compost thought 1 morning water';
  const note = (version: number, body = SENT, noteId = 'n1'): StoredCapture => ({ kind: 'note', noteId, version, body, title: body });
  const at = (text: string, caret = text.length) => ({ text, start: caret, end: caret });
  // [case, field when stored, sent, made] → [field after, what it builds on]
  it.each([
    ['nothing typed since: the words leave', at(SENT), SENT, note(1), at(''), null],
    ['typed on after them: the rest is a capture of its own', at(`${SENT}, every week.`), SENT, note(1), at(', every week.'), null],
    ['a word put inside them: every word stays, over the note', at('Compost rich thought 1 morning water', 13), SENT, note(1), at('Compost rich thought 1 morning water', 13), note(1)],
    ['words taken out of them: the rest stays, over the note', at('Compost thought 1 '), SENT, note(1), at('Compost thought 1 '), note(1)],
    ['all of them replaced: the new words stay, over the note', at('Roses'), SENT, note(1), at('Roses'), note(1)],
    ['all of them taken out', at(''), SENT, note(1), at(''), note(1)],
    ['Japanese, a word put inside', at('堆肥の大事なメモ'), '堆肥のメモ', note(1, '堆肥のメモ'), at('堆肥の大事なメモ'), note(1, '堆肥のメモ')],
    // the next version of a note the field built on
    ['a next version stored, nothing typed since', at('Compost rich thought 1'), 'Compost rich thought 1', note(2, 'Compost rich thought 1'), at(''), null],
    ['a next version changed again while it was sent', at('Compost very rich thought 1'), 'Compost rich thought 1', note(2, 'Compost rich thought 1'), at('Compost very rich thought 1'), note(2, 'Compost rich thought 1')],
    ['an address changed while it was sent', at('https://example.org/ab'), 'https://example.org/a ', { kind: 'url', url: 'https://example.org/a' }, at('https://example.org/ab'), { kind: 'url', url: 'https://example.org/a' }],
  ] as const)('a stored text capture settles the field: %s', (_name, now, sent, made, field, builds) => {
    expect(settleCapture(now, sent, made)).toEqual({ field, builds });
  });

  // [case, field text, what it builds on] → what a press sends
  it.each([
    ['no words', '  ', null, { kind: 'nothing' }],
    ['a thought', '  A thought\nmore  ', null, { kind: 'note', title: 'A thought', body: 'A thought\nmore' }],
    ['a lone web address', ' https://example.org/a ', null, { kind: 'url', url: 'https://example.org/a' }],
    ['an address in capitals, sent as the service reads it', 'HTTPS://Example.org/A', null, { kind: 'url', url: 'https://Example.org/A' }],
    ['words mended over a stored note: its next version', 'Compost rich thought 1 morning water, every week.', note(1), {
      kind: 'version', noteId: 'n1', base: 1, title: 'Compost rich thought 1 morning water, every week.', body: 'Compost rich thought 1 morning water, every week.',
    }],
    ['over the note, built on its last version', 'Compost thought 1', note(3), { kind: 'version', noteId: 'n1', base: 3, title: 'Compost thought 1', body: 'Compost thought 1' }],
    ['over the note, an address: still its next version', 'https://example.org/a', note(1), { kind: 'version', noteId: 'n1', base: 1, title: 'https://example.org/a', body: 'https://example.org/a' }],
    ['over the note, the words it holds: nothing', ` ${SENT}  `, note(1), { kind: 'nothing' }],
    ['over the note, no words: nothing', '', note(1), { kind: 'nothing' }],
    ['over a stored address, that address: nothing', 'https://example.org/a', { kind: 'url', url: 'https://example.org/a' }, { kind: 'nothing' }],
    ['over a stored address, another one', 'https://example.org/ab', { kind: 'url', url: 'https://example.org/a' }, { kind: 'url', url: 'https://example.org/ab' }],
    ['over a note changed elsewhere: a note of its own', SENT, { kind: 'changed', title: SENT }, { kind: 'note', title: SENT, body: SENT }],
  ] as const)('a press sends: %s', (_name, text, builds, send) => {
    expect(nextCapture(text, builds, 'Quick note')).toEqual(send);
    expect(holdsUnsaved(text, builds)).toBe(send.kind !== 'nothing');
  });
});

describe('global shortcuts', () => {
  const key = (k: string, mods: Partial<KeyLike> = {}): KeyLike => ({ key: k, ctrlKey: false, metaKey: false, shiftKey: false, ...mods });
  const ctx = (overrides: Partial<ShortcutContext> = {}): ShortcutContext => ({
    targetEditable: false,
    focusEditable: false,
    pathname: '/sessions',
    ...overrides,
  });

  it.each([
    ['?', key('?', { shiftKey: true }), ctx(), 'open-shortcuts'],
    ['? while typing', key('?', { shiftKey: true }), ctx({ targetEditable: true, focusEditable: true }), null],
    ['/', key('/'), ctx(), 'focus-search'],
    ['/ with focus in a field', key('/'), ctx({ focusEditable: true }), null],
    ['Ctrl+K', key('k', { ctrlKey: true }), ctx(), 'focus-search'],
    ['⌘K', key('k', { metaKey: true }), ctx(), 'focus-search'],
    ['Ctrl+/', key('/', { ctrlKey: true }), ctx(), 'focus-search'],
    ['Ctrl+K in a field', key('k', { ctrlKey: true }), ctx({ targetEditable: true }), null],
    ['Ctrl+N', key('n', { ctrlKey: true }), ctx(), 'new-session'],
    ['Ctrl+N in a field', key('n', { ctrlKey: true }), ctx({ targetEditable: true }), null],
    ['Ctrl+Shift+C', key('C', { ctrlKey: true, shiftKey: true }), ctx(), 'open-capture'],
    ['Ctrl+C copies', key('c', { ctrlKey: true }), ctx(), null],
    ['Ctrl+S on a note', key('s', { ctrlKey: true }), ctx({ pathname: '/notes/abc', targetEditable: true }), 'force-save'],
    ['Ctrl+S on a new note', key('s', { metaKey: true }), ctx({ pathname: '/notes/new' }), 'force-save'],
    ['Ctrl+S elsewhere', key('s', { ctrlKey: true }), ctx({ pathname: '/library' }), null],
    ['composing', key('k', { ctrlKey: true, isComposing: true }), ctx(), null],
    ['a key the input method took (keyCode 229)', key('s', { ctrlKey: true, keyCode: 229 }), ctx({ pathname: '/notes/abc' }), null],
    ['plain letter', key('a'), ctx(), null],
  ])('%s', (_name, event, context, expected) => {
    expect(matchShortcut(event, context)).toBe(expected);
  });

  it('knows editable elements', () => {
    document.body.innerHTML = '<input id="i"><div contenteditable="true"><span id="s">x</span></div><button id="b"></button>';
    expect(isEditable(document.getElementById('i'))).toBe(true);
    expect(isEditable(document.getElementById('s'))).toBe(true);
    expect(isEditable(document.getElementById('b'))).toBe(false);
    expect(isEditable(null)).toBe(false);
  });
});

describe('navigation', () => {
  it.each([
    ['/library', '/library', true],
    ['/library', '/notes/n1', true],
    ['/library', '/sources/s1', true],
    ['/library', '/insights/i1', true],
    ['/library', '/knowledge', true],
    ['/library', '/librarything', false],
    ['/sessions', '/sessions/abc', true],
    ['/sessions', '/library', false],
    ['/writer', '/writer/new', true],
    ['/projects', '/projects', true],
  ])('%s active on %s: %s', (to, pathname, expected) => {
    expect(isNavItemActive(to, pathname)).toBe(expected);
  });
});
