// The capacity meter of a knowledge base: a bar for the share of the token budget in use, and the
// short capacity text under it. Cards, the base's page and the add dialog's footer all show it.

import { CAPACITY_TOKENS, capacityShort } from "./kbModel";

export function CapacityMeter({ tokens, label }: { tokens: number; label: string }) {
  const over = tokens > CAPACITY_TOKENS;
  return (
    <div className={over ? "meter meter--over" : "meter"}>
      <div
        role="meter"
        aria-label={label}
        aria-valuemin={0}
        aria-valuemax={CAPACITY_TOKENS}
        aria-valuenow={Math.min(tokens, CAPACITY_TOKENS)}
        aria-valuetext={`${tokens.toLocaleString("en-US")} of 48,000 tokens`}
        className="meter__bar"
        style={{ width: `${Math.min(100, (tokens / CAPACITY_TOKENS) * 100)}%` }}
      />
      <span className="meter__label">{capacityShort(tokens)}</span>
    </div>
  );
}
