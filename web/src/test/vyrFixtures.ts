// A card record for the overlay's tests: a detecting auto card with no question, answer or times,
// with the fields a test cares about laid over it.
import type { Vyr } from "../overlay/vyrs";

export function vyrRecord(over: Partial<Vyr> = {}): Vyr {
  return {
    vyrId: "vyr-1-1",
    revision: 1,
    mode: "auto",
    status: "detecting",
    triggerTurnIds: [],
    answer: "",
    questionEndMs: 0,
    createdAtMs: 0,
    emittedAtMs: 0,
    ...over,
  };
}
