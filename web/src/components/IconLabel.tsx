// A control's icon with its text: the icon is decoration, the text stays the control's name (also
// where a narrow layout hides it from view, see `.icon-label__text` in the sheets).
//
// Usage:
//   <button type="button" data-tooltip="…"><IconLabel icon={Camera} label="Screenshot" /></button>

import type { LucideIcon } from "lucide-react";

export function IconLabel({ icon: Icon, label, size = 16 }: { icon: LucideIcon; label: string; size?: number }) {
  return (
    <>
      <Icon className="icon" size={size} strokeWidth={2} aria-hidden="true" focusable="false" />
      <span className="icon-label__text">{label}</span>
    </>
  );
}
