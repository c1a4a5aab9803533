import { parse, TYPE, type MessageFormatElement } from '@formatjs/icu-messageformat-parser';
import { IntlMessageFormat } from 'intl-messageformat';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import type { Messages } from './catalogues';
import { LOCALE_INFO, NOT_FOUND_TITLES, SUPPORTED_LOCALES, type Locale } from './locales';
import en from './messages/en.json';
import es from './messages/es.json';
import fr from './messages/fr.json';
import ja from './messages/ja.json';
import ko from './messages/ko.json';
import pt from './messages/pt.json';
import zh from './messages/zh.json';
import graphEn from './messages/graph/en.json';
import graphEs from './messages/graph/es.json';
import graphFr from './messages/graph/fr.json';
import graphJa from './messages/graph/ja.json';
import graphKo from './messages/graph/ko.json';
import graphPt from './messages/graph/pt.json';
import graphZh from './messages/graph/zh.json';

import writerEn from './messages/writer/en.json';
import writerEs from './messages/writer/es.json';
import writerFr from './messages/writer/fr.json';
import writerJa from './messages/writer/ja.json';
import writerKo from './messages/writer/ko.json';
import writerPt from './messages/writer/pt.json';
import writerZh from './messages/writer/zh.json';
import { mergeMessages } from './PageMessages';
import { mergeParts } from './sessionCatalogues';

// Every part of the session pages' catalogues (messages/sessions/<part>/<locale>.json).
const SESSION_PARTS = import.meta.glob<Messages>('./messages/sessions/*/*.json', { eager: true, import: 'default' });
// The catalogues of the settings and onboarding pages (messages/<group>/<locale>.json).
const GROUPS = import.meta.glob<Messages>('./messages/{settings,onboarding}/*.json', { eager: true, import: 'default' });
const groupMessages = (locale: Locale): Messages =>
  mergeParts(Object.entries(GROUPS).filter(([path]) => path.endsWith(`/${locale}.json`)).map(([, messages]) => messages));
const sessionMessages = (locale: Locale): Messages =>
  mergeParts(Object.entries(SESSION_PARTS).filter(([path]) => path.endsWith(`/${locale}.json`)).map(([, messages]) => messages));

// The catalogues with the namespaces that load with their pages (lazyNamespace.tsx,
// PageMessages.tsx).
const CATALOGUES: Record<Locale, Messages> = {
  en: { ...mergeMessages(mergeMessages(mergeMessages(en, writerEn), sessionMessages('en')), groupMessages('en')), graph: graphEn },
  ko: { ...mergeMessages(mergeMessages(mergeMessages(ko, writerKo), sessionMessages('ko')), groupMessages('ko')), graph: graphKo },
  ja: { ...mergeMessages(mergeMessages(mergeMessages(ja, writerJa), sessionMessages('ja')), groupMessages('ja')), graph: graphJa },
  zh: { ...mergeMessages(mergeMessages(mergeMessages(zh, writerZh), sessionMessages('zh')), groupMessages('zh')), graph: graphZh },
  fr: { ...mergeMessages(mergeMessages(mergeMessages(fr, writerFr), sessionMessages('fr')), groupMessages('fr')), graph: graphFr },
  es: { ...mergeMessages(mergeMessages(mergeMessages(es, writerEs), sessionMessages('es')), groupMessages('es')), graph: graphEs },
  pt: { ...mergeMessages(mergeMessages(mergeMessages(pt, writerPt), sessionMessages('pt')), groupMessages('pt')), graph: graphPt },
};

function flatten(tree: Messages, prefix = ''): Map<string, string> {
  const out = new Map<string, string>();
  for (const [key, value] of Object.entries(tree)) {
    const path = prefix ? `${prefix}.${key}` : key;
    if (typeof value === 'string') out.set(path, value);
    else for (const [k, v] of flatten(value, path)) out.set(k, v);
  }
  return out;
}

