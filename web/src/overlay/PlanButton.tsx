// The button that ends the session for Plan and usage, offered where the chat or the transcript says an allowance is used up.

import { Gauge } from "lucide-react";
import { IconLabel } from "../components/IconLabel";

/** The button that ends the session for Plan and usage, where a used-up allowance is told. */
export function PlanButton({ onOpenPlan }: { onOpenPlan: () => void }) {
  return (
    <button type="button" className="tool-button plan-button" data-tooltip="End this session and open Plan and usage." onClick={onOpenPlan}>
      <IconLabel icon={Gauge} label="Plan and usage" />
    </button>
  );
}
