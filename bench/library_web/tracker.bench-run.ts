// Script tracker cost per recognised word on a 10,000-word script: a reader who follows the
// script word by word, one who skips ahead now and then, and the whole-script search after misses.
import { it } from "vitest";
import { createScriptTracker } from "../../web/src/televyr/tracker";
import { wordsOf } from "../../web/src/televyr/words";

function random(seed: number) {
  let s = seed >>> 0;
  return () => ((s = (s * 1664525 + 1013904223) >>> 0) / 2 ** 32);
}

// About 2,000 distinct words drawn with a Zipf-like spread, a third of the text stop words, as in
// a real talk.
const STOPS = "the and of to in we our you for with that is this on at it a as be".split(" ");
const SYLLABLES = "ka ro mi tes lan por vi den sul ar bo che fin gra mel nu pra sto tri ven".split(" ");
function vocabulary(size: number): string[] {
  const next = random(3);
  const words = new Set<string>();
  while (words.size < size) {
    const n = 2 + Math.floor(next() * 3);
    words.add(Array.from({ length: n }, () => SYLLABLES[Math.floor(next() * SYLLABLES.length)]).join(""));
  }
  return [...words];
}

function scriptOf(count: number): string {
  const next = random(7);
  const vocab = vocabulary(2000);
  return Array.from({ length: count }, () =>
    next() < 0.33 ? STOPS[Math.floor(next() * STOPS.length)] : vocab[Math.floor(vocab.length * next() ** 2)],
  ).join(" ");
}

function run(label: string, script: string[], spoken: string[][]) {
  const tracker = createScriptTracker(script);
  const t0 = performance.now();
  for (const words of spoken) tracker.update(words);
  const ms = performance.now() - t0;
  console.log(`${label}: ${spoken.length} updates, ${((ms * 1000) / spoken.length).toFixed(1)} µs per recognised word, ` +
    `ends at word ${tracker.position} of ${script.length}`);
}

it("tracker cost per recognised word on a 10,000-word script", () => {
  const text = scriptOf(10_000);
  const t0 = performance.now();
  const script = wordsOf(text);
  console.log(`normalising the script: ${(performance.now() - t0).toFixed(1)} ms for ${script.length} words`);
  const reading = script.slice(0, 4000).map((_, i) => script.slice(Math.max(0, i - 15), i + 1));
  run("reading straight through", script, reading);
  const skipping: string[][] = [];
  for (let at = 0, i = 0; at < 9000; i++) {
    at += i % 50 === 49 ? 40 : 1;
    skipping.push(script.slice(Math.max(0, at - 15), at + 1));
  }
  run("reading with a 40-word skip every 50 words", script, skipping);
  const noise = random(99);
  const lost = Array.from({ length: 400 }, (_, i) =>
    i % 5 === 4 ? script.slice(8000 + i, 8016 + i) : Array.from({ length: 16 }, () => `noise${Math.floor(noise() * 1e6)}`),
  );
  run("lost reader (whole-script searches after four misses)", script, lost);
});
