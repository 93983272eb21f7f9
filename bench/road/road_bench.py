"""Road benchmark in the program's real window: what Olvarn adds between the speech-to-text
provider and the screen, and between the card endpoint and the screen.

- word -> partial: from the moment the scripted provider sends a partial word to the frame that
  shows it in the overlay's transcript (goal: at most 150 ms at p95);
- answer delta -> painted card: from the moment the card endpoint writes an answer delta to the
  frame that shows it on the card (goal: at most 16 ms at p95, one frame).

Both ends read the same wall clock (the stand-in's, in fractional ms; the page's Date.now(), whole
ms). A sample ends at the first animation frame after the page's text changed, the frame that
paints it.

Usage (inside a private Secret Service, see tests/credentials/with_keyring.sh):
    road_bench.py <e2e host binary> <program binary> <stand-in server binary> [words] [cards]

With ROAD_BENCH_BUSY=N, N busy workers spin on the cores the benchmark may use for the whole run,
the loaded case (pin it with taskset, for example to two cores with N=2).
"""

import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
import road_e2e  # noqa: E402
from road_e2e import Road, soniox, wait, words_of  # noqa: E402

# Records, per marker word, the first animation frame after a transcript line showed it, and per
# answer text the first frame after a card showed it.
WATCH = """
  window.__painted = {words: {}, answers: {}};
  window.__committed = {};  // performance.now() when a card's text first reached the document
  const scan = () => {
    const now = Date.now();
    const words = [], answers = [];
    for (const p of document.querySelectorAll('.speaker-group[data-speaker="them"] p')) {
      for (const m of p.textContent.matchAll(/\\bw(\\d+)x\\b/g)) if (!(m[1] in window.__painted.words)) words.push(m[1]);
    }
    for (const a of document.querySelectorAll('.chat-thread .answer-text')) {
      if (!(a.textContent in window.__painted.answers)) answers.push(a.textContent);
      if (!(a.textContent in window.__committed)) window.__committed[a.textContent] = performance.now();
    }
    if (words.length || answers.length) requestAnimationFrame(() => {
      const at = Date.now();
      for (const w of words) if (!(w in window.__painted.words)) window.__painted.words[w] = at;
      for (const t of answers) if (!(t in window.__painted.answers)) window.__painted.answers[t] = at;
    });
  };
  new MutationObserver(scan).observe(document.body, {subtree: true, childList: true, characterData: true});
  // When the native side sent each card text ("emittedAtMs", Unix ms).
  window.__emitted = {};
  window.__delivered = {};  // when the page received it
  window.__deliveredAt = {};  // the same in performance.now()
  const ipc = window.__OLVARN_IPC__;
  const handler = ipc.transformCallback(m => {
    const card = m.payload;
    if (card && typeof card.answer === 'string' && !(card.answer in window.__emitted)) {
      window.__emitted[card.answer] = card.emittedAtMs;
      window.__delivered[card.answer] = Date.now();
      window.__deliveredAt[card.answer] = performance.now();
    }
  });
  ipc.invoke('plugin:event|listen', {event: 'vyr:vyr', target: {kind: 'Any'}, handler});
"""


