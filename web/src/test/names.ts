// A control's accessible name must contain the label it shows, so that a user who says or types
// what they see (voice control, a screen reader's search) finds it. The label shown is the
// control's text, less what is hidden from view or from readers; a label of one character or of
// symbols only is not read as words and is left out, as the accessibility engine does.

const CONTROLS = 'button, a[href], [role="tab"], [role="menuitem"], [role="switch"], [role="link"]';

const normal = (text: string) => text.toLowerCase().replace(/[^\p{L}\p{N}]+/gu, " ").trim();

/** The text a control shows: its own, without hidden parts or parts for readers only. */
export function shownLabel(control: Element): string {
  const copy = control.cloneNode(true) as Element;
  copy.querySelectorAll('[aria-hidden="true"], .visually-hidden, [hidden]').forEach((e) => e.remove());
  return (copy.textContent ?? "").replace(/\s+/g, " ").trim();
}

/** The controls under the root named (by `aria-label`) without the label they show, as "name: label". */
export function namesWithoutLabel(root: ParentNode): string[] {
  return Array.from(root.querySelectorAll(CONTROLS))
    .filter((c) => {
      const name = c.getAttribute("aria-label");
      const shown = normal(shownLabel(c));
      return name !== null && shown.replace(/ /g, "").length > 1 && !` ${normal(name)} `.includes(` ${shown} `);
    })
    .map((c) => `${c.getAttribute("aria-label")}: ${shownLabel(c)}`);
}
