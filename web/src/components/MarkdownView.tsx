// Renders the program's Markdown subset (library/markdown.ts) as React elements, never as HTML
// text: whatever the Markdown holds reaches the page as text nodes.
//
//   <MarkdownView text={answer} />                        // plain: card and chat answers
//   <MarkdownView text={note} document images />          // notes, with their image lines
//
// Images are only placeholders here (a figure carrying its source); loadNoteImages fills them.
//
// A long text reaches the page in pieces (see markdownChunks): the first at once, enough for a
// tall window's first screen, then one more after each painted frame, so that a 1 MB note shows
// its top at once and stays scrollable while the rest comes in. The rich editor renders its
// content from the same pieces.

import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { checkItem, parseBlockSpans, parseBlocks, parseInline, type Block, type Inline } from "../library/markdown";

function renderInline(items: Inline[], key: string): ReactNode[] {
  return items.map((item, i) => {
    const k = `${key}.${i}`;
    switch (item.type) {
      case "text":
        return item.text;
      case "code":
        return <code key={k}>{item.text}</code>;
      case "strong":
        return <strong key={k}>{renderInline(item.children, k)}</strong>;
      case "em":
        return <em key={k} data-md-mark={item.underscore ? "_" : undefined}>{renderInline(item.children, k)}</em>;
      case "strike":
        return <del key={k}>{renderInline(item.children, k)}</del>;
      case "link":
        return (
          <span key={k} className="md-link" title={item.target}>
            {renderInline(item.children, k)}
          </span>
        );
    }
  });
}

function lines(texts: string[], doc: boolean, key: string): ReactNode[] {
  return texts.flatMap((t, i): ReactNode[] => [...(i === 0 ? [] : [<br key={`${key}br${i}`} />]), ...renderInline(parseInline(t, doc), `${key}l${i}`)]);
}

// For the rich editor, a block also carries how its source wrote it (see Block), as data attributes.
function renderBlock(block: Block, doc: boolean, key: string, rich = false): ReactNode {
  switch (block.type) {
    case "image":
      return (
        <figure key={key} className="md-image" contentEditable={false} data-src={block.src} data-alt={block.alt}>
          <img alt={block.alt || "Image"} width={block.width ?? undefined} draggable={false} />
          <span className="md-image-grip" />
        </figure>
      );
    case "heading": {
      const Tag = (["h2", "h3", "h4"] as const)[block.level - 1] as "h2";
      return (
        <Tag key={key} className={`md-heading md-heading--${block.level}`} data-md-marks={rich ? block.marks : undefined}>
          {renderInline(parseInline(block.text, doc), key)}
        </Tag>
      );
    }
    case "code":
      return (
        <pre key={key} data-md-info={rich ? block.info : undefined}>
          <code>{block.lines.join("\n")}</code>
        </pre>
      );
    case "list": {
      const checks = doc ? block.items.map(checkItem) : block.items.map(() => null);
      const items = block.items.map((item, i) => {
        const check = checks[i];
        if (!check) return <li key={i}>{renderInline(parseInline(item, doc), `${key}i${i}`)}</li>;
        return (
          <li key={i} className={`md-check${check.done ? " md-check--done" : ""}`}>
            <input type="checkbox" checked={check.done} disabled readOnly /> {renderInline(parseInline(check.text, doc), `${key}i${i}`)}
          </li>
        );
      });
      const className = checks.every((c) => c !== null) ? "md-checklist" : undefined;
      const marker = rich ? block.marker : undefined;
      return block.ordered ? (
        <ol key={key} className={className} data-md-marker={marker}>{items}</ol>
      ) : (
        <ul key={key} className={className} data-md-marker={marker}>{items}</ul>
      );
    }
    case "quote":
      return (
        <blockquote key={key} className="md-quote">
          {lines(block.lines, doc, key)}
        </blockquote>
      );
    case "paragraph":
      return <p key={key}>{lines(block.lines, doc, key)}</p>;
  }
}

// ---- Pieces of a long text --------------------------------------------------------------------

/** Whole blocks of a text, in its order. */
export interface MarkdownChunk {
  /** The index of the piece's first block among all the text's blocks. */
  first: number;
  blocks: Block[];
  /**
   * The source the piece was parsed from: from its first block's first line (the text's start
   * for the first piece) to where the next piece starts (the text's end for the last). The
   * pieces' sources put together give back the whole text, with "\r\n" read as "\n".
   */
  source: string;
}

type ChunkOptions = { document?: boolean; images?: boolean };

/** Source characters of the first piece: more than a tall window shows at the smallest size. */
export const FIRST_CHUNK_CHARS = 8_000;
/** Source characters of each further piece: what one frame can lay out on a slow machine. */
export const CHUNK_CHARS = 40_000;

/**
 * The text's blocks in pieces of about the given sizes; one piece when the text is short.
 *
 * A piece only ends where a blank line separates two blocks. A blank line closes every block but
 * a code fence, so each piece parses by itself into exactly the blocks it has in the whole text.
 */
