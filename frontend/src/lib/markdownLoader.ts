// The markdown-to-HTML conversion and its parser are a chunk of their own: the
// note pages need them only for a body stored as markdown, the markdown mode and
// a draft written in markdown, and load them then.

type MarkdownModule = typeof import('./markdown');

let loaded: MarkdownModule | null = null;
let pending: Promise<MarkdownModule> | null = null;

/** Loads the conversion once; later calls answer the same module. */
export function loadMarkdown(): Promise<MarkdownModule> {
  pending ??= import('./markdown').then((module) => (loaded = module));
  return pending;
}

/** The conversion when it has loaded, else null. */
export function loadedMarkdown(): MarkdownModule | null {
  return loaded;
}
