import { afterEach, describe, expect, it, vi } from 'vitest';
import { addQueryParam, documentPath, resolveDocKind } from './documents';
import { isApplePlatform, modifierKeyLabel, searchShortcutLabel } from './platform';
import { citationNumber, isExternalWebUrl, safeContentHref } from './safeLink';
import { escapeHtml, formatFileSize, languageName, stripHtml } from './text';
import { formatDateTime, formatDuration, formatDurationMs, formatRelativeTime, type Translate } from './time';

// A translator that echoes the key and its values, so that tests read the choice made.
const t: Translate = (key, values) => (values ? `${key}${JSON.stringify(values)}` : key);

const NOW = Date.UTC(2025, 5, 15, 12, 0, 0);
const MIN = 60_000;
const HOUR = 60 * MIN;
const DAY = 24 * HOUR;

describe('formatRelativeTime', () => {
  it.each([
    [0, 'time.just_now'],
    [59_000, 'time.just_now'],
    [MIN, 'time.minutes_ago{"count":1}'],
    [59 * MIN + 59_000, 'time.minutes_ago{"count":59}'],
    [HOUR, 'time.hours_ago{"count":1}'],
    [23 * HOUR + 59 * MIN, 'time.hours_ago{"count":23}'],
    [DAY, 'time.yesterday'],
    [2 * DAY, 'time.days_ago{"count":2}'],
    [6 * DAY + 23 * HOUR, 'time.days_ago{"count":6}'],
  ])('%i ms ago → %s', (ago, expected) => {
    expect(formatRelativeTime(new Date(NOW - ago), t, 'en', NOW)).toBe(expected);
  });

  it('shows the short date from seven days on, in the given locale', () => {
    const date = new Date(NOW - 7 * DAY);
    expect(formatRelativeTime(date, t, 'en', NOW)).toBe(
      new Intl.DateTimeFormat('en', { month: 'short', day: 'numeric' }).format(date),
    );
    expect(formatRelativeTime(date.toISOString(), t, 'ko', NOW)).toBe(
      new Intl.DateTimeFormat('ko', { month: 'short', day: 'numeric' }).format(date),
    );
  });

  it('formats date and time with the locale', () => {
    const date = new Date(NOW);
    expect(formatDateTime(date, 'fr')).toBe(
      new Intl.DateTimeFormat('fr', { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' }).format(date),
    );
  });
});

describe('durations', () => {
  it.each([
    [30_000, 'time.duration_less_than_min'],
    [MIN, 'time.duration_minutes{"count":1}'],
    [59 * MIN + 59_000, 'time.duration_minutes{"count":59}'],
    [90 * MIN, 'time.duration_hours_minutes{"hours":1,"minutes":30}'],
    [120 * MIN, 'time.duration_hours{"count":2}'],
    [-5 * MIN, 'time.duration_less_than_min'],
  ])('formatDuration of %i ms → %s', (ms, expected) => {
    expect(formatDuration(new Date(NOW), new Date(NOW + ms), t)).toBe(expected);
  });

  it.each([
    [0, 'time.duration_less_than_min'],
    [-1, 'time.duration_less_than_min'],
    [Number.NaN, 'time.duration_less_than_min'],
    ['90000', 'time.duration_less_than_min'],
    [29_000, 'time.duration_less_than_min'],
    [31_000, 'time.duration_minutes{"count":1}'],
    [89 * MIN + 31_000, 'time.duration_hours_minutes{"hours":1,"minutes":30}'],
    [120 * MIN + 10_000, 'time.duration_hours{"count":2}'],
  ])('formatDurationMs of %j → %s', (ms, expected) => {
    expect(formatDurationMs(ms, t)).toBe(expected);
  });
});

describe('text helpers', () => {
  it.each([
    [0, '0 B'],
    [512, '512 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [1048576, '1 MB'],
    [5.25 * 1024 * 1024 * 1024, '5.3 GB'],
    [3 * 1024 ** 4, '3072 GB'],
    [Number.NaN, '0 B'],
  ])('formatFileSize(%d) = %s', (bytes, expected) => {
    expect(formatFileSize(bytes)).toBe(expected);
  });

  it.each([
    ['', ''],
    [null, ''],
    ['<p>Hello <b>world</b></p>', 'Hello world'],
    ['<STYLE>p{}</STYLE><Script type="x">alert(1)</sCrIpT>Text', 'Text'],
    ['  a    b \n\n c  ', 'a b c'],
    ['<img src=x onerror="y">after', 'after'],
  ])('stripHtml(%j) = %j', (input, expected) => {
    expect(stripHtml(input)).toBe(expected);
  });

  it('escapeHtml escapes every special character', () => {
    expect(escapeHtml(`<>&"'`)).toBe('&lt;&gt;&amp;&quot;&#39;');
  });

  it.each([
    ['  KO ', 'en', 'Korean'],
    ['ja', 'fr', 'japonais'],
    ['', 'en', undefined],
    [null, 'en', undefined],
    ['zz', 'en', 'ZZ'],
    ['not a code!', 'en', 'NOT A CODE!'],
  ])('languageName(%j, %s) = %j', (code, locale, expected) => {
    expect(languageName(code, locale)).toBe(expected);
  });
});

describe('document links', () => {
  it.each([
    ['note', 'insight', null, 'insight'],
    [' NOTE ', 'standard', null, 'note'],
    ['insight', null, null, 'insight'],
    ['decision', null, 'd1', 'insight'],
    ['decision', null, null, 'decision'],
    ['Source', null, null, 'source'],
    [null, null, null, ''],
  ])('resolveDocKind(%j, %j, %j) = %s', (type, noteType, decisionId, expected) => {
    expect(resolveDocKind(type, noteType, decisionId)).toBe(expected);
  });

  it.each([
    ['note', 'n1', {}, '/notes/n1'],
    ['note', 'n1', { noteType: 'insight' }, '/insights/n1'],
    ['memory', 'm1', {}, '/insights/m1'],
    ['decision', 'd1', {}, '/insights/d1'],
    ['compiled_knowledge', 'c1', {}, '/insights/c1'],
    ['insight', 'i1', {}, '/insights/i1'],
    ['output', 'o1', {}, '/writer/o1'],
    ['think_session', 's1', {}, '/sessions/s1'],
    ['session', 's1', {}, '/sessions/s1'],
    ['web', 'w1', {}, '/sources/w1'],
    ['audio', 'a1', {}, '/sources/a1'],
    ['message', 'm 1', { sessionId: 's9' }, '/sessions/s9#msg-m%201'],
    ['message', 'm1', {}, undefined],
    ['pin', 'p1', {}, undefined],
    ['conflict', 'c1', {}, undefined],
    ['note', '   ', {}, undefined],
    ['note', 'n1', { highlight: 'a b&c' }, '/notes/n1?highlight=a%20b%26c'],
    ['message', 'm1', { sessionId: 's9', highlight: 'x' }, '/sessions/s9?highlight=x#msg-m1'],
  ])('documentPath(%s, %j, %j) = %j', (kind, id, options, expected) => {
    expect(documentPath(kind, id, options)).toBe(expected);
  });

  it('carries only the first 200 characters of a highlight', () => {
    const path = documentPath('note', 'n1', { highlight: 'x'.repeat(300) });
    expect(path).toBe(`/notes/n1?highlight=${'x'.repeat(200)}`);
  });

  it.each([
    ['/a', '/a?k=v'],
    ['/a?x=1', '/a?x=1&k=v'],
    ['/a#f', '/a?k=v#f'],
  ])('addQueryParam(%s)', (path, expected) => {
    expect(addQueryParam(path, 'k', 'v')).toBe(expected);
  });
});

describe('platform keys', () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ['MacIntel', '', true],
    ['', 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)', true],
    ['iPad', '', true],
    ['Linux x86_64', 'Mozilla/5.0 (X11; Linux x86_64)', false],
    ['Win32', 'Mozilla/5.0 (Windows NT 10.0)', false],
  ])('platform %j, agent %j → Apple %s', (platform, userAgent, apple) => {
    vi.stubGlobal('navigator', { platform, userAgent });
    expect(isApplePlatform()).toBe(apple);
    expect(modifierKeyLabel()).toBe(apple ? '⌘' : 'Ctrl');
    expect(searchShortcutLabel()).toBe(apple ? '⌘K' : 'Ctrl K');
  });
});

