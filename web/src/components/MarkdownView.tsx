// Renders the program's Markdown subset (library/markdown.ts) as React elements, never as HTML
// text: whatever the Markdown holds reaches the page as text nodes.
//
//   <MarkdownView text={answer} />                        // plain: card and chat answers
//   <MarkdownView text={note} document images />          // notes, with their image lines
//
// Images are only placeholders here (a figure carrying its source); loadNoteImages fills them.

import { memo, type ReactNode } from "react";
import { checkItem, parseBlocks, parseInline, type Block, type Inline } from "../library/markdown";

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

export interface MarkdownViewProps {
  text: string;
  /** Document mode: headings, quotes, links, strike, emphasis, checklists and escapes. */
  document?: boolean;
  /** Parse image lines into image figures. */
  images?: boolean;
  className?: string;
}

function MarkdownViewInner({ text, document = false, images = false, className }: MarkdownViewProps) {
  const blocks = parseBlocks(text, { document, images });
  return <div className={className ?? "markdown"}>{blocks.map((b, i) => renderBlock(b, document, `b${i}`))}</div>;
}

/** Re-rendered only when the text or the mode changes. */
export const MarkdownView = memo(MarkdownViewInner);

/** The elements of the Markdown, for the rich editor's own rendering. */
export function markdownElements(text: string): ReactNode[] {
  return parseBlocks(text, { document: true, images: true }).map((b, i) => renderBlock(b, true, `b${i}`, true));
}
