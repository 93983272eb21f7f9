import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import FeedbackPage, { validateFeedback } from "./FeedbackPage";
import { editorMarkdown } from "../library/richMarkdown";
import { authValue, fixedProviders, user } from "../test/accounts";
import { FakeNative, settle } from "../test/fakeNative";
import { blankButtons, glyphButtons } from "../test/glyphs";
import { namesWithoutLabel } from "../test/names";

describe("feedback validation", () => {
  it.each([
    ["an empty title", "", "Details.", "", "Give it a short title.", "title"],
    ["a title of 120 characters", "x".repeat(120), "Details.", "", null, null],
    ["a title of 121 characters", "x".repeat(121), "Details.", "", "Keep the title to 120 characters.", "title"],
    ["a control character in the title", "Two\u0007lines", "Details.", "", "Keep the title on one line.", "title"],
    ["blank details", "Title", "  ", "", "Add a few details: what you'd like, or what happened.", "details"],
    ["details of 10,001 characters", "Title", "x".repeat(10_001), "", "Keep the details to 10,000 characters.", "details"],
    ["tabs and line feeds in the details", "Title", "Tab\tand\nlines are fine", "", null, null],
    ["a bell in the details", "Title", "Bell\u0007", "", "Remove the special characters from the details.", "details"],
    ["a plain address", "Title", "Details.", "a@b.co", null, null],
    ["an address with a space", "Title", "Details.", "a b@c.de", "Check the email address, or leave it empty if you'd rather not hear back.", "contact"],
    ["two at signs", "Title", "Details.", "a@b@c.de", "Check the email address, or leave it empty if you'd rather not hear back.", "contact"],
    ["no dot after the at sign", "Title", "Details.", "a@bc", "Check the email address, or leave it empty if you'd rather not hear back.", "contact"],
    ["nothing before the at sign", "Title", "Details.", "@b.cd", "Check the email address, or leave it empty if you'd rather not hear back.", "contact"],
  ])("%s", (_case, title, details, contact, message, field) => {
    const problem = validateFeedback(title, details, contact);
    expect(problem === null ? [null, null] : [problem.message, problem.field]).toEqual([message, field]);
  });

  it("turns the details editor's content into Markdown", () => {
    const root = document.createElement("div");
    root.innerHTML = "<div><b>Export</b>\u00a0notes</div><ul><li>PDF</li><li><i>Word</i></li></ul><h3>Why</h3><br><br><br><div>Sharing</div>";
    expect(editorMarkdown(root)).toBe("**Export** notes\n\n- PDF\n- *Word*\n\n### Why\n\nSharing");
  });

  it.each([
    ["a quote over two lines", "<blockquote>Slow<br>start</blockquote>", "> Slow\n> start"],
    ["a code block", "<pre>a *b*</pre>", "```\na *b*\n```"],
    ["a numbered list", "<ol><li>One</li><li>Two</li></ol>", "1. One\n2. Two"],
    ["text as typed and an empty mark left out", "<div>5 * 3 <b> </b>[done]</div>", "5 * 3  [done]"],
    ["any heading at level three", "<h1>Big</h1><h2> Small </h2>", "### Big\n\n### Small"],
  ])("turns %s into Markdown", (_case, html, markdown) => {
    const root = document.createElement("div");
    root.innerHTML = html;
    expect(editorMarkdown(root)).toBe(markdown);
  });
});

describe("feedback page", () => {
  beforeEach(() => {
    vi.stubGlobal("URL", Object.assign(URL, { createObjectURL: () => "blob:preview", revokeObjectURL: () => {} }));
  });
  afterEach(() => vi.unstubAllGlobals());

  async function open() {
    const Providers = fixedProviders(authValue({ session: user() }));
    render(
      <MemoryRouter>
        <Providers>
          <FeedbackPage />
        </Providers>
      </MemoryRouter>,
    );
    await act(settle);
  }

  it("keeps everything after a failed send and sends the same request again", async () => {
    let reply: { status: number; body: unknown } = { status: 429, body: { reason: "feedback-limit" } };
    const native = new FakeNative().handle("api_request", () => reply).install();
    await open();
    fireEvent.change(screen.getByLabelText("Title"), { target: { value: "  Export to PDF " } });
    const details = screen.getByRole("textbox", { name: "Details" });
    details.innerHTML = "<div>Please <b>export</b></div>";
    fireEvent.input(details);
    const png = new File([new Uint8Array([137, 80, 78, 71])], "shot.png", { type: "image/png" });
    fireEvent.change(document.querySelector('input[type="file"]')!, { target: { files: [png] } });
    expect(await screen.findByText("Remove image 1")).toBeTruthy();

    fireEvent.click(screen.getByText("Send"));
    expect(await screen.findByText("You've sent a few requests this hour. Wait a little, then send this one. It's still here.")).toBeTruthy();
    expect((screen.getByLabelText("Title") as HTMLInputElement).value).toBe("  Export to PDF ");
    expect(details.innerHTML).toBe("<div>Please <b>export</b></div>");
    expect(screen.getByText("Remove image 1")).toBeTruthy();

    reply = { status: 201, body: { id: "fb-1" } };
    fireEvent.click(screen.getByText("Send"));
    expect(await screen.findByText("Got it. Your vyr is in.")).toBeTruthy();
    expect(screen.getByText(/We'll write to ada@example.com when there's news\./)).toBeTruthy();
    const calls = native.callsOf("api_request").map((c) => c.args);
    expect(calls[0]).toEqual(calls[1]);
    expect(calls[1]).toEqual({
      method: "POST",
      path: "/feedback",
      body: { kind: "feature", title: "Export to PDF", body: "Please **export**", images: [{ type: "image/png", data: "iVBORw==" }], contactEmail: "ada@example.com" },
    });
  });

  it("draws the formatting buttons as icons named by what they do", async () => {
    new FakeNative().install();
    await open();
    const toolbar = screen.getByRole("toolbar", { name: "Details formatting" });
    expect([glyphButtons(toolbar), blankButtons(toolbar), namesWithoutLabel(document.body)]).toEqual([[], [], []]);
    expect(within(toolbar).getAllByRole("button").map((b) => b.getAttribute("aria-label"))).toEqual([
      "Bold (Ctrl+B)", "Italic (Ctrl+I)", "Strikethrough", "Heading", "Bulleted list", "Numbered list", "Quote", "Code",
    ]);
  });

  it("adds at most three images and says why", async () => {
    new FakeNative().install();
    await open();
    const files = [1, 2, 3, 4, 5].map((n) => new File([new Uint8Array([n])], `s${n}.png`, { type: "image/png" }));
    fireEvent.change(document.querySelector('input[type="file"]')!, { target: { files } });
    expect(await screen.findByText("Remove image 3")).toBeTruthy();
    expect(screen.getAllByText(/^Remove image/)).toHaveLength(3);
    expect(screen.getByText("Up to 3 images. Remove one to add another.")).toBeTruthy();
    expect(screen.getByText("3 of 3")).toBeTruthy();
  });
});
