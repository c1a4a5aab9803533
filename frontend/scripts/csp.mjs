// Content security policy of the built frontend: the hashes of the inline
// boot script and style block, and the checks that the build obeys it.
import { createHash } from 'node:crypto';

const INLINE_SCRIPT = /<script(?![^>]*\bsrc=)[^>]*>([\s\S]*?)<\/script>/gi;
const INLINE_STYLE = /<style[^>]*>([\s\S]*?)<\/style>/gi;

export const sha256 = (text) => `'sha256-${createHash('sha256').update(text, 'utf8').digest('base64')}'`;

export function inlineBlocks(html) {
  return {
    scripts: [...html.matchAll(INLINE_SCRIPT)].map((m) => m[1]),
    styles: [...html.matchAll(INLINE_STYLE)].map((m) => m[1]),
  };
}

/**
 * The policy the page runs under in the desktop program, which the browser tests use too;
 * the desktop's own tests check that both build the same text.
 */
export function contentSecurityPolicy(html) {
  const { scripts } = inlineBlocks(html);
  return [
    "default-src 'self'",
    `script-src ${['\'self\'', ...scripts.map(sha256)].join(' ')}`,
    // Dialog and select primitives set a few styles at run time.
    `style-src 'self' 'unsafe-inline'`,
    "img-src 'self' data: blob: https:",
    "font-src 'self'",
    // The backend on loopback and the realtime voice service.
    "connect-src 'self' http://127.0.0.1:* https://api.openai.com",
    "media-src 'self' blob:",
    "worker-src 'self'",
    "object-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
    "frame-ancestors 'none'",
  ].join('; ');
}

const EVAL_PATTERNS = [/\beval\(/, /\bnew Function\(/, /\bFunction\(\s*["'`]/, /setTimeout\(\s*["'`]/, /setInterval\(\s*["'`]/];

/** Problems that would break the page under the policy; empty when the build is clean. */
export function checkBuild(html, scripts) {
  const problems = [];
  const { scripts: inline } = inlineBlocks(html);
  if (inline.length !== 1) problems.push(`index.html has ${inline.length} inline scripts; only the boot script may be inline`);
  if (/\son[a-z]+\s*=/i.test(html.replace(INLINE_SCRIPT, '').replace(INLINE_STYLE, ''))) {
    problems.push('index.html has an inline event handler attribute');
  }
  if (/<script[^>]*\bsrc=["']data:/i.test(html)) problems.push('index.html loads a data: script');
  for (const [file, text] of scripts) {
    for (const pattern of EVAL_PATTERNS) {
      if (pattern.test(text)) problems.push(`${file} evaluates text as code (${pattern})`);
    }
    if (/new (Shared)?Worker\(\s*["'`](data|blob):/.test(text)) problems.push(`${file} starts a worker from a data or blob URL`);
  }
  return problems;
}
