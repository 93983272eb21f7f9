// "Script": none, or one of the library's scripts, for the dialogs that start a session.

import { useLibraryBackend } from "../library/backend";
import { allFiles, displayPath } from "../library/names";
import { useLibraryListing } from "../library/stores";

export function ScriptPicker({ value, onChange }: { value: string | null; onChange: (path: string | null) => void }) {
  const backend = useLibraryBackend();
  const listing = useLibraryListing("scripts");
  const scripts = allFiles(listing.tree).map((n) => n.path);
  const options = value !== null && !scripts.includes(value) ? [value, ...scripts] : scripts;
  let help: string;
  if (!backend.available()) help = "Scripts need the Olvarn desktop app.";
  else if (listing.load.state === "loading") help = "Looking for your scripts…";
  else if (listing.load.state === "error") help = "Could not list your scripts. You can still pick one in TeleVyr.";
  else if (scripts.length === 0) help = "No scripts yet. Write one on the Scripts page.";
  else if (value !== null) help = "The session opens on TeleVyr with this script, ready to read.";
  else help = "Pick one to read in TeleVyr.";
  return (
    <div className="field">
      <label>
        Script
        <select disabled={options.length === 0} value={value ?? ""} onChange={(e) => onChange(e.target.value === "" ? null : e.target.value)}>
          <option value="">No script</option>
          {options.map((p) => <option key={p} value={p}>{displayPath(p)}</option>)}
        </select>
      </label>
      <p className="field__help">{help}</p>
    </div>
  );
}
