#!/usr/bin/env python3
"""Writes the first seeds of each fuzz target's corpus from the string literals of the tests' own
cases (tests/<subsystem>/*_test.cpp), each framed as the target reads its input. Run once from the
repository's root; the corpus then grows through scripts/fuzz.sh."""
import hashlib
import pathlib
import re
import sys

root = pathlib.Path(__file__).resolve().parents[2]
corpus = root / "tests" / "fuzz" / "corpus"

RAW = re.compile(r'R"(\w*)\((.*?)\)\1"', re.S)
PLAIN = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
SEP = b"\x1e"


def unescape(text):
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            out += c.encode()
            i += 1
            continue
        n = text[i + 1]
        simple = {"n": b"\n", "r": b"\r", "t": b"\t", "0": b"\0", "\\": b"\\", '"': b'"', "'": b"'"}
        if n == "x":
            m = re.match(r"[0-9a-fA-F]{1,2}", text[i + 2:])
            out.append(int(m.group(0), 16))
            i += 2 + len(m.group(0))
        elif n in simple:
            out += simple[n]
            i += 2
        else:
            out += n.encode()
            i += 2
    return bytes(out)


def literals(*files):
    seen = []
    for name in files:
        text = (root / name).read_text(encoding="utf-8")
        for m in RAW.finditer(text):
            seen.append(m.group(2).encode())
        stripped = RAW.sub("", text)
        for m in PLAIN.finditer(stripped):
            try:
                seen.append(unescape(m.group(1)))
            except (AttributeError, IndexError):
                pass
    out = []
    for s in seen:
        if s and s not in out:
            out.append(s)
    return out


def jsonish(items):
    return [s for s in items if s.lstrip()[:1] in (b"{", b"[", b'"')]


def write(target, seeds, limit=80):
    folder = corpus / target
    folder.mkdir(parents=True, exist_ok=True)
    kept = 0
    for seed in seeds[:limit]:
        (folder / hashlib.sha1(seed).hexdigest()).write_bytes(seed)
        kept += 1
    print(f"{target}: {kept} seeds")


def stream(name, data):
    lines = b"".join(b"data: " + line + b"\n" for line in data.split(b"\n"))
    return (b"event: " + name + b"\n" if name else b"") + lines + b"\n"


def guess_event(data):
    for key, name in ((b'"sources"', b"knowledge"), (b'"citations"', b"citations"), (b'"turnIds"', b"detected"),
                      (b'"question"', b"detected"), (b'"code"', b"error"), (b'"reason"', b"skipped"),
                      (b'"timing"', b"done"), (b'"usage"', b"done"), (b'"text"', b"delta")):
        if key in data:
            return name
    return b"message"


# Event stream: limit byte (the reader's own limit, or a small one), chunk size byte, body.
ev = [s for s in literals("tests/server_stream/event_parser_test.cpp") if b"data" in s or b"event" in s]
write("event_stream", [bytes([0, 0]) + s for s in ev] + [bytes([0x90, 3]) + s for s in ev[:20]] +
      [bytes([0, 0]) + b"".join(ev)])

# Providers: one byte for the provider (0 AssemblyAI, 1 Soniox), then messages split at 0x1E.
rec = jsonish(literals("tests/asr/recognition_test.cpp"))
soniox = [s for s in rec if b"tokens" in s or b"error_code" in s or b"finished" in s]
assembly = [s for s in rec if s not in soniox]
write("provider_messages", [b"\x00" + s for s in assembly] + [b"\x01" + s for s in soniox] +
      [b"\x00" + SEP.join(assembly[:12]), b"\x01" + SEP.join(soniox[:12])], limit=120)

# Token reply: two bytes of status (200 and 429 here), then the body.
tok = jsonish(literals("tests/asr/token_test.cpp"))
write("token_reply", [bytes([0, 100]) + s for s in tok] + [bytes([1, 73]) + s for s in tok[:10]] +
      [bytes([0, 229]) + s for s in tok[:10]])

