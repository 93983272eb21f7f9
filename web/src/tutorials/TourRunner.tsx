// Draws one guided tour over the real interface. The runner finds each step's target itself
// (polling every animation frame up to the step's wait), marks it, and hands only the current
// step to react-joyride, which places the tooltip and the spotlight.
//
// Usage:
//   <TourRunner steps={steps} index={index} onIndexChange={setIndex} onEnd={(how) => …} variant="page" run />

import { useEffect, useRef, useState } from "react";
import { Joyride, type Step, type TooltipRenderProps } from "react-joyride";
import { Mascot } from "../components/Mascot";
import { FOCUSABLE } from "../components/Modal";
import { isInteractive, moveFrom, tooltipView, waitMsOf, type TourDirection, type TourEnd, type TourStep } from "./tourRules";
import "./tours.css";

export interface TourRunnerProps {
  steps: readonly TourStep[];
  index: number;
  onIndexChange: (index: number) => void;
  onEnd: (how: TourEnd) => void;
  variant: "page" | "overlay";
  run: boolean;
}

interface TooltipData {
  step: TourStep;
  index: number;
  total: number;
  overlay: boolean;
  go: (direction: TourDirection) => void;
  skip: () => void;
  /** The control the step asks the user to use, when it takes focus; else the tooltip's own button. */
  use: HTMLElement | null;
}

function Tooltip({ step, tooltipProps }: TooltipRenderProps) {
  const data = step.data as TooltipData;
  const view = tooltipView(data.step, data.index, data.total);
  const { step: tour } = data;
  // Each step takes focus as it shows: on the control it asks for, else on its main button, so
  // that Enter answers it.
  const primary = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    (data.use ?? primary.current)?.focus({ preventScroll: true });
    // Once per step: a new step mounts a new tooltip.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return (
    <div
      {...tooltipProps}
      role="dialog"
      aria-modal={false}
      aria-labelledby="tour-title"
      data-tour-tooltip=""
      data-tour-step={tour.id}
      className={data.overlay ? "tour-tooltip tour-tooltip--overlay" : "tour-tooltip"}
    >
      <div className="tour-tooltip__head">
        <Mascot pose="vyring" className="tour-tooltip__mascot" />
        <span className="tour-tooltip__count">{view.count}</span>
      </div>
      <h2 id="tour-title">{tour.title}</h2>
      <p>{tour.body}</p>
      {tour.waitFor !== undefined && <p className="tour-tooltip__wait">{tour.waitFor}</p>}
      <div className="tour-tooltip__buttons">
        {view.skip && (
          <button type="button" className="tour-tooltip__skip" onClick={data.skip}>
            Skip tour
          </button>
        )}
        {view.secondary !== null && (
          <button type="button" className="tour-tooltip__secondary" onClick={() => (tour.onSecondary ? tour.onSecondary() : data.go("forward"))}>
            {view.secondary}
          </button>
        )}
        {view.back && (
          <button type="button" onClick={() => data.go("backward")}>
            Back
          </button>
        )}
        <button type="button" ref={primary} className="tour-tooltip__primary" onClick={() => (tour.onPrimary ? tour.onPrimary() : data.go("forward"))}>
          {view.primary}
        </button>
      </div>
    </div>
  );
}

export function TourRunner({ steps, index, onIndexChange, onEnd, variant, run }: TourRunnerProps) {
  const direction = useRef<TourDirection>("forward");
  const [target, setTarget] = useState<{ index: number; element: Element | "body" } | null>(null);
  const step = steps[index];
  const total = steps.length;

  const latest = useRef({ onIndexChange, onEnd, total });
  latest.current = { onIndexChange, onEnd, total };
  const go = (towards: TourDirection, from: number) => {
    direction.current = towards;
    const move = moveFrom(from, towards, latest.current.total);
    if (move.kind === "end") latest.current.onEnd(move.how);
    else latest.current.onIndexChange(move.index);
  };

  // Find the target; a target that never appears moves the tour on in the direction of travel.
  useEffect(() => {
    setTarget(null);
    if (!run || !step) return;
    if (step.target === "body") {
      setTarget({ index, element: "body" });
      return;
    }
    const deadline = performance.now() + waitMsOf(step);
    let frame = 0;
    const look = () => {
      const element = document.querySelector(step.target);
      if (element) {
        setTarget({ index, element });
        return;
      }
      if (performance.now() >= deadline) {
        go(direction.current, index);
        return;
      }
      frame = requestAnimationFrame(look);
    };
    look();
    return () => cancelAnimationFrame(frame);
    // The step is looked up again whenever the index or the list changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [run, index, steps]);

  // Mark the target while its step is shown.
  const element = target !== null && target.index === index ? target.element : null;
  const interactive = step ? isInteractive(step) : false;
  useEffect(() => {
    if (!(element instanceof Element)) return;
    element.setAttribute("data-tour-active", "");
    if (!interactive) element.setAttribute("data-tour-block", "");
    return () => {
      element.removeAttribute("data-tour-active");
      element.removeAttribute("data-tour-block");
    };
  }, [element, interactive]);

  // Focus goes back where it was when the tour began, if the tour still holds it as it ends.
  useEffect(() => {
    if (!run) return;
    const before = document.activeElement;
    return () => {
      const at = document.activeElement;
      const lost = at === null || at === document.body || at.closest("[data-tour-tooltip]") !== null;
      if (lost && before instanceof HTMLElement && before.isConnected) before.focus({ preventScroll: true });
    };
  }, [run]);

  if (!run || !step || element === null) return null;
  const overlay = variant === "overlay";
  const use = interactive && element instanceof HTMLElement && element.matches(FOCUSABLE) ? element : null;
  const data: TooltipData = { step, index, total, overlay, go: (d) => go(d, index), skip: () => onEnd("skipped"), use };
  const joyStep: Step = {
    id: step.id,
    target: element === "body" ? "body" : (element as HTMLElement),
    content: step.body,
    title: step.title,
    placement: element === "body" ? "center" : (step.placement ?? "auto"),
    data,
  };
  if (step.spotlight !== undefined) joyStep.spotlightTarget = step.spotlight;
  return (
    <Joyride
      key={`${step.id}-${index}`}
      steps={[joyStep]}
      stepIndex={0}
      run
      continuous
      tooltipComponent={Tooltip}
      floatingOptions={overlay ? { hideArrow: true } : {}}
      options={{
        skipBeacon: true,
        hideOverlay: false,
        disableFocusTrap: true,
        dismissKeyAction: false,
        overlayClickAction: false,
        blockTargetInteraction: !interactive,
        scrollOffset: 96,
        skipScroll: overlay,
        zIndex: 1000,
        offset: 12,
        width: overlay ? 288 : 340,
        spotlightPadding: step.spotlightPadding ?? (overlay ? 6 : 8),
        spotlightRadius: overlay ? 10 : 14,
      }}
      styles={{ tooltip: { width: overlay ? 288 : 340 } }}
    />
  );
}
