// Words that promise the overlay stays out of other people's view. Before a session nothing knows
// whether this desktop can keep the overlay out of screen captures, so no text shown then may say so.

const CLAIM = /\bhidden\b|\bhide[sd]? from\b|only you (?:can )?see|invisible|private overlay|can(?:'|no)t see|not (?:in|see) (?:the |your )?screen[- ]?shar/i;

/** The text under a node as it reads, one space between its pieces. */
export function readText(root: Node): string {
  const pieces: string[] = [];
  const walker = root.ownerDocument!.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n !== null; n = walker.nextNode()) pieces.push(n.textContent ?? "");
  return pieces.join(" ").replace(/\s+/g, " ");
}

/** The sentences of a text that promise the overlay is kept out of view. */
export function hidingClaims(text: string): string[] {
  return text.split(/(?<=[.!?])\s+/).filter((sentence) => CLAIM.test(sentence));
}
