// The library's editors: the Markdown source editor with its formatting bar, the rich note
// editor, the note editor that switches between them, and the save status line they share.

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ClipboardEvent, type KeyboardEvent, type ReactNode, type RefObject } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { Bold, Code, Heading1, Heading2, Italic, Link, List, ListChecks, ListOrdered, Pilcrow, Quote, Strikethrough } from "lucide-react";
import { afterNextPaint, chunkElements, markdownChunks, markdownElements, MarkdownView, type MarkdownChunk } from "../components/MarkdownView";
import { readNoteMode, writeNoteMode, type NoteMode } from "../lib/storage";
import type { SaveState } from "./documentStore";
import {
  applyEdit, continueList, insertImageLine, insertLink, toggleChecks, toggleInline, toggleLineFormat,
  type EditState, type InlineMark, type LineFormat,
} from "./formatting";
import { imageMarkdown, MAX_IMAGE_WIDTH, MIN_IMAGE_WIDTH } from "./markdown";
import type { LibraryKind } from "./names";
import { clipboardImage, IMAGE_ADDING, loadNoteImages, useNoteImagePaste } from "./noteImages";
import { keepSources, richToMarkdown } from "./richMarkdown";

const isMac = () => typeof navigator !== "undefined" && /Mac/i.test(navigator.platform);
const shortcut = (key: string) => (isMac() ? `⌘${key.replace("Enter", "↩")}` : `Ctrl+${key}`);

export const SAVE_TEXTS: Record<Exclude<SaveState["state"], "error">, string> = {
  idle: "",
  pending: "Unsaved changes",
  saving: "Saving…",
  saved: "Saved",
  conflict: "This file changed on disk.",
};

export function saveText(save: SaveState): string {
  return save.state === "error" ? `Not saved. ${save.message}` : SAVE_TEXTS[save.state];
}

export interface SaveStatusProps {
  save: SaveState;
  imageMessage?: string | null;
  imageBusy?: boolean;
  onReload?: () => void;
  onKeepMine?: () => void;
  onSaveAgain?: () => void;
}

export function SaveStatusLine({ save, imageMessage, imageBusy, onReload, onKeepMine, onSaveAgain }: SaveStatusProps) {
  const image = imageMessage && !imageBusy && imageMessage !== IMAGE_ADDING ? imageMessage : null;
  const text = image ?? (imageMessage === IMAGE_ADDING ? IMAGE_ADDING : saveText(save));
  const failed = image !== null || save.state === "error" || save.state === "conflict";
  return (
    <div className={`save-status${failed ? " save-status--error" : ""}`} data-state={save.state}>
      <span className="save-status__text" role="status">{text}</span>
      {save.state === "conflict" && (
        <>
          <button type="button" onClick={onReload}>Reload</button>
          <button type="button" onClick={onKeepMine}>Keep mine</button>
        </>
      )}
      {save.state === "error" && <button type="button" onClick={onSaveAgain}>Save again</button>}
    </div>
  );
}

/** Runs the handler when the page is about to unload. */
function useUnloadFlush(handler: (() => void) | undefined) {
  const ref = useRef(handler);
  ref.current = handler;
  useEffect(() => {
    const run = () => ref.current?.();
    window.addEventListener("beforeunload", run);
    return () => window.removeEventListener("beforeunload", run);
  }, []);
}

// Toolbar icons are drawn by the icon library, never as characters of the user's fonts.
const icon = (Icon: typeof Link) => <Icon size={16} aria-hidden="true" focusable="false" />;

interface ToolButton {
  label: string;
  text: ReactNode;
  keys?: string;
  run: () => void;
}

/** The toolbar's buttons that take focus, in order: its own and those of its end part. */
const barButtons = (bar: HTMLElement | null) =>
  bar ? Array.from(bar.querySelectorAll<HTMLButtonElement>("button:not(:disabled)")) : [];

/**
 * The formatting bar: one Tab stop, the button used last (the first at the start); Left and Right
 * move among its buttons, wrapping round, Home and End go to the first and the last. Each button
 * shows its icon, is named by its label and tells its name and keys on hover.
 */
