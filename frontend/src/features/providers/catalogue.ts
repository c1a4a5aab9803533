import { isSafeReturnPath } from '../../lib/returnPath';
import type { ProviderListEntry } from './api';

// How the settings pages see the providers: display names, kinds of server, which
// providers may serve a task, the routing tasks and presets.

/** Display names by provider name; the messages `provider_name_api`, `_local` and `_google` replace three of them. */
export const PROVIDER_DISPLAY_NAMES: Readonly<Record<string, string>> = {
  api: 'API Connection',
  openai: 'OpenAI',
  anthropic: 'Anthropic',
  local: 'Local Provider',
  ollama: 'Ollama',
  openrouter: 'OpenRouter',
  google: 'Google AI',
  chatgpt_subscription: 'ChatGPT Plus/Pro',
  claude_max: 'Claude Max',
};

/** Providers whose display name is a message of the `settings` namespace. */
export const TRANSLATED_PROVIDER_NAMES: Readonly<Record<string, string>> = {
  api: 'provider_name_api',
  local: 'provider_name_local',
  google: 'provider_name_google',
};

export const SUBSCRIPTION_PROVIDERS = ['chatgpt_subscription', 'claude_max'] as const;
export type SubscriptionProvider = (typeof SUBSCRIPTION_PROVIDERS)[number];

/** A provider as the settings page uses it. */
export interface ProviderRecord {
  name: string;
  display_name: string;
  configured: boolean;
  model?: string;
  endpoint_url?: string;
  embeddings_enabled?: boolean;
  supports_embeddings: boolean;
  supports_streaming: boolean;
  models: string[];
}

/** The list answer as records; "mock" is left out. */
export function toProviderRecords(entries: readonly ProviderListEntry[] | undefined | null): ProviderRecord[] {
  if (!Array.isArray(entries)) return [];
  return entries
    .filter((entry) => entry.name !== 'mock')
    .map((entry) => ({
      name: entry.name,
      display_name: PROVIDER_DISPLAY_NAMES[entry.name] ?? entry.name,
      configured: Boolean(entry.is_configured),
      ...(entry.model !== null && entry.model !== undefined ? { model: entry.model } : {}),
      ...(entry.endpoint_url !== null && entry.endpoint_url !== undefined ? { endpoint_url: entry.endpoint_url } : {}),
      ...(entry.embeddings_enabled !== null && entry.embeddings_enabled !== undefined
        ? { embeddings_enabled: entry.embeddings_enabled }
        : {}),
      supports_embeddings: Boolean(entry.supports_embeddings),
      supports_streaming: Boolean(entry.supports_streaming),
      models: [],
    }));
}

export type ProviderKind = 'local' | 'custom' | 'gateway' | 'key';

/** "local" and "ollama" are servers on this machine, "api" a custom server, "openrouter" a gateway with a URL. */
export function providerKind(name: string): ProviderKind {
  if (name === 'local' || name === 'ollama') return 'local';
  if (name === 'api') return 'custom';
  if (name === 'openrouter') return 'gateway';
  return 'key';
}

export function hasServerUrl(name: string): boolean {
  return providerKind(name) !== 'key';
}

/** Both dialog buttons need a server URL when the kind has one, and a key unless local or already configured. */
export function canSubmitProvider(input: { name: string; configured: boolean; apiKey: string; endpointUrl: string }): boolean {
  const kind = providerKind(input.name);
  if (kind !== 'key' && !input.endpointUrl.trim()) return false;
  if (kind !== 'local' && !input.configured && !input.apiKey.trim()) return false;
  return true;
}

export const ROUTING_TASKS = ['chat', 'summary', 'translation', 'extraction', 'structured', 'insight', 'embedding'] as const;
export type RoutingTask = (typeof ROUTING_TASKS)[number];

const ROUTABLE = ['openai', 'anthropic', 'chatgpt_subscription', 'claude_max', 'api', 'local', 'openrouter', 'ollama'];

/** The configured providers that may serve a task, in the routing order; embeddings only where supported. */
export function providersForTask(task: string, providers: readonly ProviderRecord[]): ProviderRecord[] {
  const byName = new Map(providers.map((provider) => [provider.name, provider]));
  return ROUTABLE.map((name) => byName.get(name))
    .filter((provider): provider is ProviderRecord => Boolean(provider?.configured))
    .filter((provider) => task !== 'embedding' || provider.supports_embeddings);
}

/** Providers whose model is typed rather than chosen from a list. */
export function typesModelName(provider: string): boolean {
  return provider === 'api' || provider === 'local';
}

export const ROUTING_PRESETS = ['balanced', 'cost_saver', 'privacy_first', 'performance'] as const;
export type RoutingPresetName = (typeof ROUTING_PRESETS)[number];

export function currentPreset(answer: { preset?: unknown } | undefined | null): RoutingPresetName {
  const preset = answer?.preset;
  return (ROUTING_PRESETS as readonly unknown[]).includes(preset) ? (preset as RoutingPresetName) : 'balanced';
}

/** Privacy first uses local providers only: true when none is configured. */
export function privacyFirstNeedsLocal(providers: readonly ProviderRecord[]): boolean {
  return !providers.some((provider) => (provider.name === 'local' || provider.name === 'ollama') && provider.configured);
}

/** The providers section of the settings, with a way back only when the return path is safe. */
export function providerSettingsPath(returnTo?: string | null): string {
  const base = '/settings?section=providers';
  return isSafeReturnPath(returnTo) ? `${base}&returnTo=${encodeURIComponent(returnTo)}` : base;
}
