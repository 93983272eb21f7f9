// A value that changes over time, outside React: readers subscribe and render only when what they
// read changes. A page whose parts change at different rates keeps the fast-changing value here, so
// that a change renders the parts that show it and not the whole page.
//
// Usage:
//   const store = createStore<readonly Item[]>([]);
//   store.update((items) => [...items, item]);
//   const items = useStore(store);                             // renders on every change
//   const any = useStoreSelector(store, (items) => items.length > 0);  // renders when `any` changes
//   const ids = useStoreSelector(store, (items) => items.map((i) => i.id), sameItems);  // renders when the ids change

import { useCallback, useRef, useSyncExternalStore } from "react";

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
 * A part of the store's value; the caller renders again only when the part changes. Parts are
 * compared by identity unless `equal` is given; without it, `select` must return a primitive or a
 * value held in the state. With it, a part equal to the last one read is answered with that last
 * one, so the caller keeps what it read until a change `equal` sees.
 */
export function useStoreSelector<T, R>(store: Store<T>, select: (value: T) => R, equal?: (a: R, b: R) => boolean): R {
  const last = useRef<{ part: R } | null>(null);
  const read = useCallback(() => {
    const part = select(store.getSnapshot());
    if (equal === undefined) return part;
    const previous = last.current;
    if (previous !== null && equal(previous.part, part)) return previous.part;
    last.current = { part };
    return part;
  }, [store, select, equal]);
  return useSyncExternalStore(store.subscribe, read);
}

/** Whether two lists hold the same items in the same order: an `equal` for lists made by a selector. */
export function sameItems<T>(a: readonly T[], b: readonly T[]): boolean {
  return a.length === b.length && a.every((item, i) => Object.is(item, b[i]));
}