function Toolbar({ label, groups, end, disabled }: { label: string; groups: ToolButton[][]; end?: ReactNode; disabled?: boolean }) {
  const bar = useRef<HTMLDivElement>(null);
  const current = useRef(0);
  const rove = useCallback(() => {
    const buttons = barButtons(bar.current);
    const stop = buttons[Math.min(current.current, buttons.length - 1)];
    bar.current?.querySelectorAll("button").forEach((b) => (b.tabIndex = b === stop ? 0 : -1));
  }, []);
  // The buttons' tab stops follow every drawing: a button may have been disabled or added.
  useLayoutEffect(rove);
  const onFocus = (event: React.FocusEvent<HTMLDivElement>) => {
    const at = barButtons(bar.current).indexOf(event.target as Element as HTMLButtonElement);
    if (at < 0 || at === current.current) return;
    current.current = at;
    rove();
  };
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
    const buttons = barButtons(bar.current);
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    if (at < 0) return;
    const next =
      event.key === "ArrowRight" ? at + 1 : event.key === "ArrowLeft" ? at - 1 : event.key === "Home" ? 0 : event.key === "End" ? buttons.length - 1 : null;
    if (next === null) return;
    event.preventDefault();
    buttons[(next + buttons.length) % buttons.length]?.focus();
  };
  return (
    <div ref={bar} role="toolbar" aria-label={label} aria-orientation="horizontal" className="format-bar" onKeyDown={onKeyDown} onFocus={onFocus}>
      {groups.map((group, g) => (
        <div key={g} role="group" className="format-bar__group">
          {group.map((b) => (
            <button
              key={b.label}
              type="button"
              className="format-bar__button"
              aria-label={b.label}
              aria-keyshortcuts={b.keys && !b.keys.includes(" ") ? b.keys.replace("Ctrl", "Control").replace("⌘", "Meta+") : undefined}
              title={b.keys ? `${b.label} (${b.keys})` : b.label}
              disabled={disabled}
              onMouseDown={(e) => e.preventDefault()}
              onClick={b.run}
            >
              {b.text}
            </button>
          ))}
        </div>
      ))}
      {end}
    </div>
  );
}

export interface SourceEditorProps {
  label: string;
  value: string;
  onChange: (text: string) => void;
  onBlur?: () => void;
  save: SaveState;
  onReload?: () => void;
  onKeepMine?: () => void;
  onRetry?: () => void;
  textareaRef?: RefObject<HTMLTextAreaElement | null>;
  placeholder?: string;
  formatting?: boolean;
  images?: { kind: LibraryKind; note: string } | null;
  toolbarEnd?: ReactNode;
  readOnly?: boolean;
}

