// "Name speakers": names for the meeting's voices, "Same person as" merges and automatic grouping
// by how the voices sound.

import { useEffect, useMemo, useRef, useState, type FormEvent } from "react";
import { Dialog, useSubmit } from "../components/PageParts";
import { clockText, speakerLabels, turnKey, type Similarity, type Turn } from "./meetingModel";
import {
  MAX_NAME,
  MAX_PEOPLE,
  canGroupVoices,
  checkSpeakerSave,
  groupVoices,
  normaliseGroups,
  peopleProblem,
  speakerSamples,
  suggestion,
  type SpeakerChanges,
} from "./speakers";

export interface NameSpeakersProps {
  turns: readonly Turn[];
  names: Readonly<Record<string, string>>;
  groups: Readonly<Record<string, string>>;
  similarity: Similarity | null;
  /** The shown key the dialog was opened from. */
  focusKey: string | null;
  onSubmit: (changes: SpeakerChanges) => Promise<string | null>;
  onShow: (key: string) => void;
  onClose: () => void;
}

export function NameSpeakersDialog({ turns, names, groups, similarity, focusKey, onSubmit, onShow, onClose }: NameSpeakersProps) {
  // One row per voice of the turns (before any merge), labelled in order of first appearance.
  const own = useMemo(() => speakerLabels(turns, {}, {}), [turns]);
  const rows = own.keys;
  const [typed, setTyped] = useState<Record<string, string>>(() => ({ ...names }));
  const [merges, setMerges] = useState<Record<string, string>>(() => {
    const current = normaliseGroups(groups);
    return Object.fromEntries(Object.entries(current).filter(([k]) => rows.includes(k)));
  });
  const [people, setPeople] = useState("");
  const [groupMessage, setGroupMessage] = useState<string | null>(null);
  const [fieldErrors, setFieldErrors] = useState<Record<string, string>>({});
  const { busy, error, setError, run } = useSubmit();
  const focusField = useRef<HTMLInputElement>(null);
  useEffect(() => focusField.current?.focus(), []);

  const effective = normaliseGroups(merges);
  const labelOf = (key: string) => {
    const name = (typed[key] ?? "").trim();
    return name !== "" ? name : own.defaultLabel[key] ?? "Them";
  };
  const optionLabel = (key: string) => {
    const name = (typed[key] ?? "").trim();
    return name !== "" ? `${name} (${own.defaultLabel[key]})` : own.defaultLabel[key]!;
  };
  // The row the dialog opened from: the focus key itself, or the first voice merged into it.
  const focusRow = focusKey !== null ? (rows.includes(focusKey) ? focusKey : rows.find((k) => effective[k] === focusKey) ?? null) : null;
  const groupable = canGroupVoices(similarity);

  const merge = (row: string, target: string | null) => {
    setMerges((m) => {
      const next = { ...m };
      if (target === null) delete next[row];
      else next[row] = target;
      return next;
    });
    if (target !== null && (typed[row] ?? "").trim() !== "" && (typed[target] ?? "").trim() === "") {
      setTyped((t) => ({ ...t, [target]: t[row]! }));
    }
  };

  const group = () => {
    const problem = peopleProblem(people);
    if (problem) return setGroupMessage(problem);
    const result = groupVoices(rows, merges, similarity, Number(people.trim()));
    setMerges(result.groups);
    setGroupMessage(result.message);
  };

  const submit = (e: FormEvent) => {
    e.preventDefault();
    const check = checkSpeakerSave(rows, typed, merges);
    if (!check.ok) {
      setFieldErrors(check.fields);
      setError(check.message);
      return;
    }
    setFieldErrors({});
    void run(() => onSubmit(check.changes));
  };

  const hint = groupable ? "Olvarn can group the voices by how they sound." : "This meeting was saved without voice matching, so group the voices with “Same person as”.";
  return (
    <Dialog title="Name speakers" onClose={onClose} busy={busy} className="dialog--wide name-speakers">
      <form onSubmit={submit}>
        <p>Olvarn keeps no audio, so each voice shows what it said. Leave a name empty to keep the default, and use “Same person as” when two voices are one person. Saving writes the notes again with the names.</p>
        <fieldset className="group-voices" disabled={busy || !groupable}>
          <label>
            People in the call, you included
            <input type="number" min={2} max={MAX_PEOPLE} value={people} onChange={(e) => setPeople(e.target.value)} />
          </label>
          <button type="button" onClick={group}>Group voices</button>
        </fieldset>
        <p className="field__help">{groupMessage ?? hint}</p>
        <ul className="speaker-rows">
          {rows.map((key) => {
            const label = own.defaultLabel[key]!;
            const target = effective[key] ?? null;
            const rawTarget = merges[key] ?? "";
            const samples = speakerSamples(turns, [key], turnKey);
            const suggested = key !== "you" && target === null ? suggestion(key, rows, merges, similarity) : null;
            const fieldId = `speaker-name-${key}`;
            return (
              <li key={key} className="speaker-row" data-speaker={key}>
                <h3>{label}</h3>
                <ul className="speaker-row__samples">
                  {samples.map((s, i) => (
                    <li key={i}><span className="turn__time">{clockText(s.startMs)}</span> {s.text}</li>
                  ))}
                </ul>
                <button type="button" disabled={busy} onClick={() => onShow(target ?? key)}>Show in transcript</button>
                {key !== "you" && (
                  <>
                    <label className="field">
                      Same person as
                      <select value={rawTarget} disabled={busy} onChange={(e) => merge(key, e.target.value === "" ? null : e.target.value)}>
                        <option value="">No one else</option>
                        {rows.filter((k) => k !== key && k !== "you").map((k) => <option key={k} value={k}>{optionLabel(k)}</option>)}
                      </select>
                    </label>
                    {target !== null && <p className="speaker-row__merged">{`Merged into ${labelOf(target)}`}</p>}
                    {suggested !== null && (
                      <p className="speaker-row__suggestion">
                        {`Sounds like ${labelOf(suggested)}.`}{" "}
                        <button type="button" disabled={busy} aria-label={`Same person: put ${labelOf(key)} with ${labelOf(suggested)}`} onClick={() => merge(key, suggested)}>Same person</button>
                      </p>
                    )}
                  </>
                )}
                {target === null && (
                  <label className="field">
                    {`Name for ${label}`}
                    <input
                      id={fieldId}
                      ref={key === focusRow ? focusField : undefined}
                      value={typed[key] ?? ""}
                      maxLength={MAX_NAME}
                      placeholder={label}
                      disabled={busy}
                      aria-invalid={fieldErrors[key] !== undefined}
                      aria-describedby={fieldErrors[key] ? `${fieldId}-error` : undefined}
                      onChange={(e) => setTyped((t) => ({ ...t, [key]: e.target.value }))}
                    />
                  </label>
                )}
                {fieldErrors[key] && <p id={`${fieldId}-error`} className="field__error">{fieldErrors[key]}</p>}
              </li>
            );
          })}
        </ul>
        {error && <p role="alert" className="field__error">{error}</p>}
        <div className="dialog__actions">
          <button type="button" disabled={busy} onClick={onClose}>Cancel</button>
          <button type="submit" disabled={busy}>{busy ? "Saving…" : "Save names"}</button>
        </div>
      </form>
    </Dialog>
  );
}