describe('links in user and model text', () => {
  it.each([
    ['https://example.org/a?b=c', 'https://example.org/a?b=c'],
    ['HTTP://EXAMPLE.ORG', 'HTTP://EXAMPLE.ORG'],
    ['mailto:me@example.org', 'mailto:me@example.org'],
    ['lumeth-cite:3', 'lumeth-cite:3'],
    ['lumeth-cite:abc', null],
    ['/notes/abc', '/notes/abc'],
    ['#section', '#section'],
    ['?q=1', '?q=1'],
    ['notes/abc', 'notes/abc'],
    ['  /library  ', '/library'],
    ['javascript:alert(1)', null],
    ['JaVaScRiPt:alert(1)', null],
    ['java\tscript:alert(1)', null],
    ['data:text/html;base64,PHNjcmlwdD4=', null],
    ['vbscript:x', null],
    ['file:///etc/passwd', null],
    ['tauri://localhost', null],
    ['//evil.example', null],
    ['/\\evil.example', null],
    ['\\\\evil.example', null],
    ['https://', null],
    ['', null],
    [null, null],
  ])('safeContentHref(%j) = %j', (href, expected) => {
    expect(safeContentHref(href)).toBe(expected);
  });

  it.each([
    ['https://a.example', true],
    ['http://a.example', true],
    ['mailto:x@y', false],
    ['/notes/1', false],
  ])('isExternalWebUrl(%s) = %s', (href, expected) => {
    expect(isExternalWebUrl(href)).toBe(expected);
  });

  it.each([
    ['lumeth-cite:12', 12],
    ['lumeth-cite:12345', null],
    ['https://x', null],
  ])('citationNumber(%s) = %j', (href, expected) => {
    expect(citationNumber(href)).toBe(expected);
  });
});