/** Names of the arguments a message uses, with their kinds. */
function argumentsOf(elements: MessageFormatElement[], into = new Set<string>()): Set<string> {
  for (const element of elements) {
    if (element.type === TYPE.argument || element.type === TYPE.number || element.type === TYPE.date || element.type === TYPE.time) {
      into.add(element.value);
    } else if (element.type === TYPE.plural || element.type === TYPE.select) {
      into.add(`${element.value}:${element.type === TYPE.plural ? 'plural' : 'select'}`);
      for (const option of Object.values(element.options)) argumentsOf(option.value, into);
    } else if (element.type === TYPE.tag) {
      argumentsOf(element.children, into);
    }
  }
  return into;
}

const FLAT = Object.fromEntries(SUPPORTED_LOCALES.map((locale) => [locale, flatten(CATALOGUES[locale])])) as Record<Locale, Map<string, string>>;
const EN = FLAT.en;

// Texts that stay the same as English because they are names, symbols or the
// same word in that language.
const NAMES = ['settings.provider_name_google', 'settings.vault_flavor_obsidian', 'settings.vault_flavor_logseq', 'settings.routing_no_model'];
// Example addresses and paths stay as they are in the three languages that do not localise them.
const EXAMPLES = ['auth.email_placeholder', 'settings.vault_folder_placeholder'];
// Two sentences joined with a blank between them, as every language but Japanese and Chinese writes them.
const JOINS = ['common.search_refusal'];

const SAME_AS_ENGLISH: Partial<Record<Locale, readonly string[]>> = {
  ko: ['common.app_name', ...NAMES, ...EXAMPLES, ...JOINS],
  ja: ['common.app_name', ...NAMES, ...EXAMPLES],
  zh: ['common.app_name', ...NAMES, ...EXAMPLES],
  fr: ['common.app_name', 'common.time.duration_less_than_min', 'common.time.duration_minutes', 'common.notes', 'common.sources', 'nav.capture', 'inbox.title', 'inbox.capture_label', 'topbar.type_note', 'topbar.type_source', 'topbar.section_notes', ...NAMES, 'settings.theme_system', 'settings.preset_performance', 'settings.task_extraction', 'settings.vault_note_count', ...JOINS],
  es: ['common.app_name', 'common.time.duration_less_than_min', 'common.time.duration_minutes', 'common.error_title', ...NAMES, 'settings.task_chat', 'settings.task_embedding', 'settings.vault_status_error', ...JOINS],
  pt: ['common.app_name', 'common.time.duration_less_than_min', 'common.time.duration_minutes', ...NAMES, 'settings.task_insight', 'settings.task_embedding', ...JOINS],
};

// Words of the content pages that read the same as in English: file kinds, units,
// names of formats, and loanwords of the language.
const CONTENT_SAME_AS_ENGLISH: Partial<Record<Locale, readonly string[]>> = {
  ko: ['widgets.annotate_action', 'sources.kind_pdf', 'sources.url'],
  ja: ['widgets.annotate_action', 'library.size_kb', 'notes.markdown', 'sources.kind_pdf', 'sources.url', 'sources.size_kb'],
  zh: ['library.size_kb', 'notes.markdown', 'sources.kind_pdf', 'sources.size_kb'],
  fr: [
    'widgets.citation', 'library.tab_sources', 'library.tab_notes', 'library.source_label', 'library.source_web', 'library.source_audio',
    'library.status_active', 'library.go_to_page', 'library.badge_notes', 'library.tag_count', 'library.kind_audio', 'library.kind_web',
    'library.kind_other', 'notes.details_tags', 'notes.details_actions', 'notes.markdown', 'notes.tab_concepts', 'notes.ref_kind_notes',
    'notes.ref_kind_sources', 'notes.ref_kind_sessions', 'notes.entity_concept', 'notes.mentions', 'notes.concept_count',
    'sources.kind_label', 'sources.kind_pdf', 'sources.kind_audio', 'sources.kind_web', 'sources.url',
  ],
  es: [
    'widgets.annotate_action', 'library.source_web', 'library.source_audio', 'library.kind_audio', 'library.kind_web', 'library.size_kb',
    'notes.markdown', 'sources.kind_pdf', 'sources.kind_audio', 'sources.kind_web', 'sources.url', 'sources.size_kb',
  ],
  pt: [
    'widgets.annotate_action', 'library.tab_insights', 'library.source_pdfs', 'library.source_web', 'library.badge_insight',
    'library.tag_count', 'library.kind_pdfs', 'library.kind_web', 'library.size_kb', 'notes.details_tags', 'notes.markdown',
    'notes.ref_kind_insights', 'sources.kind_pdf', 'sources.kind_web', 'sources.url', 'sources.size_kb',
  ],
};

