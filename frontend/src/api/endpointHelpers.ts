import type { TagType } from './cache';

// Helpers that the endpoint groups of the features share.

type Tag = TagType | { type: TagType; id: string | number };

/** Appends members that are set and not empty, zero or false. */
export function truthyParams<P extends object>(params: P | undefined): [string, string][] {
  return Object.entries(params ?? {})
    .filter(([, v]) => v !== undefined && v !== null && v !== '' && v !== 0 && v !== false)
    .map(([k, v]) => [k, Array.isArray(v) ? v.join(',') : String(v)]);
}

/** Appends every member that is neither absent, null nor the empty text (0 and false included). */
export function givenParams<P extends object>(params: P | undefined): [string, string][] {
  return Object.entries(params ?? {})
    .filter(([, v]) => v !== undefined && v !== null && v !== '')
    .map(([k, v]) => [k, Array.isArray(v) ? v.join(',') : String(v)]);
}

export function withQuery(path: string, entries: [string, string][]): string {
  if (entries.length === 0) return path;
  return `${path}?${new URLSearchParams(entries).toString()}`;
}

export const seg = (value: string | number) => encodeURIComponent(String(value));

/** Tags of a list answer: one per item and the list tag. Anything but a list counts as no items. */
export function listTags<T>(
  itemType: TagType,
  listType: TagType,
  items: readonly T[] | undefined | null,
  idOf: (item: T) => string | number | null | undefined,
): Tag[] {
  const tags: Tag[] = [{ type: listType, id: 'LIST' }];
  for (const item of Array.isArray(items) ? items : []) {
    const id = idOf(item);
    if (typeof id === 'string' || typeof id === 'number') tags.push({ type: itemType, id });
  }
  return tags;
}

/** Scope members shared by the scoped requests. */
export interface ScopeParams {
  scope_mode?: string;
  project_id?: string | null;
  project_ids?: string | string[] | null;
}

/** Page members of the listing requests. */
export interface PageParams {
  limit?: number;
  offset?: number;
}
