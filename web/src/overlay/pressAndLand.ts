// Focus for a control that goes away once it is pressed (a card's Answer or Ask again): it lands on
// a place around the control that stays, instead of falling to the page.
//
// Usage:
//   <button onClick={(e) => pressAndLand(e.currentTarget, (b) => b.closest("article"), () => onAnswer(id))}>

/** Runs `press`, then focuses what `landing` found around `button` before the press. */
export function pressAndLand(button: HTMLElement, landing: (button: HTMLElement) => HTMLElement | null, press: () => void): void {
  const place = landing(button);
  press();
  if (place?.isConnected) place.focus({ preventScroll: true });
}