# Settings files and the bindings file: the whole file.
st = literals("tests/settings/settings_files_test.cpp", "tests/window/bindings_test.cpp")
write("settings", [s for s in st if s.lstrip()[:1] in (b"{", b"[", b'"', b"\xef", b" ", b"n")], limit=100)

# Card stream: a flag byte, a bound byte, then a streamed reply.
cards = jsonish(literals("tests/vyrs/answer_stream_test.cpp", "tests/vyrs/transport_test.cpp"))
det = [s for s in cards if guess_event(s) == b"detected"][:1] or [b'{"question":"Q?","kind":"q","turnIds":["t-3"]}']
write("card_stream", [bytes([0, 0]) + stream(guess_event(s), s) for s in cards] +
      [bytes([0, 0]) + stream(b"detected", det[0]) + b"".join(stream(guess_event(s), s) for s in cards[:8])] +
      [bytes([2, 5]) + stream(b"detected", det[0]) + stream(b"delta", b'{"text":"hello world"}')], limit=100)

# Chat stream: a streamed reply.
chat = jsonish(literals("tests/chat/reply_read_test.cpp", "tests/chat/run_net_test.cpp"))
write("chat_stream", [stream(guess_event(s), s) for s in chat] +
      [b"".join(stream(guess_event(s), s) for s in chat[:10])], limit=100)

# Meeting replies: two bytes of status (200, 409), then the body.
mt = jsonish(literals("tests/meetings/meeting_sync_test.cpp", "tests/support/meeting_routes.cpp"))
mt.append(b'{"meeting":{"id":"7b1e4c2a-9f3d-4e8b-a1c6-2d5f0e9b8a73"}}')
write("meeting_replies", [bytes([0, 100]) + s for s in mt] + [bytes([1, 53]) + s for s in mt])

# Library: names and relative paths split at 0x1E.
lib = [s for s in literals("tests/library/paths_test.cpp", "tests/library/files_test.cpp") if len(s) < 300]
write("library_paths", lib[:60] + [SEP.join(lib[:30])], limit=100)

# Update feed: two bytes (status 200 here), the feed, then versions split at 0x1E.
up = literals("tests/updater/update_feed_test.cpp", "tests/updater/update_decision_test.cpp")
feeds = jsonish(up)
versions = [s for s in up if re.fullmatch(rb"v?\d+(\.\d+)*([-+][\w.\-+]*)?", s)]
write("update_feed", [b"\x00\x00" + s + SEP + b"1.5.0" for s in feeds] +
      [b"\x00\x00{}" + SEP + SEP.join(versions)] + [b"\xff\x0a" + s for s in feeds[:5]])

# Command arguments: the argument text.
write("command_args", jsonish(literals("tests/shell/args_decode_test.cpp", "tests/shell/args_values_test.cpp")),
      limit=100)

# Command table: a row byte and the arguments, or a name, 0x1E and the arguments.
args = jsonish(literals("tests/commands/dispatch_test.cpp", "tests/commands/app_commands_test.cpp",
                        "tests/commands/vyr_commands_test.cpp", "tests/commands/meeting_commands_test.cpp"))
write("command_dispatch", [bytes([i]) + b"{}" for i in range(0, 200, 3)] +
      [bytes([i % 200]) + s for i, s in enumerate(args)] + [b"\xf0get_log_dir" + SEP + b"{}"], limit=140)

# Deep links: a flag byte (an attempt in progress), then the link.
dl = [s for s in literals("tests/desktop_auth/sign_in_test.cpp") if b"://" in s]
dl += [b"com.vyr.app://auth/callback?flow=f-1&code=c", b"com.vyr.app://auth/callback?flow=f-1&error=x",
       b"com.vyr.app://open/plan", b"COM.VYR.APP://open"]
write("deep_link", [b"\x00" + s for s in dl] + [b"\x01" + s for s in dl])
sys.exit(0)
