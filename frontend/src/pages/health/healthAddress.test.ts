import { describe, expect, it } from 'vitest';
import { pressIssueCard, pressSourceCard, readHealthAddress, shortUrl, writeHealthAddress } from './healthAddress';

describe('health address state', () => {
  it.each([
    { search: '', issueType: null, queue: false, severity: null, status: null, page: 1, returnTo: '/library' },
    { search: 'issue_type=source_processing', issueType: null, queue: true, severity: null, status: null, page: 1, returnTo: '/library' },
    { search: 'issue_type=memory_drift&severity=high&status=open&page=3', issueType: 'memory_drift', queue: false, severity: 'high', status: 'open', page: 3, returnTo: '/library' },
    { search: 'issue_type=everything&severity=urgent&status=all', issueType: null, queue: false, severity: null, status: null, page: 1, returnTo: '/library' },
    { search: 'page=0', issueType: null, queue: false, severity: null, status: null, page: 1, returnTo: '/library' },
    { search: 'page=-2', issueType: null, queue: false, severity: null, status: null, page: 1, returnTo: '/library' },
    { search: 'page=two', issueType: null, queue: false, severity: null, status: null, page: 1, returnTo: '/library' },
    { search: 'returnTo=%2Fsources%2Fs1', issueType: null, queue: false, severity: null, status: null, page: 1, returnTo: '/sources/s1' },
    { search: 'returnTo=%2F%2Fevil.example', issueType: null, queue: false, severity: null, status: null, page: 1, returnTo: '/library' },
    { search: 'returnTo=https%3A%2F%2Fevil.example', issueType: null, queue: false, severity: null, status: null, page: 1, returnTo: '/library' },
  ])('reads "$search"', ({ search, ...expected }) => {
    expect(readHealthAddress(search)).toEqual(expected);
  });

  it.each([
    { from: 'severity=high&page=4', updates: { severity: 'all', page: 1 }, to: '' },
    { from: 'returnTo=%2Flibrary', updates: { status: 'open', page: 2 }, to: 'returnTo=%2Flibrary&status=open&page=2' },
    { from: 'status=open', updates: { status: '' }, to: '' },
    { from: 'issue_type=stale_artifact&page=2', updates: { issue_type: null, page: null }, to: '' },
  ])('writes $updates over "$from"', ({ from, updates, to }) => {
    expect(writeHealthAddress(from, updates)).toBe(to);
  });

  it.each([
    { name: 'an issue card filters by its type and open issues', search: 'page=3&status=dismissed', press: 'drift', to: 'status=open&issue_type=memory_drift' },
    { name: 'the pressed issue card clears the type and keeps the status', search: 'issue_type=memory_drift&status=open&page=2', press: 'drift', to: 'status=open' },
    { name: 'an issue card leaves the queue', search: 'issue_type=source_processing', press: 'drift', to: 'issue_type=memory_drift&status=open' },
    { name: 'the source card enters the queue and clears the status', search: 'status=open&severity=low&page=2', press: 'sources', to: 'severity=low&issue_type=source_processing' },
    { name: 'the pressed source card leaves the queue', search: 'issue_type=source_processing', press: 'sources', to: '' },
  ])('$name', ({ search, press, to }) => {
    const address = readHealthAddress(search);
    const updates = press === 'sources' ? pressSourceCard(address) : pressIssueCard(address, 'memory_drift');
    expect(writeHealthAddress(search, updates)).toBe(to);
  });

  it.each([
    ['https://example.org/short', 'https://example.org/short'],
    [`https://example.org/${'a'.repeat(60)}`, `https://example.org/${'a'.repeat(40)}…`],
    [`https://example.org/${'a'.repeat(40)}`, `https://example.org/${'a'.repeat(40)}`],
  ])('shortens %s', (url, shown) => {
    expect(shortUrl(url)).toBe(shown);
  });
});
