import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { createStore } from "../lib/store";
import type { Vyr } from "./vyrs";
import { ChatColumn, type ChatColumnProps } from "./ChatColumn";
import { THREAD_WINDOW } from "./ChatThread";
import { createChatStore, newConversation } from "./chatStore";
import type { ChatState, Exchange } from "./chatModel";

const exchange = (n: number): Exchange => ({ id: `x-${n}`, question: `Question ${n}`, quotes: [], answer: `Answer ${n}`, status: "done" });
const conversationOf = (id: string, count: number, from = 1) => ({ id, exchanges: Array.from({ length: count }, (_, i) => exchange(from + i)) });

const noop = () => {};
function column(state: ChatState) {
  const store = createChatStore(state);
  const props: ChatColumnProps = {
    store,
    alerts: [],
    answerAvailable: true,
    quotes: [],
    text: "",
    note: null,
    screenshots: [],
    onRemoveScreenshot: noop,
    files: [],
    readingFiles: false,
    onAttach: noop,
    onRemoveFile: noop,
    focusRequests: 0,
    unfocusedHint: null,
    guide: { vyrs: createStore<readonly Vyr[]>([]), find: () => null, onTurnOn: noop },
    streaming: false,
    onText: noop,
    onRemoveQuote: noop,
    onEditQuote: noop,
    onSend: noop,
    onStop: noop,
    onAnswer: noop,
    onCompose: noop,
    onDismiss: noop,
    onNewConversation: noop,
    onMove: noop,
    onRetry: noop,
    onCopy: noop,
    onFollowUp: noop,
    focusBinding: "Ctrl+Enter",
    transcriptHidden: false,
    onToggleTranscript: noop,
    contextSwitch: null,
    answersUsageText: null,
    canRetry: true,
  };
  const view = render(<ChatColumn {...props} />);
  const thread = screen.getByTestId("chat-thread");
  // The page engine lays the thread out: here every drawn exchange is 100 pixels tall.
  Object.defineProperty(thread, "scrollHeight", { configurable: true, get: () => thread.querySelectorAll("article.exchange").length * 100 });
  const questions = () => [...thread.querySelectorAll("article.exchange")].map((a) => a.querySelector(".bubble--question")!.textContent);
  return { store, thread, questions, unmount: view.unmount };
}

const earlierButton = () => screen.queryByRole("button", { name: /earlier$/ });

