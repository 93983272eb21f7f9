// An accessible tree of library files and folders: one focusable row at a time, arrow keys,
// Home and End, Right and Left to open, close and move, Enter and Space to pick.

import { ChevronRight } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { flattenTree, stripMarkdownExtension, type LibraryNode } from "./names";

export interface TreeSelection {
  path: string;
  kind: "file" | "folder";
}

export interface LibraryTreeProps {
  label: string;
  nodes: LibraryNode[];
  expanded: ReadonlySet<string>;
  selected: string | null;
  onToggle: (path: string) => void;
  onPick: (node: LibraryNode) => void;
  /** Files whose text is not on disk yet, marked as such. */
  unsaved?: readonly string[];
  className?: string;
}

const NONE: readonly string[] = [];

export function LibraryTree({ label, nodes, expanded, selected, onToggle, onPick, unsaved = NONE, className }: LibraryTreeProps) {
  const rows = useMemo(() => flattenTree(nodes, expanded), [nodes, expanded]);
  const marked = useMemo(() => new Set(unsaved), [unsaved]);
  const [focused, setFocused] = useState<string | null>(null);
  const list = useRef<HTMLUListElement | null>(null);
  const moved = useRef(false);
  const tabStop =
    (focused !== null && rows.some((r) => r.node.path === focused) && focused) ||
    (selected !== null && rows.some((r) => r.node.path === selected) && selected) ||
    rows[0]?.node.path;

  useEffect(() => {
    if (!moved.current || focused === null) return;
    moved.current = false;
    const row = [...(list.current?.children ?? [])].find((el) => (el as HTMLElement).dataset.path === focused) as HTMLElement | undefined;
    row?.focus();
    row?.scrollIntoView?.({ block: "nearest" });
  }, [focused, rows]);

  const moveTo = (path: string | undefined) => {
    if (path === undefined) return;
    moved.current = true;
    setFocused(path);
  };

  const onKey = (event: KeyboardEvent, index: number) => {
    const row = rows[index];
    if (!row) return;
    const { node } = row;
    const open = node.kind === "folder" && expanded.has(node.path);
    switch (event.key) {
      case "ArrowDown":
        moveTo(rows[index + 1]?.node.path);
        break;
      case "ArrowUp":
        moveTo(rows[index - 1]?.node.path);
        break;
      case "Home":
        moveTo(rows[0]?.node.path);
        break;
      case "End":
        moveTo(rows[rows.length - 1]?.node.path);
        break;
      case "ArrowRight":
        if (node.kind !== "folder") return;
        if (!open) onToggle(node.path);
        else moveTo(node.children[0]?.path);
        break;
      case "ArrowLeft":
        if (open) onToggle(node.path);
        else if (row.parent !== "") moveTo(row.parent);
        break;
      case "Enter":
      case " ":
        onPick(node);
        break;
      default:
        return;
    }
    event.preventDefault();
  };

  return (
    <ul ref={list} role="tree" aria-label={label} className={className ?? "library-tree"}>
      {rows.map((row, index) => {
        const { node, depth } = row;
        const folder = node.kind === "folder";
        const open = folder && expanded.has(node.path);
        return (
          <li
            key={node.path}
            role="treeitem"
            aria-level={depth}
            aria-posinset={row.position}
            aria-setsize={row.siblings}
            aria-expanded={folder ? open : undefined}
            aria-selected={node.path === selected}
            data-path={node.path}
            tabIndex={node.path === tabStop ? 0 : -1}
            className={`library-tree__row library-tree__row--${node.kind}${node.path === selected ? " library-tree__row--selected" : ""}`}
            style={{ paddingLeft: 8 + 16 * (depth - 1) }}
            onFocus={() => setFocused(node.path)}
            onKeyDown={(e) => onKey(e, index)}
            onClick={() => {
              setFocused(node.path);
              onPick(node);
            }}
          >
            {folder && <span className={`library-tree__chevron${open ? " library-tree__chevron--open" : ""}`} aria-hidden="true">
                <ChevronRight className="icon" size={14} aria-hidden="true" focusable="false" />
              </span>}
            <span className="library-tree__name">{folder ? node.name : stripMarkdownExtension(node.name)}</span>
            {!folder && marked.has(node.path) && (
              <>
                {" "}
                <span className="library-tree__unsaved">Unsaved</span>
              </>
            )}
          </li>
        );
      })}
    </ul>
  );
}
