import { stripHtml } from '../../lib/text';
import type { SourceState } from './status';

// How a source is named and classed on the library's cards and its own page.

/** What the display helpers read of a source. */
export interface SourceDisplayFields {
  title?: string | null;
  file_name?: string | null;
  url?: string | null;
  source_type?: string | null;
  mime_type?: string | null;
  description?: string | null;
  content_preview?: string | null;
}

const blankToNull = (value: string | null | undefined) => (value && value.trim() ? value.trim() : null);

/** The library's kind: by MIME type (PDF, audio), else web for a URL source, else another kind. */
export type LibrarySourceKind = 'pdf' | 'audio' | 'web' | 'other';

export function librarySourceKind(source: SourceDisplayFields): LibrarySourceKind {
  const mime = (source.mime_type ?? '').toLowerCase();
  if (mime.includes('pdf')) return 'pdf';
  if (mime.includes('audio')) return 'audio';
  if (source.source_type === 'url' || source.source_type === 'web' || blankToNull(source.url)) return 'web';
  return 'other';
}

/** The source page's kind, which also knows video. */
export type SourceDetailKind = 'pdf' | 'audio' | 'video' | 'web' | 'file';

export function sourceDetailKind(source: SourceDisplayFields): SourceDetailKind {
  const mime = (source.mime_type ?? '').toLowerCase();
  if (mime.includes('pdf')) return 'pdf';
  if (mime.includes('audio')) return 'audio';
  if (mime.includes('video')) return 'video';
  if (source.source_type === 'url' || source.source_type === 'web' || blankToNull(source.url)) return 'web';
  return 'file';
}

/** Title, else file name, else URL, else the untitled text. */
export function sourceDisplayTitle(source: SourceDisplayFields, untitled: string): string {
  return blankToNull(source.title) ?? blankToNull(source.file_name) ?? blankToNull(source.url) ?? untitled;
}

/** The name a delete confirmation uses: title, else URL, else file name, else the untitled text. */
export function sourceDeleteName(source: SourceDisplayFields, untitled: string): string {
  return blankToNull(source.title) ?? blankToNull(source.url) ?? blankToNull(source.file_name) ?? untitled;
}

/** The first non-blank of description and extracted text, as plain text on one line; null when both are blank. */
export function sourcePreviewText(source: SourceDisplayFields): string | null {
  for (const value of [source.description, source.content_preview]) {
    const text = stripHtml(value ?? '').replace(/\s+/g, ' ').trim();
    if (text) return text;
  }
  return null;
}

/** The MIME type without its parameters, lower-cased; empty when there is none. */
function baseMimeType(source: SourceDisplayFields): string {
  return (source.mime_type ?? '').split(';')[0]?.trim().toLowerCase() ?? '';
}

// The uploaded files whose text the program reads: PDF and DOCX by their jobs, text and JSON
// at once, audio, video and images by theirs (as sources of their own types).
const READ_FILE_TYPES = new Set(['application/pdf', 'application/vnd.openxmlformats-officedocument.wordprocessingml.document', 'application/json']);
const READ_FILE_FAMILIES = ['text/', 'audio/', 'video/', 'image/'];

/**
 * Whether the source is an uploaded file of a kind the program has no reader for: it is
 * stored and its processing is complete, and no text came of it.
 */
export function isUnreadFileKind(source: SourceDisplayFields, state: SourceState): boolean {
  if (state !== 'ready' || source.source_type !== 'file' || blankToNull(source.url)) return false;
  const mime = baseMimeType(source);
  if (READ_FILE_TYPES.has(mime) || READ_FILE_FAMILIES.some((family) => mime.startsWith(family))) return false;
  return sourcePreviewText(source) === null;
}

/**
 * How the source page shows the stored text: as it is for markup (an uploaded HTML or XML
 * file keeps its markup as its text, which the markdown view would drop), else as markdown.
 */
export function sourceTextMode(source: SourceDisplayFields): 'markdown' | 'text' {
  const mime = baseMimeType(source);
  const markup = mime === 'text/html' || mime === 'text/xml' || mime === 'application/xml' || mime.endsWith('+xml');
  return markup ? 'text' : 'markdown';
}

/** Whole kilobytes (bytes divided by 1024, rounded), or null without a size. */
export function sizeInKilobytes(bytes: number | null | undefined): number | null {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return null;
  return Math.round(bytes / 1024);
}
