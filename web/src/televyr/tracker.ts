// Script tracking: matches the last few words the user said against the script with a local
// alignment near the current position (or the whole script after repeated misses), and moves the
// position only on results it trusts: small steps at once, big jumps after agreeing results.
//
//   const tracker = createScriptTracker(wordsOf(script));
//   const moved = tracker.update(lastSixteenSpokenWords);   // new word index, or null

export const FILLERS = new Set(["um", "umm", "uh", "uhh", "uhm", "erm", "er", "hmm", "hm", "mm", "mhm"]);

export const STOP_WORDS = new Set(
  ("a an the and or but so if of to in on at by for with from as is are was were be been am it its this that these " +
    "those there here i you we they he she me us them my our your their his her do does did have has had will would " +
    "can could should not no yes just very then than also up out about into what which who how all im thats dont " +
    "youre theyre lets oh okay ok well like").split(" "),
);

export interface TrackerOptions {
  window: number;
  behind: number;
  ahead: number;
  threshold: number;
  distanceCost: number;
  forwardStep: number;
  backwardStep: number;
  missesForGlobal: number;
  globalContent: number;
  ignoreBack: number;
  forwardAgree: number;
  backwardAgree: number;
  agreeWithin: number;
}

export const TRACKER_OPTIONS: Readonly<TrackerOptions> = {
  window: 8,
  behind: 8,
  ahead: 60,
  threshold: 6,
  distanceCost: 0.15,
  forwardStep: 25,
  backwardStep: 20,
  missesForGlobal: 4,
  globalContent: 5,
  ignoreBack: 3,
  forwardAgree: 2,
  backwardAgree: 3,
  agreeWithin: 3,
};

function editDistance(a: string, b: string, limit: number): number {
  if (Math.abs(a.length - b.length) > limit) return limit + 1;
  let prev = Array.from({ length: b.length + 1 }, (_, i) => i);
  for (let i = 1; i <= a.length; i++) {
    const row = [i];
    let best = i;
    for (let j = 1; j <= b.length; j++) {
      const v = Math.min((prev[j] as number) + 1, (row[j - 1] as number) + 1, (prev[j - 1] as number) + (a[i - 1] === b[j - 1] ? 0 : 1));
      row.push(v);
      if (v < best) best = v;
    }
    if (best > limit) return limit + 1;
    prev = row;
  }
  return prev[b.length] as number;
}

/** 1 for equal words; 0.7 for close spellings, 0.6 for a shared first four letters; else 0. */
export function similarity(a: string, b: string): number {
  if (a === b) return 1;
  if (a.length < 4 || b.length < 4) return 0;
  const longer = Math.max(a.length, b.length);
  if (editDistance(a, b, Math.floor(longer / 4)) <= longer / 4) return 0.7;
  if (a.slice(0, 4) === b.slice(0, 4)) return 0.6;
  return 0;
}

export interface AlignResult {
  index: number;
  score: number;
  content: number;
  spoken: number;
}

/** The best local alignment of the spoken words against script words a..b−1. */
export function align(spoken: readonly string[], script: readonly string[], a: number, b: number, p: number, cost: number): AlignResult | null {
  const cols = b - a;
  if (cols <= 0 || spoken.length === 0) return null;
  let prevScore = new Float64Array(cols + 1);
  let prevCount = new Int32Array(cols + 1);
  let best: AlignResult | null = null;
  for (let i = 1; i <= spoken.length; i++) {
    const said = spoken[i - 1] as string;
    const score = new Float64Array(cols + 1);
    const count = new Int32Array(cols + 1);
    for (let j = 1; j <= cols; j++) {
      const word = script[a + j - 1] as string;
      const sim = similarity(said, word);
      const content = !STOP_WORDS.has(word);
      const diag = (prevScore[j - 1] as number) + (sim > 0 ? sim * (content ? 3 : 1) : -1);
      const up = (prevScore[j] as number) - 1;
      const left = (score[j - 1] as number) - 1;
      let s = 0;
      let c = 0;
      if (diag > s) {
        s = diag;
        c = (prevCount[j - 1] as number) + (sim > 0 && content ? 1 : 0);
      }
      if (up > s) {
        s = up;
        c = prevCount[j] as number;
      }
      if (left > s) {
        s = left;
        c = count[j - 1] as number;
      }
      score[j] = s;
      count[j] = c;
      if (sim > 0 && s > 0 && c >= 1) {
        const index = a + j - 1;
        const adjusted = s - cost * Math.abs(index - p);
        if (
          best === null ||
          adjusted > best.score ||
          (adjusted === best.score && (i - 1 > best.spoken || (i - 1 === best.spoken && Math.abs(index - p) < Math.abs(best.index - p))))
        ) {
          best = { index, score: adjusted, content: c, spoken: i - 1 };
        }
      }
    }
    prevScore = score;
    prevCount = count;
  }
  return best;
}

export interface ScriptTracker {
  update(spoken: readonly string[]): number | null;
  reset(position: number): void;
  readonly position: number;
}

export function createScriptTracker(script: readonly string[], options: TrackerOptions = TRACKER_OPTIONS): ScriptTracker {
  const o = options;
  let position = 0;
  let misses = 0;
  let pending: { index: number; count: number } | null = null;
  let last: string[] = [];

  const search = (words: string[]): AlignResult | null => {
    if (misses >= o.missesForGlobal) {
      const global = align(words, script, 0, script.length, position, 0);
      if (global && global.score >= o.threshold && global.content >= o.globalContent) return global;
    }
    const local = align(words, script, Math.max(0, position - o.behind), Math.min(script.length, position + o.ahead + 1), position, o.distanceCost);
    return local && local.score >= o.threshold ? local : null;
  };

  const agree = (index: number): number => {
    pending = pending && Math.abs(pending.index - index) <= o.agreeWithin ? { index, count: pending.count + 1 } : { index, count: 1 };
    return pending.count;
  };

  const move = (index: number): number | null => {
    pending = null;
    misses = 0;
    const old = position;
    position = index;
    return index === old ? null : index;
  };

  return {
    update(spoken) {
      const words = spoken.filter((w) => !FILLERS.has(w)).slice(-o.window);
      if (words.length === 0 || (words.length === last.length && words.every((w, i) => w === last[i]))) return null;
      last = words;
      const result = search(words);
      if (!result) {
        misses++;
        return null;
      }
      const d = result.index - position;
      if (d === 0 || (d < 0 && -d <= o.ignoreBack)) {
        pending = null;
        misses = 0;
        return null;
      }
      if (d >= 1 && d <= o.forwardStep) return move(result.index);
      if (d > o.forwardStep) {
        if (agree(result.index) >= o.forwardAgree) return move(result.index);
        misses++;
        return null;
      }
      if (agree(result.index) >= o.backwardAgree && -d <= o.backwardStep) return move(result.index);
      misses++;
      return null;
    },
    reset(next) {
      position = next;
      pending = null;
      misses = 0;
      last = [];
    },
    get position() {
      return position;
    },
  };
}
