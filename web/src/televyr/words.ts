// Normalised words for following a script by voice: the same rules turn the script and what was
// said into comparable lower-case words, numbers read out in English ("1984" is "nineteen eighty
// four"), each word keeping the character range of the token it came from.

export interface NormalWord {
  word: string;
  start: number;
  end: number;
}

const RAW_TOKEN =
  /[\p{L}\p{N}\p{M}]+(?:(?:['’ʼ](?=[\p{L}\p{N}])|(?<=\p{N})[.,](?=\p{N}))[\p{L}\p{N}\p{M}]+)*(?:(?<=\p{N})%)?/gu;
const PIECES = /(\d+(?:[.,]\d+)*)(st|nd|rd|th)?(%)?|\p{L}+|\p{N}+/gu;

const ONES = [
  "zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven", "twelve",
  "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen",
];
const TENS = ["", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"];

function underThousand(n: number): string[] {
  const out: string[] = [];
  if (n >= 100) {
    out.push(ONES[Math.floor(n / 100)] as string, "hundred");
    n %= 100;
  }
  if (n >= 20) {
    out.push(TENS[Math.floor(n / 10)] as string);
    if (n % 10) out.push(ONES[n % 10] as string);
  } else if (n > 0) out.push(ONES[n] as string);
  return out;
}

/** English words for 0 to 999,999,999, without "and"; larger numbers stay as digits. */
export function cardinal(n: number): string[] {
  if (n === 0) return ["zero"];
  if (n > 999_999_999) return [String(n)];
  const out: string[] = [];
  const millions = Math.floor(n / 1_000_000);
  const thousands = Math.floor((n % 1_000_000) / 1000);
  if (millions) out.push(...underThousand(millions), "million");
  if (thousands) out.push(...underThousand(thousands), "thousand");
  out.push(...underThousand(n % 1000));
  return out;
}

function integerWords(digits: string): string[] {
  if (digits.length > 9 && /[1-9]/.test(digits.slice(0, digits.length - 9))) return [digits.replace(/^0+(?=\d)/, "")];
  const n = Number(digits);
  if (digits.length === 4 && n >= 1100 && n <= 2099 && n % 100 !== 0 && !(n >= 2000 && n <= 2009)) {
    const last = n % 100;
    return [...cardinal(Math.floor(n / 100)), ...(last < 10 ? ["oh", ONES[last] as string] : cardinal(last))];
  }
  return cardinal(n);
}

const IRREGULAR_ORDINALS: Record<string, string> = {
  one: "first", two: "second", three: "third", five: "fifth", eight: "eighth", nine: "ninth", twelve: "twelfth",
};

function ordinal(word: string): string {
  if (IRREGULAR_ORDINALS[word]) return IRREGULAR_ORDINALS[word] as string;
  if (word.endsWith("y")) return `${word.slice(0, -1)}ieth`;
  return `${word}th`;
}

function numberWords(number: string, suffix: string | undefined, percent: boolean): string[] {
  let words: string[];
  if (/^\d{1,3}(,\d{3})+$/.test(number)) words = integerWords(number.replace(/,/g, ""));
  else if (/^\d+\.\d+$/.test(number)) {
    const [whole, fraction] = number.split(".") as [string, string];
    words = [...integerWords(whole), "point", ...[...fraction].map((d) => ONES[Number(d)] as string)];
  } else words = number.split(/[.,]/).flatMap(integerWords);
  if (suffix && words.length > 0 && /^[a-z]+$/.test(words[words.length - 1] as string)) {
    words[words.length - 1] = ordinal(words[words.length - 1] as string);
  }
  if (percent) words.push("percent");
  return words;
}

/** The normalised words of a text, in order, each with its raw token's range. */
export function normaliseWords(text: string): NormalWord[] {
  const out: NormalWord[] = [];
  for (const raw of text.matchAll(RAW_TOKEN)) {
    const start = raw.index ?? 0;
    const end = start + raw[0].length;
    const folded = raw[0].normalize("NFKD").replace(/\p{M}/gu, "").toLowerCase().replace(/['’ʼ]/g, "");
    for (const piece of folded.matchAll(PIECES)) {
      if (piece[1] !== undefined) {
        for (const word of numberWords(piece[1], piece[2], piece[3] !== undefined)) out.push({ word, start, end });
      } else out.push({ word: piece[0], start, end });
    }
  }
  return out;
}

/** Just the words. */
export function wordsOf(text: string): string[] {
  return normaliseWords(text).map((w) => w.word);
}
