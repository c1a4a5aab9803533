import { HttpResponse } from 'msw';

// The service's conditional write, as the fakes of the tests answer it: a save may name the
// stored state it builds on (`base`: each member it writes as it last read it); when one of them
// differs from what is stored, the save is refused with 409 and the item as stored now
// (`current`), and nothing is stored. A save that names no base is taken as it is.

const same = (a: unknown, b: unknown) => JSON.stringify(a ?? null) === JSON.stringify(b ?? null);

/** Whether a save with `body` is built on an older state than `stored` (its base names a member that differs). */
export function builtOnOlder(stored: object, body: unknown): boolean {
  const base = body !== null && typeof body === 'object' ? (body as { base?: unknown }).base : undefined;
  if (base === undefined || base === null || typeof base !== 'object') return false;
  return Object.entries(base).some(([key, value]) => !same((stored as Record<string, unknown>)[key], value));
}

/** The refusal of a save built on an older state, with the item as its read answers it now. */
export function refusal(current: unknown) {
  return HttpResponse.json({ error: { code: 'CONFLICT', message: 'Conflict: Changed elsewhere since it was read' }, current }, { status: 409 });
}

/** The body of a save without its base: what it writes. */
export function written<T extends object>(body: T): Omit<T, 'base'> {
  const { base: _base, ...rest } = body as T & { base?: unknown };
  return rest;
}
