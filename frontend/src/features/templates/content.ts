import { escapeHtml } from '../../lib/text';
import type { TemplateSection } from './api';

// What a template turns into when it is used, and how a template looks in the gallery.

/** The decision-record template makes a draft insight instead of a note. */
export const DECISION_TEMPLATE_ID = 'decision-record';

export type TemplateAppearance = 'sun' | 'scales' | 'file';

export function templateAppearance(templateId: string): TemplateAppearance {
  if (templateId === 'daily-brief') return 'sun';
  if (templateId === DECISION_TEMPLATE_ID) return 'scales';
  return 'file';
}

/**
 * The body of a note made from a template: for each section in order, a
 * level-2 heading with its title and a paragraph with its prompt (empty when
 * it has none). Both texts are escaped, so markup in them shows as typed.
 */
export function templateNoteBody(sections: readonly Pick<TemplateSection, 'title' | 'prompt'>[]): string {
  return sections
    .map((section) => `<h2>${escapeHtml(section.title ?? '')}</h2><p>${escapeHtml(section.prompt ?? '')}</p>`)
    .join('');
}

/** Markdown punctuation that would change how a typed text shows. */
const MARKDOWN_INLINE = /[\\`*_[\]<>|~]/g;
const MARKDOWN_LINE_START = /^(\s*)([#>+=-]|\d+[.)])/gm;

function escapeMarkdown(text: string): string {
  return text.replace(MARKDOWN_INLINE, '\\$&').replace(MARKDOWN_LINE_START, (_all, space: string, mark: string) =>
    /^\d/.test(mark) ? `${space}${mark.slice(0, -1)}\\${mark.slice(-1)}` : `${space}\\${mark}`,
  );
}

/**
 * The markdown body of an insight made from a template (the decision record):
 * the same sections as a note made from a template, each a level-2 heading
 * with its title and, when it has one, a paragraph with its prompt. Markdown in
 * the texts is escaped, so that it shows as typed.
 */
export function templateInsightBody(sections: readonly Pick<TemplateSection, 'title' | 'prompt'>[]): string {
  return sections
    .map((section) => {
      const heading = `## ${escapeMarkdown((section.title ?? '').replace(/\s+/g, ' ').trim())}`;
      const prompt = (section.prompt ?? '').trim();
      return prompt ? `${heading}\n\n${escapeMarkdown(prompt)}` : heading;
    })
    .join('\n\n');
}