export function markdownChunks(text: string, options: ChunkOptions, first = FIRST_CHUNK_CHARS, size = CHUNK_CHARS): MarkdownChunk[] {
  if (text.length <= first) return [{ first: 0, blocks: parseBlocks(text, options), source: text }];
  const { blocks, spans, lines } = parseBlockSpans(text, options);
  // Where each line starts in the text as it is, so that every piece keeps its own line breaks
  // ("\r\n" and a lone "\r" too).
  const starts = new Array<number>(lines.length + 1);
  starts[0] = 0;
  const breaks = /\r\n?|\n/g;
  for (let line = 1, m = breaks.exec(text); m && line < lines.length; line++, m = breaks.exec(text)) starts[line] = m.index + m[0].length;
  starts[lines.length] = text.length;
  const chunks: MarkdownChunk[] = [];
  let from = 0; // the first block of the open piece
  let fromLine = 0;
  let budget = first;
  for (let i = 1; i <= blocks.length; i++) {
    const span = spans[i];
    const previous = spans[i - 1];
    if (span && previous) {
      const full = starts[previous.to]! - starts[fromLine]! >= budget;
      if (!full || span.from <= previous.to) continue;
    }
    const endLine = span ? span.from : lines.length;
    chunks.push({ first: from, blocks: blocks.slice(from, i), source: text.slice(starts[fromLine], starts[endLine]) });
    from = i;
    fromLine = endLine;
    budget = size;
  }
  return chunks.length > 0 ? chunks : [{ first: 0, blocks: [], source: text }];
}

/** The piece's blocks as React elements; `rich` adds how their source wrote them, for the rich editor. */
export function chunkElements(chunk: MarkdownChunk, doc: boolean, rich = false): ReactNode[] {
  return chunk.blocks.map((b, i) => renderBlock(b, doc, `b${chunk.first + i}`, rich));
}

/**
 * Runs `task` once the frame being prepared now has been painted (or after a short while when
 * the page draws no frames, as in a hidden window); returns what cancels it.
 */
export function afterNextPaint(task: () => void): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let fallback: ReturnType<typeof setTimeout> | undefined;
  let frame = 0;
  const painted = () => {
    cancelAnimationFrame(frame);
    clearTimeout(fallback);
    if (timer === undefined) timer = setTimeout(task, 0);
  };
  frame = requestAnimationFrame(painted);
  fallback = setTimeout(painted, 100);
  return () => {
    cancelAnimationFrame(frame);
    clearTimeout(fallback);
    clearTimeout(timer);
  };
}

// A piece renders again only when its own source (or the mode) changes.
const Chunk = memo(
  function Chunk({ chunk, doc }: { chunk: MarkdownChunk; doc: boolean }) {
    return <>{chunkElements(chunk, doc)}</>;
  },
  (a, b) => a.doc === b.doc && (a.chunk === b.chunk || (a.chunk.first === b.chunk.first && a.chunk.source === b.chunk.source && a.chunk.blocks.length === b.chunk.blocks.length)),
);

/**
 * How many of `total` pieces are in the page: the first at once, one more after each painted
 * frame. A new text keeps the count already reached, so that a view that changes is never cut
 * back to its top.
 */
function useProgressiveCount(total: number): number {
  const [count, setCount] = useState(1);
  const shown = Math.min(count, total);
  useEffect(() => {
    if (shown >= total) return;
    return afterNextPaint(() => setCount(shown + 1));
  }, [shown, total]);
  return shown;
}

export interface MarkdownViewProps {
  text: string;
  /** Document mode: headings, quotes, links, strike, emphasis, checklists and escapes. */
  document?: boolean;
  /** Parse image lines into image figures. */
  images?: boolean;
  className?: string;
  /**
   * Called, before the frame is painted, each time more of the text is in the page, with whether
   * it now all is (at once for a short text), and with false when the view leaves the page. Give
   * a stable function: the view renders again when it changes.
   */
  onRendered?: (whole: boolean) => void;
}

function MarkdownViewInner({ text, document = false, images = false, className, onRendered }: MarkdownViewProps) {
  const chunks = useMemo(() => markdownChunks(text, { document, images }), [text, document, images]);
  const shown = useProgressiveCount(chunks.length);
  const whole = shown >= chunks.length;
  useLayoutEffect(() => {
    onRendered?.(whole);
  }, [onRendered, chunks, shown, whole]);
  // Taken out of the page, the view holds none of the text: it renders from its first piece again.
  const latest = useRef(onRendered);
  latest.current = onRendered;
  useLayoutEffect(
    () => () => {
      latest.current?.(false);
    },
    [],
  );
  // Busy while pieces are still to come: assistive technologies wait for the whole text.
  return (
    <div className={className ?? "markdown"} aria-busy={whole ? undefined : true}>
      {chunks.slice(0, shown).map((chunk, i) => (
        <Chunk key={i} chunk={chunk} doc={document} />
      ))}
    </div>
  );
}

/** Re-rendered only when the text, the mode or the callback changes, and as its pieces come in. */
export const MarkdownView = memo(MarkdownViewInner);

/** The elements of the Markdown, for the rich editor's own rendering. */
export function markdownElements(text: string): ReactNode[] {
  return parseBlocks(text, { document: true, images: true }).map((b, i) => renderBlock(b, true, `b${i}`, true));
}