export function SourceEditor(props: SourceEditorProps) {
  const { label, value, onChange, onBlur, save, onReload, onKeepMine, onRetry, placeholder, formatting = false, images, toolbarEnd, readOnly } = props;
  const ownRef = useRef<HTMLTextAreaElement | null>(null);
  const ref = props.textareaRef ?? ownRef;
  const paste = useNoteImagePaste(images?.kind ?? "notes", images?.note ?? null);
  useUnloadFlush(onBlur);

  const run = (command: (s: EditState) => EditState | null) => {
    const area = ref.current;
    if (!area || readOnly) return false;
    const next = command({ text: area.value, start: area.selectionStart, end: area.selectionEnd });
    if (!next) return false;
    applyEdit(area, next, onChange);
    return true;
  };
  const inline = (mark: InlineMark) => () => void run((s) => toggleInline(s, mark));
  const line = (format: LineFormat) => () => void run((s) => toggleLineFormat(s, format));

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (!formatting || readOnly || event.nativeEvent.isComposing) return;
    const mod = isMac() ? event.metaKey : event.ctrlKey;
    if (mod && !event.shiftKey && !event.altKey) {
      const key = event.key.toLowerCase();
      const done =
        key === "b" ? run((s) => toggleInline(s, "bold")) :
        key === "i" ? run((s) => toggleInline(s, "italic")) :
        key === "k" ? run(insertLink) :
        key === "enter" ? run(toggleChecks) : null;
      if (done !== null) event.preventDefault();
      return;
    }
    if (event.key === "Enter" && !event.shiftKey && !event.altKey && !event.ctrlKey && !event.metaKey) {
      if (run(continueList)) event.preventDefault();
    }
  };

  const onPaste = (event: ClipboardEvent<HTMLTextAreaElement>) => {
    if (!images || !paste.enabled || readOnly) return;
    const file = clipboardImage(event.clipboardData);
    if (!file) return;
    event.preventDefault();
    const area = event.currentTarget;
    const start = area.selectionStart;
    const end = area.selectionEnd;
    void paste.paste(file).then((src) => {
      if (src !== null) applyEdit(area, insertImageLine(area.value, start, end, imageMarkdown("image", src)), onChange);
    });
  };

  return (
    <div className="source-editor">
      {formatting && (
        <Toolbar
          label="Formatting"
          disabled={readOnly}
          end={toolbarEnd}
          groups={[
            [
              { label: "Bold", text: icon(Bold), keys: shortcut("B"), run: inline("bold") },
              { label: "Italic", text: icon(Italic), keys: shortcut("I"), run: inline("italic") },
              { label: "Strikethrough", text: icon(Strikethrough), run: inline("strike") },
            ],
            [
              { label: "Heading 1", text: icon(Heading1), run: line("h1") },
              { label: "Heading 2", text: icon(Heading2), run: line("h2") },
            ],
            [
              { label: "Bulleted list", text: icon(List), run: line("bullet") },
              { label: "Numbered list", text: icon(ListOrdered), run: line("numbered") },
              { label: "Checklist", text: icon(ListChecks), keys: `${shortcut("Enter")} checks an item`, run: line("check") },
            ],
            [
              { label: "Quote", text: icon(Quote), run: line("quote") },
              { label: "Code", text: icon(Code), run: inline("code") },
              { label: "Link", text: icon(Link), keys: shortcut("K"), run: () => void run(insertLink) },
            ],
          ]}
        />
      )}
      <textarea
        ref={ref}
        aria-label={label}
        className={formatting ? "source-editor__text source-editor__text--source" : "source-editor__text"}
        spellCheck
        value={value}
        placeholder={placeholder}
        readOnly={readOnly}
        onChange={(e) => {
          paste.clear();
          onChange(e.target.value);
        }}
        onBlur={onBlur}
        onKeyDown={onKeyDown}
        onPaste={onPaste}
      />
      <SaveStatusLine
        save={save}
        imageMessage={paste.message}
        imageBusy={paste.busy}
        onReload={onReload}
        onKeepMine={onKeepMine}
        onSaveAgain={onRetry ?? onBlur}
      />
    </div>
  );
}

export interface RichNoteEditorProps {
  kind: LibraryKind;
  note: string;
  value: string;
  onChange: (text: string) => void;
  onBlur?: () => void;
  save: SaveState;
  onReload?: () => void;
  onKeepMine?: () => void;
  onRetry?: () => void;
  readOnly?: boolean;
  toolbarEnd?: ReactNode;
  placeholder?: string;
}

// A long note is rendered in sections, one per piece of its text (markdownChunks): each section
// keeps its own blocks' sources (keepSources), so the first screen is ready at once and the rest
// is added after each painted frame. Pieces not yet in the page are written back from their
// source, so an edit made meanwhile neither loses nor repeats any of them.
const SECTION = "mdSection";
const isSection = (node: Node): node is HTMLElement => node instanceof HTMLElement && node.dataset[SECTION] !== undefined;

interface Sections {
  chunks: MarkdownChunk[];
  /** The pieces before this one are in the page. */
  next: number;
  /** The note's white space after its last block. */
  trail: string;
  cancel: (() => void) | null;
  /** Each section's Markdown, until an edit inside it (seen by `watchSections`) drops it. */
  written: WeakMap<Node, string>;
  catchUp: () => void;
  /** The note's line break (that of its first line), for the blank line put between pieces. */
  newline: string;
}

const blankLineAtEnd = /(?:\r\n?|\n)[^\S\r\n]*(?:\r\n?|\n)[^\S\r\n]*$/;
const breakAtEnd = /(?:\r\n?|\n)$/;

