// Icons must come from the icon library: a symbol or emoji character in a button is drawn from
// whatever fonts the user has, and this web engine shows most of them as empty boxes.

const GLYPH = /[^\x20-\x7e\p{L}\p{N}…’“”–—]/u;

/** The buttons under the root whose text holds a symbol character, by their accessible name. */
export function glyphButtons(root: ParentNode): string[] {
  return Array.from(root.querySelectorAll("button"))
    .filter((b) => GLYPH.test(b.textContent ?? ""))
    .map((b) => `${b.getAttribute("aria-label") ?? ""}: ${b.textContent ?? ""}`);
}

/** The buttons under the root that show nothing: neither text nor an icon. */
export function blankButtons(root: ParentNode): string[] {
  return Array.from(root.querySelectorAll("button"))
    .filter((b) => (b.textContent ?? "").trim() === "" && !b.querySelector("svg"))
    .map((b) => b.getAttribute("aria-label") ?? b.outerHTML);
}

/** The symbol characters (emoji, dingbats, arrows, maths signs) in the text under the root. */
export function symbolCharacters(root: Node): string[] {
  return Array.from((root.textContent ?? "").matchAll(/[\p{So}\p{Sm}]/gu), (m) => m[0]);
}
