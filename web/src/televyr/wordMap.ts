// Where each normalised word of the rendered script sits on screen: text nodes and character
// ranges, measured with DOM ranges only when needed.

import { normaliseWords } from "./words";

export interface WordMap {
  words: string[];
  nodes: Text[];
  ranges: [number, number][];
}

export function scriptWordMap(root: HTMLElement): WordMap {
  const map: WordMap = { words: [], nodes: [], ranges: [] };
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode() as Text | null; node; node = walker.nextNode() as Text | null) {
    for (const w of normaliseWords(node.data)) {
      map.words.push(w.word);
      map.nodes.push(node);
      map.ranges.push([w.start, w.end]);
    }
  }
  return map;
}

/** The word's box relative to the viewport, or null when it is no longer in the page. */
export function wordBox(map: WordMap, index: number): DOMRect | null {
  const node = map.nodes[index];
  const range = map.ranges[index];
  if (!node || !range || !node.isConnected) return null;
  const r = document.createRange();
  r.setStart(node, Math.min(range[0], node.length));
  r.setEnd(node, Math.min(range[1], node.length));
  return r.getBoundingClientRect();
}

/** The first word whose box bottom is at or below the reading line (bisection); the last word when none. */
export function wordUnderLine(map: WordMap, reader: HTMLElement, line: number): number {
  const n = map.words.length;
  if (n === 0) return 0;
  const lineY = reader.getBoundingClientRect().top + reader.clientHeight * line;
  let lo = 0;
  let hi = n;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    const box = wordBox(map, mid);
    if (box && box.bottom >= lineY) hi = mid;
    else lo = mid + 1;
  }
  return lo < n ? lo : n - 1;
}

/** The scroll offset that puts the word's top on the reading line, clamped to the scrollable range. */
export function offsetForWord(map: WordMap, index: number, reader: HTMLElement, line: number): number | null {
  const box = wordBox(map, index);
  if (!box) return null;
  const top = reader.getBoundingClientRect().top;
  const target = reader.scrollTop + (box.top - top) - reader.clientHeight * line;
  return Math.max(0, Math.min(reader.scrollHeight - reader.clientHeight, target));
}
