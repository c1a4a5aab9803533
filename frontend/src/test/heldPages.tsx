import { use, type ComponentType } from 'react';

// a promise React reads as settled at once: a page not held renders without suspending
const open = Object.assign(Promise.resolve(), { status: 'fulfilled', value: undefined });
let held: Promise<void> | null = null;

/**
 * Holds every page wrapped by `heldWhileLoading` as a chunk still loading holds a page the app
 * moves to: until the answered function runs, such a page suspends, and the page before it
 * stays on screen and takes the person's keys.
 */
export function holdPages(): () => void {
  let release!: () => void;
  const gate = new Promise<void>((resolve) => (release = resolve));
  held = gate;
  return () => {
    if (held === gate) held = null;
    release();
  };
}

/** `Page` as a page that `holdPages` can hold (for a test's `vi.mock` of a page module). */
export function heldWhileLoading<P extends object>(Page: ComponentType<P>): ComponentType<P> {
  return function HeldPage(props: P) {
    use(held ?? open);
    return <Page {...props} />;
  };
}

/** A page module with its page `name` held as `holdPages` holds it (for a test's `vi.mock` of the module). */
export function withHeldPage<M extends object, K extends keyof M>(module: M, name: K): M {
  return { ...module, [name]: heldWhileLoading(module[name] as ComponentType<object>) };
}
