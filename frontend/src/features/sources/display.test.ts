import { describe, expect, it } from 'vitest';
import { librarySourceKind, sizeInKilobytes, sourceDeleteName, sourceDetailKind, sourceDisplayTitle, sourcePreviewText } from './display';

describe('source display', () => {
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
