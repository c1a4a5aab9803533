import type { ProviderReadiness } from './api';

// What the pages make of the provider readiness. `core_ready` says OpenAI is set up, which
// realtime voice and speech need; a session only needs chat, which another provider (a
// local server under the privacy-first preset, for one) can serve: `chat_ready`.

type Readiness = Pick<ProviderReadiness, 'core_ready' | 'chat_ready'> | null | undefined;
type BannerInput = Pick<ProviderReadiness, 'core_ready' | 'chat_ready' | 'missing_for_full_experience'> | null | undefined;

/** Whether sessions can start: the core is set up or routing serves chat. Undefined while unknown. */
export function sessionsReady(readiness: Readiness): boolean | undefined {
  if (!readiness) return undefined;
  return readiness.core_ready === true || readiness.chat_ready === true;
}

/** Settings shows only its provider sections while neither the core nor any other provider serves chat. */
export function settingsSetupOnly(readiness: Readiness): boolean {
  return readiness?.core_ready === false && readiness.chat_ready !== true;
}

export type ReadinessBanner = 'readiness_core_missing' | 'readiness_openai_adds' | 'readiness_extras_missing' | 'readiness_ready';

/**
 * The providers section's readiness banner: without the core, either OpenAI is what sessions
 * need, or (chat being served) what OpenAI would add; else the extras still missing, or ready.
 */
export function readinessBanner(readiness: BannerInput): ReadinessBanner | null {
  if (!readiness) return null;
  if (readiness.core_ready === false) return readiness.chat_ready === true ? 'readiness_openai_adds' : 'readiness_core_missing';
  return (readiness.missing_for_full_experience?.length ?? 0) > 0 ? 'readiness_extras_missing' : 'readiness_ready';
}
