import { useCallback, useMemo } from 'react';
import { useSearchParams } from 'react-router';

// Page state that can be linked lives in the address's query string. These
// helpers read typed values with defaults and write updates that drop members
// equal to their default, so that addresses stay short and stable.

export type QueryValue = string | number | boolean | null | undefined;

function params(search: string | URLSearchParams): URLSearchParams {
  return typeof search === 'string' ? new URLSearchParams(search) : search;
}

export function readStringParam(search: string | URLSearchParams, name: string, fallback = ''): string {
  const value = params(search).get(name);
  return value === null ? fallback : value;
}

export function readIntParam(
  search: string | URLSearchParams,
  name: string,
  fallback: number,
  bounds: { min?: number; max?: number } = {},
): number {
  const raw = params(search).get(name);
  if (raw === null || !/^-?\d+$/.test(raw.trim())) return fallback;
  let value = Number.parseInt(raw, 10);
  if (!Number.isSafeInteger(value)) return fallback;
  if (bounds.min !== undefined && value < bounds.min) value = bounds.min;
  if (bounds.max !== undefined && value > bounds.max) value = bounds.max;
  return value;
}

export function readEnumParam<T extends string>(
  search: string | URLSearchParams,
  name: string,
  allowed: readonly T[],
  fallback: T,
): T {
  const value = params(search).get(name);
  return value !== null && (allowed as readonly string[]).includes(value) ? (value as T) : fallback;
}

export function readBoolParam(search: string | URLSearchParams, name: string, fallback = false): boolean {
  const value = params(search).get(name);
  if (value === 'true' || value === '1') return true;
  if (value === 'false' || value === '0') return false;
  return fallback;
}

/**
 * Applies updates to a query string. A member is removed when its new value
 * is null, undefined, the empty text, or equal to its default; other members
 * keep their order. The result has no leading "?".
 */
export function updateSearch(
  search: string | URLSearchParams,
  updates: Record<string, QueryValue>,
  defaults: Record<string, QueryValue> = {},
): string {
  const next = new URLSearchParams(params(search));
  for (const [name, value] of Object.entries(updates)) {
    const text = value === null || value === undefined ? '' : String(value);
    const fallback = defaults[name];
    const isDefault = fallback !== undefined && fallback !== null && String(fallback) === text;
    if (text === '' || isDefault) next.delete(name);
    else next.set(name, text);
  }
  return next.toString();
}

/**
 * One query member as React state. Setting it replaces the history entry
 * unless `push` is asked for.
 */
export function useQueryParam(
  name: string,
  fallback = '',
): [string, (value: QueryValue, options?: { push?: boolean }) => void] {
  const [searchParams, setSearchParams] = useSearchParams();
  const value = useMemo(() => readStringParam(searchParams, name, fallback), [searchParams, name, fallback]);
  const setValue = useCallback(
    (next: QueryValue, options?: { push?: boolean }) => {
      setSearchParams((current) => new URLSearchParams(updateSearch(current, { [name]: next }, { [name]: fallback })), {
        replace: !options?.push,
      });
    },
    [name, fallback, setSearchParams],
  );
  return [value, setValue];
}