/** The Markdown of a note rendered in sections, with the pieces still to come as they are. */
function sectionsMarkdown(region: HTMLElement, sections: Sections): string {
  sections.catchUp();
  const pieces: string[] = [];
  let loose: Node[] = [];
  // What editing left outside the sections is written anew.
  const flushLoose = () => {
    if (loose.length === 0) return;
    const holder = document.createElement("div");
    for (const node of loose) holder.append(node.cloneNode(true));
    pieces.push(richToMarkdown(holder));
    loose = [];
  };
  for (const node of Array.from(region.childNodes)) {
    if (!isSection(node)) {
      loose.push(node);
      continue;
    }
    flushLoose();
    let md = sections.written.get(node);
    if (md === undefined) {
      md = richToMarkdown(node);
      sections.written.set(node, md);
    }
    pieces.push(md);
  }
  flushLoose();
  for (const chunk of sections.chunks.slice(sections.next)) pieces.push(chunk.source);
  let out = "";
  for (const piece of pieces) {
    if (piece.trim() === "") continue;
    // An untouched piece ends with the blank lines before the next one; others get one.
    if (out !== "" && !blankLineAtEnd.test(out)) out += breakAtEnd.test(out) ? sections.newline : sections.newline.repeat(2);
    out += piece;
  }
  return out === "" ? "" : out.trimEnd() + sections.trail;
}

/**
 * Drops a section's Markdown whenever anything inside it changes, so that a keystroke converts
 * only the section it landed in; returns the watch's end.
 */
function watchSections(region: HTMLElement, sections: Sections): () => void {
  const drop = (records: MutationRecord[]) => {
    for (const record of records) {
      let node: Node | null = record.target;
      while (node && node.parentNode !== region) node = node.parentNode;
      if (node) sections.written.delete(node);
    }
  };
  const observer = new MutationObserver(drop);
  observer.observe(region, { subtree: true, childList: true, characterData: true, attributes: true });
  // A conversion right after an edit, before the observer has been told of it.
  sections.catchUp = () => drop(observer.takeRecords());
  return () => observer.disconnect();
}

/** Blocks for the caret before a leading image, after a trailing one and in empty paragraphs. */
function caretBlocks(region: HTMLElement, whole = true) {
  const sections = Array.from(region.children).filter(isSection);
  const top = sections[0] ?? region;
  const bottom = sections[sections.length - 1] ?? region;
  const first = top.firstElementChild;
  if (!first || first.tagName === "FIGURE") top.prepend(document.createElement("p"));
  if (whole && bottom.lastElementChild?.tagName === "FIGURE") bottom.append(document.createElement("p"));
  for (const holder of sections.length > 0 ? sections : [region]) {
    for (const p of Array.from(holder.querySelectorAll(":scope > p:empty"))) p.append(document.createElement("br"));
  }
}

