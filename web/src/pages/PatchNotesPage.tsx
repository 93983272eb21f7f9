import changelog from "../../../CHANGELOG.md?raw";
import { MarkdownView } from "../components/MarkdownView";
import { formatReleaseDate, notesUnderRelease, parseChangelog, type ReleaseEntry } from "../lib/changelog";

const RELEASES = parseChangelog(changelog);

export function PatchNotesList({ releases }: { releases: readonly ReleaseEntry[] }) {
  if (releases.length === 0) return <p>No patch notes yet. Check back after the next release.</p>;
  return (
    <ol aria-label="Release history" className="releases">
      {releases.map((r, i) => (
        <li key={r.version} className="card release">
          <div className="release__head">
            <h2>{`Version ${r.version}`}</h2>
            {i === 0 && <span className="badge">Latest</span>}
            <time dateTime={r.date}>{formatReleaseDate(r.date)}</time>
          </div>
          <MarkdownView text={notesUnderRelease(r.notes)} document />
        </li>
      ))}
    </ol>
  );
}

export default function PatchNotesPage() {
  return (
    <main className="page">
      <header className="page__header">
        <h1>Patch notes</h1>
        <p>What's new, improved and fixed in each Olvarn release.</p>
      </header>
      <PatchNotesList releases={RELEASES} />
    </main>
  );
}
