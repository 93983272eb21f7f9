// The splitter between two columns, sizing the column on its right as a whole percentage of the
// splitter's parent: dragging moves the edge, Left and Right step by 2, Home and End go to the
// bounds and a double click goes back to the default width.
//
// Usage:
//   <ColumnSplitter label="Resize panels" range={TRANSCRIPT_RANGE} width={w} onWidth={setW}
//                   valueText={(w) => `Transcript ${w}% of the width`} />

export interface WidthRange {
  min: number;
  max: number;
  initial: number;
}

/** A column width in whole percent within the range. */
export function clampWidth(percent: number, range: WidthRange): number {
  return Math.min(range.max, Math.max(range.min, Math.round(percent)));
}

/** The width after a key on the splitter, or null for keys it does not take. */
export function splitterKey(key: string, width: number, range: WidthRange): number | null {
  switch (key) {
    case "ArrowLeft":
      return clampWidth(width + 2, range);
    case "ArrowRight":
      return clampWidth(width - 2, range);
    case "Home":
      return range.min;
    case "End":
      return range.max;
    default:
      return null;
  }
}

export interface ColumnSplitterProps {
  label: string;
  range: WidthRange;
  width: number;
  onWidth: (width: number) => void;
  valueText: (width: number) => string;
}

export function ColumnSplitter({ label, range, width, onWidth, valueText }: ColumnSplitterProps) {
  return (
    <div
      className="splitter"
      role="separator"
      aria-label={label}
      aria-orientation="vertical"
      aria-valuemin={range.min}
      aria-valuemax={range.max}
      aria-valuenow={width}
      aria-valuetext={valueText(width)}
      tabIndex={0}
      onKeyDown={(e) => {
        const next = splitterKey(e.key, width, range);
        if (next === null) return;
        e.preventDefault();
        onWidth(next);
      }}
      onDoubleClick={() => onWidth(range.initial)}
      onPointerDown={(e) => {
        const area = e.currentTarget.parentElement?.getBoundingClientRect();
        if (!area || area.width <= 0) return;
        e.currentTarget.setPointerCapture?.(e.pointerId);
        const onMove = (m: PointerEvent) => onWidth(clampWidth(((area.right - m.clientX) / area.width) * 100, range));
        const onUp = () => {
          window.removeEventListener("pointermove", onMove);
          window.removeEventListener("pointerup", onUp);
          window.removeEventListener("pointercancel", onUp);
        };
        window.addEventListener("pointermove", onMove);
        window.addEventListener("pointerup", onUp);
        window.addEventListener("pointercancel", onUp);
      }}
    />
  );
}