export function RichNoteEditor({ kind, note, value, onChange, onBlur, save, onReload, onKeepMine, onRetry, readOnly, toolbarEnd, placeholder }: RichNoteEditorProps) {
  const region = useRef<HTMLDivElement | null>(null);
  const lastRegion = useRef<HTMLDivElement | null>(null);
  const produced = useRef<string | null>(null);
  const sections = useRef<Sections | null>(null);
  const unwatch = useRef<(() => void) | null>(null);
  // While sections are still to come the region is busy, and has no placeholder: the engine
  // restyles the whole region for every section added while a rule for it being empty applies.
  const [filling, setFilling] = useState(false);
  const paste = useNoteImagePaste(kind, note);
  const focusedOnce = useRef(false);

  useLayoutEffect(() => {
    const el = region.current;
    lastRegion.current = el;
    if (!el || value === produced.current) return;
    sections.current?.cancel?.();
    sections.current = null;
    unwatch.current?.();
    unwatch.current = null;
    const chunks = markdownChunks(value, { document: true, images: true });
    const markup = (chunk: MarkdownChunk) => renderToStaticMarkup(<>{chunkElements(chunk, true, true)}</>);
    if (chunks.length === 1) {
      el.innerHTML = markup(chunks[0] as MarkdownChunk);
      keepSources(el, value);
      caretBlocks(el);
      setFilling(false);
    } else {
      const last = (chunks[chunks.length - 1] as MarkdownChunk).source;
      const state: Sections = { chunks, next: 0, trail: last.slice(last.trimEnd().length), cancel: null, written: new WeakMap(), catchUp: () => {}, newline: /\r\n?|\n/.exec(value)?.[0] ?? "\n" };
      sections.current = state;
      unwatch.current = watchSections(el, state);
      const add = () => {
        const chunk = state.chunks[state.next] as MarkdownChunk;
        const section = document.createElement("div");
        section.dataset[SECTION] = "";
        section.innerHTML = markup(chunk);
        keepSources(section, chunk.source);
        el.append(section);
        state.next += 1;
        const whole = state.next === state.chunks.length;
        caretBlocks(el, whole);
        loadNoteImages(section, paste.backend, kind, note);
        if (whole) {
          state.cancel = null;
          setFilling(false);
        } else state.cancel = afterNextPaint(add);
      };
      el.textContent = "";
      setFilling(true);
      add();
    }
    produced.current = value;
    loadNoteImages(el, paste.backend, kind, note);
    if (!focusedOnce.current && value.trim() === "" && !readOnly) el.focus();
    focusedOnce.current = true;
  }, [value, kind, note, paste.backend, readOnly]);
  useEffect(() => () => {
    sections.current?.cancel?.();
    unwatch.current?.();
  }, []);

  const markdown = (el: HTMLElement) => (sections.current ? sectionsMarkdown(el, sections.current) : richToMarkdown(el));
  const convert = () => {
    pendingConvert.current = false;
    // At unmount the ref is already detached; the element itself is still whole.
    const el = region.current ?? lastRegion.current;
    if (!el) return;
    const md = markdown(el);
    produced.current = md;
    paste.clear();
    onChange(md);
  };
  // Typing converts after the frame that shows the keystroke has been painted, once for all the
  // input events of that frame; losing focus converts at once, before the document is flushed.
  const pendingConvert = useRef(false);
  const convertRef = useRef(convert);
  convertRef.current = convert;
  const onInput = () => {
    if (pendingConvert.current) return;
    pendingConvert.current = true;
    requestAnimationFrame(() => setTimeout(() => pendingConvert.current && convertRef.current(), 0));
  };
  const onRegionBlur = () => {
    if (pendingConvert.current) convert();
    onBlur?.();
  };
  useUnloadFlush(onRegionBlur);
  // An edit still waiting for its frame is handed over while the editor unmounts, in the layout
  // phase, so that it reaches the document before the document's own store closes.
  useLayoutEffect(
    () => () => {
      if (pendingConvert.current) convertRef.current();
    },
    [],
  );

  const exec = (command: string, arg?: string) => () => {
    if (readOnly) return;
    region.current?.focus();
    document.execCommand(command, false, arg);
    convert();
  };

  const onPaste = (event: ClipboardEvent<HTMLDivElement>) => {
    if (readOnly) return;
    event.preventDefault();
    if (pendingConvert.current) convert();
    const file = clipboardImage(event.clipboardData);
    if (!file) {
      document.execCommand("insertText", false, event.clipboardData.getData("text/plain"));
      convert();
      return;
    }
    if (!paste.enabled) return;
    const selection = window.getSelection();
    const range = selection && selection.rangeCount > 0 ? selection.getRangeAt(0).cloneRange() : null;
    void paste.paste(file).then((src) => {
      const el = region.current;
      if (src === null || !el) return;
      el.focus();
      if (range) {
        selection?.removeAllRanges();
        selection?.addRange(range);
      }
      const figure = renderToStaticMarkup(<>{markdownElements(imageMarkdown("image", src))}</>);
      document.execCommand("insertHTML", false, figure);
      caretBlocks(el);
      loadNoteImages(el, paste.backend, kind, note);
      convert();
    });
  };

  const onPointerDown = (event: React.PointerEvent<HTMLDivElement>) => {
    const grip = event.target as HTMLElement;
    if (readOnly || event.button !== 0 || !grip.classList.contains("md-image-grip")) return;
    const img = grip.parentElement?.querySelector("img");
    const el = region.current;
    if (!img || !el) return;
    event.preventDefault();
    const startX = event.clientX;
    const startWidth = Number(img.getAttribute("width")) || img.getBoundingClientRect().width || MIN_IMAGE_WIDTH;
    const style = getComputedStyle(el);
    const inner = el.clientWidth - (parseFloat(style.paddingLeft) || 0) - (parseFloat(style.paddingRight) || 0);
    const limit = Math.min(MAX_IMAGE_WIDTH, inner > 0 ? inner : MAX_IMAGE_WIDTH);
    const move = (e: PointerEvent) => {
      const width = Math.round(Math.max(MIN_IMAGE_WIDTH, Math.min(limit, startWidth + e.clientX - startX)));
      img.setAttribute("width", String(width));
    };
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      convert();
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };

  return (
    <div className="rich-editor">
      <Toolbar
        label="Note formatting"
        disabled={readOnly}
        end={toolbarEnd}
        groups={[
          [
            { label: "Bold", text: icon(Bold), keys: shortcut("B"), run: exec("bold") },
            { label: "Italic", text: icon(Italic), keys: shortcut("I"), run: exec("italic") },
            { label: "Strikethrough", text: icon(Strikethrough), run: exec("strikeThrough") },
          ],
          [
            { label: "Heading 1", text: icon(Heading1), run: exec("formatBlock", "<h2>") },
            { label: "Heading 2", text: icon(Heading2), run: exec("formatBlock", "<h3>") },
            { label: "Paragraph", text: icon(Pilcrow), run: exec("formatBlock", "<p>") },
          ],
          [
            { label: "Bulleted list", text: icon(List), run: exec("insertUnorderedList") },
            { label: "Numbered list", text: icon(ListOrdered), run: exec("insertOrderedList") },
            { label: "Quote", text: icon(Quote), run: exec("formatBlock", "<blockquote>") },
          ],
        ]}
      />
      <div
        ref={region}
        className="rich-editor__text markdown"
        role="textbox"
        aria-multiline="true"
        aria-label="Note text"
        aria-busy={filling || undefined}
        data-placeholder={filling ? undefined : placeholder}
        contentEditable={!readOnly}
        suppressContentEditableWarning
        onInput={onInput}
        onBlur={onRegionBlur}
        onPaste={onPaste}
        onPointerDown={onPointerDown}
      />
      <SaveStatusLine
        save={save}
        imageMessage={paste.message}
        imageBusy={paste.busy}
        onReload={onReload}
        onKeepMine={onKeepMine}
        onSaveAgain={onRetry ?? onBlur}
      />
    </div>
  );
}

