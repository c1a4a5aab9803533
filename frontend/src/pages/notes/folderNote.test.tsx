import { screen } from '@testing-library/react';
import { http, HttpResponse } from 'msw';
import { describe, expect, it } from 'vitest';
import en from '../../i18n/messages/en.json';
import ja from '../../i18n/messages/ja.json';
import { fakeToken, noteRecord, user } from '../../test/fixtures';
import { renderApp } from '../../test/render';
import { API, server } from '../../test/server';
import { localFilePath } from './FolderNoteNotice';

// A note read from a connected folder says so on its page, with its file's path and what
// editing it here means, as the page opens; a note typed here says nothing of the kind.

function setup(localFile: { vault_path: string; relative_path: string } | null | undefined, preferred_language = 'en') {
  localStorage.setItem('lumeth-token', fakeToken('user-1'));
  const note = { ...noteRecord('a', 'Apple varieties'), ...(localFile === undefined ? {} : { local_file: localFile }) };
  server.use(
    http.get(`${API}/auth/me`, () => HttpResponse.json(user({ preferred_language }))),
    http.get(`${API}/projects`, () => HttpResponse.json({ items: [] })),
    http.get(`${API}/annotations`, () => HttpResponse.json({ items: [] })),
    http.get(`${API}/notes/a`, () => HttpResponse.json(note)),
  );
}

describe('a note read from a connected folder', () => {
  it.each([
    { locale: 'en', messages: en, folder: '/home/me/orchard', file: 'Apple varieties.md', path: '/home/me/orchard/Apple varieties.md' },
    { locale: 'ja', messages: ja, folder: '/home/me/果樹園/', file: 'メモ/りんごの品種.md', path: '/home/me/果樹園/メモ/りんごの品種.md' },
    { locale: 'en', messages: en, folder: '/', file: 'Apple varieties.md', path: '/Apple varieties.md' },
  ])('in $locale shows the file $path and what editing here means as the page opens', async ({ locale, messages, folder, file, path }) => {
    setup({ vault_path: folder, relative_path: file }, locale);
    renderApp('/notes/a');
    const notice = await screen.findByTestId('folder-note-notice');
    expect(notice).toHaveTextContent(messages.notes.folder_note_title);
    expect(notice).toHaveTextContent(messages.notes.folder_note_text);
    expect(notice.querySelector('code')?.textContent).toBe(path);
    expect(localFilePath({ vault_path: folder, relative_path: file })).toBe(path);
  });

  it.each([
    ['null', null],
    ['left out', undefined],
  ])('a note whose file is %s (typed here) shows no such notice', async (_label, localFile) => {
    setup(localFile);
    renderApp('/notes/a');
    expect(await screen.findByRole('heading', { level: 1, name: 'Apple varieties' })).toBeInTheDocument();
    expect(screen.queryByTestId('folder-note-notice')).not.toBeInTheDocument();
  });
});