describe("chat thread window", () => {
  it("draws the newest exchanges whole and reaches every earlier one through Show earlier", () => {
    const { thread, questions } = column({ conversations: [conversationOf("c-1", 120)], activeIndex: 0 });
    expect(questions()).toEqual(Array.from({ length: THREAD_WINDOW }, (_, i) => `Question ${121 - THREAD_WINDOW + i}`));
    expect(within(thread).getByText("Answer 120")).toBeTruthy();

    // The user reads from the top of the drawn exchanges; the earlier ones grow the thread upwards
    // and the exchange they were reading stays in place.
    const pages: string[][] = [];
    for (let press = 0; press < 120 / THREAD_WINDOW && earlierButton() !== null; press += 1) {
      thread.scrollTop = 0;
      const before = thread.scrollHeight;
      const first = questions()[0];
      fireEvent.click(earlierButton()!);
      expect(thread.scrollTop).toBe(thread.scrollHeight - before);
      expect(questions()[(thread.scrollHeight - before) / 100]).toBe(first);
      pages.push(questions());
    }
    expect(earlierButton()).toBeNull();
    expect(questions()).toEqual(Array.from({ length: 120 }, (_, i) => `Question ${i + 1}`));
    expect(pages.map((p) => p.length)).toEqual([2 * THREAD_WINDOW, 120]);
  });

  it("tells how many earlier exchanges a press adds, and draws a short thread whole", () => {
    const cases = [
      { count: 12, drawn: 12, label: null },
      { count: THREAD_WINDOW, drawn: THREAD_WINDOW, label: null },
      { count: THREAD_WINDOW + 7, drawn: THREAD_WINDOW, label: "Show 7 earlier" },
      { count: 3 * THREAD_WINDOW, drawn: THREAD_WINDOW, label: `Show ${THREAD_WINDOW} earlier` },
    ];
    for (const c of cases) {
      const { questions, unmount } = column({ conversations: [conversationOf(`c-${c.count}`, c.count)], activeIndex: 0 });
      expect({ count: c.count, drawn: questions().length, label: earlierButton()?.textContent ?? null }).toEqual(c);
      unmount();
    }
  });

  it("moves focus from Show earlier to the first exchange it drew, whether the button stays or goes with the last of them", () => {
    const cases = [
      { count: 3 * THREAD_WINDOW, focused: [`Question ${THREAD_WINDOW + 1}`, "Question 1"], button: [true, false] },
      { count: THREAD_WINDOW + 7, focused: ["Question 1"], button: [false] },
    ];
    // The focused element as the user meets it: an exchange by its question, else the element.
    const focusedName = () => {
      const active = document.activeElement;
      if (active === document.body) return "the page";
      if (active instanceof HTMLElement && active.matches("article.exchange")) return active.querySelector(".bubble--question")!.textContent;
      return `${active?.tagName ?? "nothing"} ${active?.textContent ?? ""}`;
    };
    for (const c of cases) {
      const { thread, unmount } = column({ conversations: [conversationOf(`c-${c.count}`, c.count)], activeIndex: 0 });
      const seen = { count: c.count, focused: [] as (string | null)[], button: [] as boolean[] };
      for (let press = 0; press < c.focused.length; press += 1) {
        // Pressed from the keyboard: the button has focus when it is pressed.
        earlierButton()!.focus();
        thread.scrollTop = 0;
        fireEvent.click(earlierButton()!);
        seen.focused.push(focusedName());
        seen.button.push(earlierButton() !== null);
        // The reading position stays where it was.
        expect(thread.scrollTop).toBeGreaterThan(0);
      }
      expect(seen).toEqual(c);
      // The exchange takes focus without joining the tab order.
      expect((document.activeElement as HTMLElement).tabIndex).toBe(-1);
      unmount();
    }
  });

  it("comes back to the window for a new exchange once following the end, and for another conversation", () => {
    const { store, thread, questions } = column({ conversations: [conversationOf("c-1", 100)], activeIndex: 0 });
    thread.scrollTop = 0;
    fireEvent.click(earlierButton()!);
    expect(questions()).toHaveLength(2 * THREAD_WINDOW);

    // Scrolled away from the end, a new exchange leaves the drawn earlier ones in place.
    act(() => store.update((s) => ({ ...s, conversations: [{ ...s.conversations[0]!, exchanges: [...s.conversations[0]!.exchanges, exchange(101)] }] })));
    expect(questions()).toHaveLength(2 * THREAD_WINDOW);
    expect(questions().at(-1)).toBe("Question 101");

    // Back at the end, the next one draws the window again.
    Object.defineProperty(thread, "clientHeight", { configurable: true, get: () => 300 });
    thread.scrollTop = thread.scrollHeight - 300;
    fireEvent.scroll(thread);
    act(() => store.update((s) => ({ ...s, conversations: [{ ...s.conversations[0]!, exchanges: [...s.conversations[0]!.exchanges, exchange(102)] }] })));
    expect(questions()).toEqual(Array.from({ length: THREAD_WINDOW }, (_, i) => `Question ${103 - THREAD_WINDOW + i}`));

    thread.scrollTop = 0;
    fireEvent.click(earlierButton()!);
    act(() => store.update((s) => newConversation(s)));
    act(() => store.update((s) => ({ ...s, conversations: [s.conversations[0]!, conversationOf(s.conversations[1]!.id, 90, 1000)] })));
    expect(questions()).toHaveLength(THREAD_WINDOW);
    expect(questions().at(-1)).toBe("Question 1089");
  });
});