export interface NoteEditorProps {
  surface: "page" | "overlay";
  kind: LibraryKind;
  path: string;
  value: string;
  onChange: (text: string) => void;
  onBlur?: () => void;
  save: SaveState;
  onReload?: () => void;
  onKeepMine?: () => void;
  onRetry?: () => void;
  readOnly?: boolean;
  textareaRef?: RefObject<HTMLTextAreaElement | null>;
  placeholder?: string;
}

export function NoteEditor(props: NoteEditorProps) {
  const { surface, kind, path, onBlur } = props;
  const [mode, setMode] = useState<NoteMode>(() => readNoteMode(surface));
  const choose = (next: NoteMode) => {
    if (next === mode) return;
    onBlur?.();
    writeNoteMode(surface, next);
    setMode(next);
  };
  const modes = (
    <div role="group" aria-label="Editor mode" className="editor-mode">
      <button type="button" aria-pressed={mode === "rich"} title="Rich text: edit the note as it reads." onClick={() => choose("rich")}>
        Rich text
      </button>
      <button type="button" aria-pressed={mode === "source"} title="Markdown source: edit the note's text as it is in the file." onClick={() => choose("source")}>
        Markdown source
      </button>
    </div>
  );
  if (mode === "rich") return <RichNoteEditor {...props} note={path} toolbarEnd={modes} />;
  return <SourceEditor {...props} label="Note text" formatting images={{ kind, note: path }} toolbarEnd={modes} />;
}

/** A rendered document; notes show their images. */
export function DocumentPreview({ kind, path, text, className }: { kind: LibraryKind; path: string; text: string; className?: string }) {
  const holder = useRef<HTMLDivElement | null>(null);
  const paste = useNoteImagePaste(kind, path);
  // Again as each piece of a long document reaches the page.
  const fill = useCallback(() => {
    if (kind === "notes" && holder.current) loadNoteImages(holder.current, paste.backend, kind, path);
  }, [kind, path, paste.backend]);
  useEffect(fill, [fill, text]);
  return (
    <div ref={holder} className={className}>
      <MarkdownView text={text} document images={kind === "notes"} onRendered={fill} />
    </div>
  );
}
