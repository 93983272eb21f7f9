// The mascot in one of its poses, drawn from the brand images the build renders into "/brand/".
// It is decoration: the text beside it says what it means.
//
// Usage:
//   <Mascot pose="listening" className="transcript-panel__mascot" />

export type MascotPoseName = "vyring" | "incognito" | "listening" | "noticing" | "withyou";

export function Mascot({ pose, className }: { pose: MascotPoseName; className?: string }) {
  return (
    <img
      className={`mascot mascot--${pose}${className ? ` ${className}` : ""}`}
      src={`/brand/mascot-${pose}-256.webp`}
      alt=""
      aria-hidden="true"
      draggable={false}
      data-pose={pose}
    />
  );
}
