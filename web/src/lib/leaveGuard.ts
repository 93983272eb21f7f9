// The app's own navigation asks the page it leaves first: a page holding something the user must
// answer for (a note whose save failed) registers a guard, and the side navigation runs through it.
//
//   const stop = guardLeaving((go) => leave(file, go));   // the page: ask, then `go` or stay
//   leaveThen(() => navigate("/dashboard"));              // the navigation
//
// One guard at a time: the newest registration holds, and its removal restores none.

type Guard = (go: () => void) => void;

let current: Guard | null = null;

/** Registers the page's guard; returns its removal. */
export function guardLeaving(guard: Guard): () => void {
  current = guard;
  return () => {
    if (current === guard) current = null;
  };
}

/** Whether a page asks before it is left. */
export const leavingIsGuarded = (): boolean => current !== null;

/** Runs `go` through the page's guard, or at once without one. */
export function leaveThen(go: () => void): void {
  if (current) current(go);
  else go();
}