def within(seconds, predicate):
    """Whether `predicate` turned true within `seconds` (a card the rules hold back never comes)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return False


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def report(name, samples, goal):
    print("%s: n=%d p50=%.1f ms p95=%.1f ms max=%.1f ms (goal p95 <= %d ms)"
          % (name, len(samples), statistics.median(samples), percentile(samples, 95), max(samples), goal))


def main(word_count, card_count):
    road = Road()
    try:
        road.listening_with_transcript()
        road.js(WATCH)
        server = road.server

        # Partial words: a turn grows by one marker word at a time; every eighth word ends it.
        sent = {}
        words = []
        for i in range(word_count):
            words.append((" w%dx" % i, len(words) * 200, len(words) * 200 + 200))
            sent[str(i)] = server.say("them", soniox(words, final=False))
            wait(lambda: road.js("return arguments[0] in window.__painted.words", str(i)), what="word %d" % i)
            time.sleep(0.03)
            if len(words) == 8:
                server.say("them", soniox(words, final=True, end=True))
                words = []
                time.sleep(0.2)
        if words:
            server.say("them", soniox(words, final=True, end=True))
        painted = road.js("return window.__painted.words")
        word_ms = [painted[k] - sent[k] for k in sent]

        # Answer deltas: each question's card is answered on request in four deltas.
        time.sleep(1.0)
        answered = 0
        for i in range(card_count):
            question = "How much is plan number %d for a team?" % (i + 1)
            server.say("them", soniox(words_of(question, start_ms=60000 + i * 10000), final=True, end=True))
            if not within(8, lambda: road.js(
                    "return [...document.querySelectorAll('.chat-thread article.exchange')].some(a =>"
                    " a.dataset.status === 'suggested' && a.textContent.includes(arguments[0]))", question)):
                continue  # the card rules held this question back
            road.js("const a = [...document.querySelectorAll('.chat-thread article.exchange')]"
                    ".find(a => a.textContent.includes(arguments[0]));"
                    "[...a.querySelectorAll('button')].find(b => b.textContent === 'Answer').click()", question)
            wait(lambda: road.js(
                "return [...document.querySelectorAll('.chat-thread article.exchange')].some(a =>"
                " a.dataset.status === 'done' && a.textContent.includes(arguments[0]))", question),
                what="answer %d" % i)
            answered += 1
        deltas = server.ask(cmd="deltas")["deltas"]
        shown = road.js("return window.__painted.answers")
        emitted = road.js("return window.__emitted")
        delivered = road.js("return window.__delivered")
        delivered_at = road.js("return window.__deliveredAt")
        committed = road.js("return window.__committed")
        delta_ms, native_ms, page_ms, bridge_ms, render_ms, commit_ms = [], [], [], [], [], []
        # Deltas arrive per answer in order; the text after the k-th delta is their concatenation.
        by_turn = {}
        for d in deltas:
            by_turn.setdefault(d["turnId"], []).append(d)
        for pieces in by_turn.values():
            text = ""
            for d in pieces:
                text += d["text"]
                at = [t for shown_text, t in shown.items() if shown_text.startswith(text.strip())]
                sent = [t for sent_text, t in emitted.items() if sent_text.startswith(text.strip())]
                if at:
                    delta_ms.append(min(at) - d["t"])
                if at and sent:
                    native_ms.append(min(sent) - d["t"])
                    page_ms.append(min(at) - min(sent))
                    got = [t for got_text, t in delivered.items() if got_text.startswith(text.strip())]
                    bridge_ms.append(min(got) - min(sent))
                    render_ms.append(min(at) - min(got))
                    got_at = [t for got_text, t in delivered_at.items() if got_text.startswith(text.strip())]
                    in_document = [t for shown_text, t in committed.items() if shown_text.startswith(text.strip())]
                    if got_at and in_document:
                        commit_ms.append(min(in_document) - min(got_at))
                    if os.environ.get("ROAD_BENCH_VERBOSE"):
                        print("delta %r: native %.1f ms, bridge %.1f ms, page %.1f ms"
                              % (text, native_ms[-1], bridge_ms[-1], page_ms[-1]))
        print("cards answered: %d of %d" % (answered, card_count))
        report("word -> partial on the overlay", word_ms, 150)
        if delta_ms:
            report("answer delta -> painted card", delta_ms, 16)
        if native_ms:
            report("  of which delta -> card event sent by the native side", native_ms, 16)
            report("  of which card event -> painted card", page_ms, 16)
            report("    of which card event -> received by the page", bridge_ms, 16)
            report("    of which received by the page -> painted card", render_ms, 16)
        if commit_ms:
            # The page's own work: the card event's handler and React's render up to the changed
            # text in the document; the rest of the page's share waits for the next frame.
            report("      of which received by the page -> text in the document", commit_ms, 16)
    finally:
        road.close()


def busy_workers(count):
    """Processes that spin on this process's cores (they inherit its affinity) until ended."""
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]


if __name__ == "__main__":
    road_e2e.HOST, road_e2e.PROGRAM, road_e2e.SERVER = sys.argv[1], sys.argv[2], sys.argv[3]
    busy = busy_workers(int(os.environ.get("ROAD_BENCH_BUSY", "0")))
    if busy:
        print("%d busy workers on cores %s" % (len(busy), sorted(os.sched_getaffinity(0))), flush=True)
    try:
        main(int(sys.argv[4]) if len(sys.argv) > 4 else 60, int(sys.argv[5]) if len(sys.argv) > 5 else 12)
    finally:
        for worker in busy:
            worker.kill()
            worker.wait(timeout=10)
