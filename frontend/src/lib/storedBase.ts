// What a save of an edited item names as the stored state its words build on (its base): for
// each field the save writes, that field as the page last knew it stored, in the form the
// item's answers show it (`useStoredChange`'s `baseNow()`: the first read, a state taken in, or
// the answer of the page's own last save). The service compares each with what it stores and
// refuses the save (409, with the item as stored now) when one differs, storing nothing.

/** The base of `request`: each of its members as `stored` holds it (null where it holds none). */
export function baseFor<T extends object>(stored: T, request: object): Partial<T> {
  const base: Record<string, unknown> = {};
  for (const key of Object.keys(request)) base[key] = (stored as Record<string, unknown>)[key] ?? null;
  return base as Partial<T>;
}
