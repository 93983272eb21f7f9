// A value that changes over time, outside React: readers subscribe and render only when what they
// read changes. A page whose parts change at different rates keeps the fast-changing value here, so
// that a change renders the parts that show it and not the whole page.
//
// Usage:
//   const store = createStore<readonly Item[]>([]);
//   store.update((items) => [...items, item]);
//   const items = useStore(store);                             // renders on every change
//   const any = useStoreSelector(store, (items) => items.length > 0);  // renders when `any` changes

import { useCallback, useSyncExternalStore } from "react";

export interface Store<T> {
  subscribe(listener: () => void): () => void;
  getSnapshot(): T;
  /** Replaces the value with `fn`'s result; a result identical to the value notifies nobody. */
  update(fn: (value: T) => T): void;
}

export function createStore<T>(initial: T): Store<T> {
  let value = initial;
  const listeners = new Set<() => void>();
  return {
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    getSnapshot: () => value,
    update(fn) {
      const next = fn(value);
      if (Object.is(next, value)) return;
      value = next;
      for (const l of [...listeners]) l();
    },
  };
}

export function useStore<T>(store: Store<T>): T {
  return useSyncExternalStore(store.subscribe, store.getSnapshot);
}

/**
 * A part of the store's value; the caller renders again only when the part changes. `select` must
 * return a primitive or a value held in the state, since parts are compared by identity.
 */
export function useStoreSelector<T, R>(store: Store<T>, select: (value: T) => R): R {
  const read = useCallback(() => select(store.getSnapshot()), [store, select]);
  return useSyncExternalStore(store.subscribe, read);
}
