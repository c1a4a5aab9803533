import { describe, expect, it } from 'vitest';
import { isUnreadFileKind, librarySourceKind, sizeInKilobytes, sourceDeleteName, sourceDetailKind, sourceDisplayTitle, sourcePreviewText, sourceTextMode } from './display';

describe('source display', () => {
  // A file the program has no reader for is stored and ready with no text; a file it reads,
  // a source of another type, one still working or one with text is not such a file.
  it.each([
    [{ source_type: 'file', mime_type: 'application/octet-stream' }, 'ready', true],
    [{ source_type: 'file', mime_type: null }, 'ready', true],
    [{ source_type: 'file', mime_type: 'application/zip', description: '  ', content_preview: '<p> </p>' }, 'ready', true],
    [{ source_type: 'file', mime_type: 'application/octet-stream', content_preview: 'words' }, 'ready', false],
    [{ source_type: 'file', mime_type: 'application/octet-stream' }, 'processing', false],
    [{ source_type: 'file', mime_type: 'application/octet-stream' }, 'attention', false],
    [{ source_type: 'file', mime_type: 'application/PDF' }, 'ready', false],
    [{ source_type: 'file', mime_type: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document' }, 'ready', false],
    [{ source_type: 'file', mime_type: 'text/plain; charset=utf-8' }, 'ready', false],
    [{ source_type: 'file', mime_type: 'application/json' }, 'ready', false],
    [{ source_type: 'video', mime_type: 'video/mp4' }, 'ready', false],
    [{ source_type: 'file', mime_type: 'video/mp4' }, 'ready', false],
    [{ source_type: 'image', mime_type: 'image/png' }, 'ready', false],
    [{ source_type: 'web', url: 'https://example.org' }, 'ready', false],
  ] as const)('%j, %s: a kind of file with no reader is %s', (source, state, unread) => {
    expect(isUnreadFileKind(source, state)).toBe(unread);
  });

  it.each([
    [{ mime_type: 'text/html' }, 'text'],
    [{ mime_type: 'Text/HTML; charset=utf-8' }, 'text'],
    [{ mime_type: 'application/xhtml+xml' }, 'text'],
    [{ mime_type: 'application/xml' }, 'text'],
    [{ mime_type: 'text/markdown' }, 'markdown'],
    [{ mime_type: 'text/plain' }, 'markdown'],
    [{ mime_type: 'application/pdf' }, 'markdown'],
    [{ mime_type: null }, 'markdown'],
  ])('the stored text of %j shows as %s', (source, mode) => {
    expect(sourceTextMode(source)).toBe(mode);
  });

  it.each([
    [{ mime_type: 'application/pdf', url: 'https://x' }, 'pdf', 'pdf'],
    [{ mime_type: 'audio/mpeg' }, 'audio', 'audio'],
    [{ mime_type: 'video/mp4', url: 'https://youtube.example/v' }, 'web', 'video'],
    [{ mime_type: 'video/mp4' }, 'other', 'video'],
    [{ source_type: 'url' }, 'web', 'web'],
    [{ source_type: 'web' }, 'web', 'web'],
    [{ source_type: 'file', url: '  ' }, 'other', 'file'],
    [{ source_type: 'file', mime_type: 'text/plain' }, 'other', 'file'],
  ])('%j is %s in the library and %s on its page', (source, library, detail) => {
    expect(librarySourceKind(source)).toBe(library);
    expect(sourceDetailKind(source)).toBe(detail);
  });

  it.each([
    [{ title: ' T ', file_name: 'f', url: 'u' }, 'T', 'T'],
    [{ title: ' ', file_name: 'f.pdf', url: 'https://u' }, 'f.pdf', 'https://u'],
    [{ url: 'https://u' }, 'https://u', 'https://u'],
    [{}, 'Untitled', 'Untitled'],
  ])('%j is shown as %j and deleted as %j', (source, shown, deleted) => {
    expect(sourceDisplayTitle(source, 'Untitled')).toBe(shown);
    expect(sourceDeleteName(source, 'Untitled')).toBe(deleted);
  });

  it.each([
    [{ description: '<p>Short   text</p>', content_preview: 'long' }, 'Short text'],
    [{ description: '  ', content_preview: 'Body\n\n text' }, 'Body text'],
    [{ description: '<script>x()</script>', content_preview: null }, null],
    [{}, null],
  ])('preview of %j is %j', (source, expected) => {
    expect(sourcePreviewText(source)).toBe(expected);
  });

  it.each([
    [0, 0],
    [1536, 2],
    [1024 * 1024, 1024],
    [null, null],
    [Number.NaN, null],
  ])('%j bytes are %j KB', (bytes, kb) => {
    expect(sizeInKilobytes(bytes)).toBe(kb);
  });
});
