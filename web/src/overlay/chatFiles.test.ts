// @vitest-environment node
import { describe, expect, it } from "vitest";
import { BINARY, checkChatFile, EMPTY, NOT_UTF8, readChatFiles, READ_FAILED, TOO_BIG, TOO_LONG, TOO_MANY_FILES, WRONG_KIND } from "./chatFiles";

const utf8 = (text: string) => new TextEncoder().encode(text);

describe("chat file checks", () => {
  it.each<[string, string, Uint8Array, string | null]>([
    ["a Markdown file", "notes.MD", utf8("# Plan\n\tsteps\r\n"), null],
    ["a file without an extension", "README", utf8("text"), WRONG_KIND],
    ["an image", "shot.png", utf8("text"), WRONG_KIND],
    ["the extension is taken from the last dot", "archive.txt.zip", utf8("text"), WRONG_KIND],
    ["32,000 bytes are allowed", "big.log", utf8("a\n".repeat(3500).padEnd(32_000, " ")), TOO_LONG],
    ["32,001 bytes are too many", "big.log", new Uint8Array(32_001).fill(0x61), TOO_BIG],
    ["invalid UTF-8", "latin1.txt", new Uint8Array([0x63, 0x61, 0x66, 0xe9]), NOT_UTF8],
    ["a NUL byte", "nul.txt", utf8("a\u0000b"), BINARY],
    ["form feed is a control character", "ff.txt", utf8("a\u000cb"), BINARY],
    ["DEL is a control character", "del.txt", utf8("a\u007fb"), BINARY],
    ["only white space", "blank.txt", utf8(" \n\t "), EMPTY],
    ["7,000 characters", "long.txt", utf8("x".repeat(7000)), null],
    ["7,001 characters", "long.txt", utf8("x".repeat(7001)), TOO_LONG],
    ["characters, not bytes, are counted", "greek.txt", utf8("λ".repeat(7000)), null],
  ])("%s", (_, name, bytes, error) => {
    const checked = checkChatFile(name, bytes);
    if (error === null) expect(checked).toEqual({ text: new TextDecoder().decode(bytes) });
    else expect(checked).toEqual({ error });
  });
});

function chosen(name: string, text: string | Uint8Array, fail = false) {
  const bytes = typeof text === "string" ? utf8(text) : text;
  return {
    name,
    size: bytes.byteLength,
    arrayBuffer: () => (fail ? Promise.reject(new Error("gone")) : Promise.resolve(bytes.buffer.slice(0) as ArrayBuffer)),
  };
}

describe("reading a choice of files", () => {
  it("adds every file of a good choice with its size", async () => {
    const read = await readChatFiles(1, [chosen("a.csv", "x,y\n1,2"), chosen("b.py", "print(1)")]);
    expect("files" in read && read.files.map((f) => [f.name, f.size, f.text])).toEqual([
      ["a.csv", 7, "x,y\n1,2"],
      ["b.py", 8, "print(1)"],
    ]);
  });

  it("refuses two more files while two are attached", async () => {
    expect(await readChatFiles(2, [chosen("a.txt", "a"), chosen("b.txt", "b")])).toEqual({ error: TOO_MANY_FILES });
  });

  it("adds none of a choice when one file fails, with that file's sentence", async () => {
    expect(await readChatFiles(0, [chosen("a.txt", "fine"), chosen("b.txt", "a\u0000b")])).toEqual({ error: BINARY });
  });

  it("reports a read that fails", async () => {
    expect(await readChatFiles(0, [chosen("a.txt", "fine", true)])).toEqual({ error: READ_FAILED });
  });
});