// Words of the project, search and insight pages that read the same as in English.
const PAGES_SAME_AS_ENGLISH: Partial<Record<Locale, readonly string[]>> = {
  fr: [
    'projects.description_label', 'projects.count_notes', 'projects.count_sources', 'projects.actions',
    'search.kind_note', 'search.kind_source', 'search.saved_sources', 'insight_detail.status_active',
  ],
  es: ['projects.color'],
  pt: ['projects.count_insights', 'search.kind_insight'],
};

// Words of the template and knowledge health pages that read the same as in English.
const FIGURES = ['health.graph_score', 'health.coaching_value', 'health.missing'];
const TEMPLATES_HEALTH_SAME_AS_ENGLISH: Partial<Record<Locale, readonly string[]>> = {
  ko: FIGURES,
  ja: FIGURES,
  zh: FIGURES,
  fr: ['templates.sections', 'templates.section_count', 'templates.field_description', ...FIGURES],
  es: FIGURES,
  pt: ['health.filter_status', ...FIGURES],
};

// Words of the writer pages that read the same as in English.
const WRITER_SAME_AS_ENGLISH: Partial<Record<Locale, readonly string[]>> = {
  fr: ['outputs.filter_standard', 'outputs.type_standard', 'outputs.support_notes', 'outputs.versions_line', 'outputs.version_label'],
  pt: ['outputs.file_status'],
};

// Words of the graph page that read the same as in English.
const GRAPH_SAME_AS_ENGLISH: Partial<Record<Locale, readonly string[]>> = {
  fr: [
    'graph.origin_source',
    'graph.origin_note',
    'graph.type_plural_technology',
    'graph.doc_note',
    'graph.doc_source',
    'graph.doc_document',
    'graph.type',
    'graph.actions',
    'graph.relations_arrow',
    'graph.event_mention',
    'graph.timeline_doc_note',
    'graph.timeline_doc_source',
    'graph.timeline_doc_message',
    'graph.insight_status_active',
  ],
  pt: ['graph.status_badge'],
};

// Words of the session pages that read the same as in English.
const SESSIONS_SAME_AS_ENGLISH: Partial<Record<Locale, readonly string[]>> = {
  fr: ['sessions.message_count'],
};
// Words of the context panel and voice that these languages write as English does.
const SESSION_CONTEXT_SAME_AS_ENGLISH: Partial<Record<Locale, readonly string[]>> = {
  ko: ['session_context.more_relations', 'session_voice.ai'],
  ja: ['session_context.more_relations', 'session_voice.ai'],
  zh: ['session_context.more_relations', 'session_voice.ai'],
  fr: ['session_context.type_note', 'session_context.type_source', 'session_context.type_session', 'session_context.more_relations', 'session_context.evidence_note', 'session_context.evidence_session', 'session_context.evidence_message', 'session_context.evidence_source'],
  es: ['session_context.more_relations'],
  pt: ['session_context.badge_insight', 'session_context.more_relations', 'session_context.vs', 'session_context.evidence_insight'],
};
// Words of the ended review that French and Portuguese share with English.
const SESSION_REVIEW_SAME_AS_ENGLISH: Partial<Record<Locale, readonly string[]>> = {
  fr: ['session_review.tensions', 'session_review.evidence_note', 'session_review.evidence_session', 'session_review.evidence_message', 'session_review.evidence_source', 'session_review.conversation', 'session_review.role_assistant', 'session_review.doc_note', 'session_review.doc_session', 'session_review.doc_message', 'session_review.source_session', 'session_review.source_note', 'session_review.source_message', 'session_review.concept_n'],
  pt: ['session_review.insights', 'session_review.evidence_insight', 'session_review.doc_insight', 'session_review.tools_insights', 'session_review.suggestion_insight', 'session_review.source_insight'],
};

