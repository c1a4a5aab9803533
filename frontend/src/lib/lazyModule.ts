// A module kept out of the chunk that needs it: loaded once on first demand,
// and read synchronously afterwards.

export interface LazyModule<T> {
  /** Loads the module once; later calls answer the same promise. */
  load(): Promise<T>;
  /** The module when it has loaded, else null. */
  loaded(): T | null;
}

export function lazyModule<T>(importer: () => Promise<T>): LazyModule<T> {
  let module: T | null = null;
  let pending: Promise<T> | null = null;
  return {
    load: () =>
      (pending ??= importer().then((value) => {
        module = value;
        return value;
      })),
    loaded: () => module,
  };
}
