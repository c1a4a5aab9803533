// The markdown-to-HTML conversion and its parser are a chunk of their own: the
// note pages need them only for a body stored as markdown, the markdown mode and
// a draft written in markdown, and load them then.

import { lazyModule } from './lazyModule';

const markdown = lazyModule(() => import('./markdown'));

/** Loads the conversion once; later calls answer the same module. */
export const loadMarkdown = markdown.load;

/** The conversion when it has loaded, else null. */
export const loadedMarkdown = markdown.loaded;