describe('message catalogues', () => {
  it.each(SUPPORTED_LOCALES.filter((l) => l !== 'en'))('%s has exactly the English keys', (locale) => {
    expect([...FLAT[locale].keys()].sort()).toEqual([...EN.keys()].sort());
  });

  it.each(SUPPORTED_LOCALES)('%s: every message parses as ICU and uses the English arguments', (locale) => {
    for (const [key, message] of FLAT[locale]) {
      expect(message.trim(), `${locale} ${key} is empty`).not.toBe('');
      let elements: MessageFormatElement[] = [];
      expect(() => {
        elements = parse(message);
      }, `${locale} ${key}`).not.toThrow();
      const english = EN.get(key);
      if (english !== undefined) {
        expect([...argumentsOf(elements)].sort(), `${locale} ${key}`).toEqual([...argumentsOf(parse(english))].sort());
      }
    }
  });

  it.each(SUPPORTED_LOCALES.filter((l) => l !== 'en'))('%s leaves no English text behind', (locale) => {
    const allowed = new Set([
      ...(SAME_AS_ENGLISH[locale] ?? []),
      ...(CONTENT_SAME_AS_ENGLISH[locale] ?? []),
      ...(PAGES_SAME_AS_ENGLISH[locale] ?? []),
      ...(TEMPLATES_HEALTH_SAME_AS_ENGLISH[locale] ?? []),
      ...(WRITER_SAME_AS_ENGLISH[locale] ?? []),
      ...(GRAPH_SAME_AS_ENGLISH[locale] ?? []),
      ...(SESSIONS_SAME_AS_ENGLISH[locale] ?? []),
      ...(SESSION_CONTEXT_SAME_AS_ENGLISH[locale] ?? []),
      ...(SESSION_REVIEW_SAME_AS_ENGLISH[locale] ?? []),
    ]);
    const untranslated = [...FLAT[locale]].filter(([key, message]) => message === EN.get(key) && !allowed.has(key)).map(([key]) => key);
    expect(untranslated).toEqual([]);
  });

  it.each([
    ['en', '5 min ago'],
    ['ko', '5분 전'],
  ] as const)('time.minutes_ago with 5 in %s reads %j', (locale, expected) => {
    const message = FLAT[locale].get('common.time.minutes_ago') ?? '';
    expect(new IntlMessageFormat(message, locale).format({ count: 5 })).toBe(expected);
  });

  it('names the languages in English', () => {
    expect(SUPPORTED_LOCALES.map((code) => EN.get(`languages.${code}`))).toEqual([
      'English',
      'Korean',
      'Japanese',
      'Chinese',
      'French',
      'Spanish',
      'Portuguese',
    ]);
    expect(LOCALE_INFO.map((info) => info.nativeName)).toEqual(['English', '한국어', '日本語', '中文', 'Français', 'Español', 'Português']);
  });

  it('keeps the fixed not-found titles', () => {
    expect(NOT_FOUND_TITLES).toEqual({
      en: 'Page not found',
      ko: '페이지를 찾을 수 없습니다',
      ja: 'ページが見つかりません',
      zh: '找不到页面',
      fr: 'Page introuvable',
      es: 'Página no encontrada',
      pt: 'Página não encontrada',
    });
  });
});

// The relation types the service gives: the vocabulary its graph extraction offers the
// model, onto which the session map and the graph cleanup map their labels too.
function serviceRelationTypes(): string[] {
  const header = readFileSync(join(process.cwd(), '../backend-monolith/include/lumeth/backend/kg/relation_vocabulary.h'), 'utf8');
  const [, count, body] = /std::array<std::string_view, (\d+)> kKgRelationTypes = \{([^}]*)\}/.exec(header) ?? [];
  if (!count || !body) throw new Error('the relation vocabulary was not found in its header');
  const types = [...body.matchAll(/"([a-z_]+)"/g)].map((match) => match[1]!);
  expect(types).toHaveLength(Number(count));
  return types;
}

describe('relation labels', () => {
  it.each(SUPPORTED_LOCALES)('%s labels every relation type the service gives', (locale) => {
    const unlabelled = serviceRelationTypes().filter((type) => !FLAT[locale].has(`graph.relation_label_${type}`));
    expect(unlabelled).toEqual([]);
  });
});
