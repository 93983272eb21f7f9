import { act, renderHook } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { createStore, sameItems, useStoreSelector } from "./store";

interface Item {
  id: string;
  text: string;
}

describe("store selectors", () => {
  it("keeps a list it selected while the items it compares stay the same, and renders only for a change", () => {
    const store = createStore<readonly Item[]>([{ id: "a", text: "" }]);
    const ids = (items: readonly Item[]) => items.map((i) => i.id);
    let renders = 0;
    const { result } = renderHook(() => {
      renders += 1;
      return useStoreSelector(store, ids, sameItems);
    });
    const first = result.current;
    expect(first).toEqual(["a"]);

    renders = 0;
    act(() => store.update((items) => items.map((i) => ({ ...i, text: "words" }))));
    act(() => store.update((items) => items.map((i) => ({ ...i, text: "more words" }))));
    expect(renders).toBe(0);
    expect(result.current).toBe(first);

    act(() => store.update((items) => [...items, { id: "b", text: "" }]));
    expect(renders).toBe(1);
    expect(result.current).toEqual(["a", "b"]);
  });

  it("compares lists item by item, in order", () => {
    const x = { id: "x" };
    const y = { id: "y" };
    const cases: [readonly unknown[], readonly unknown[], boolean][] = [
      [[], [], true],
      [[x, y], [x, y], true],
      [[x, y], [y, x], false],
      [[x], [x, y], false],
      [[x], [{ id: "x" }], false],
      [[Number.NaN], [Number.NaN], true],
    ];
    for (const [a, b, same] of cases) expect(sameItems(a, b)).toBe(same);
  });
});
