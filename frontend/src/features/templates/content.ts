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
