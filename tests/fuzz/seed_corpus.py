#!/usr/bin/env python3
"""Writes the first seeds of each fuzz target's corpus from the string literals of the tests' own
cases (tests/<subsystem>/*_test.cpp), each framed as the target reads its input. Run once from the
repository's root (naming targets writes only theirs); the corpus then grows through
scripts/fuzz.sh. With --nested, only the seeds that nest far past the JSON readers' depth bound are
written (the fuzzer cannot grow such nesting within an ordinary input cap)."""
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


nested_only = "--nested" in sys.argv[1:]
wanted = set(a for a in sys.argv[1:] if a != "--nested")


def write(target, seeds, limit=80, nested=False):
    if (wanted and target not in wanted) or nested != nested_only:
        return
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
# Second launch: the line over the instance socket, then a working folder and arguments split at 0x1E.
write("hand_over", [b'{"args":["olvarn","com.vyr.app://open/plan"],"cwd":"/home/ada"}',
                    b'{"args":[]}', b'{"args":["a",1]}', b'{"args":"x","cwd":"/"}', b'["args"]',
                    b'{"args":["\\u00e9t\\u00e9"],"cwd":7}',
                    b'{"args":["x"]}' + SEP + b"/tmp" + SEP + b"--flag" + SEP + b"\xff\xfe",
                    b"" + SEP + b"/home/ada" + SEP + b"com.vyr.app://auth/callback?flow=f&code=c"])

# The socket's framing: a bound byte, then the pieces of a client's bytes as they arrive.
ho = b'{"args":["olvarn","com.vyr.app://open/plan"],"cwd":"/home/ada"}'
write("hand_over_framing", [b"\xff" + ho + b"\n", b"\x80" + ho[:20] + SEP + ho[20:] + b"\n" + b'{"args":[]}\n',
                            b"\x08" + ho[:30] + SEP + ho[30:], b"\x40" + b'{"args":["olvarn"]',
                            b"\x00" + b"\n", b"\xff" + b'{"args":["x"]}' + SEP + SEP + b"\n",
                            b"\x10" + b"\n" + ho + b"\n", b"\x0e" + b'{"args":["x"]}\n'])

# Sign-in replies: a flag byte (status kind), a status byte, a body-read byte, then the body.
si = [b'{"flow":"f-1","url":"http://127.0.0.1:8787/api/desktop/authorize?flow=f-1"}',
      b'{"flow":"f-1","url":"http://127.0.0.1:8787/api/desktop/authorize"}',
      b'{"flow":"f-1","url":"http://evil.test/api/desktop/authorize"}',
      b'{"flow":"f-1","url":"http://u:p@127.0.0.1:8787/api/desktop/authorize"}',
      b'{"flow":"f-1","url":"not a url"}', b'{"flow":1}', b'{"token":"tok-1"}', b'{"token":null}', b"[]", b"",
      b'{"flow":"","url":"HTTP://127.0.0.1:8787/api/desktop/authorize#x"}']
write("sign_in_replies", [b"\x01\x00\x01" + s for s in si] + [b"\x00\xc9\x01" + s for s in si[:3]] +
      [b"\x00\xd1\x01" + s for s in si[:2]] + [b"\x01\x00\x00" + si[0]])

# Billing reply: a kind and status byte, a status byte, then the body.
gw = b"https://api.olvarn.test/api/billing/go/"
bl = [b'{"url":"' + gw + b'tok-1"}', b'{"url":"' + gw + b'tok-1?x=1"}', b'{"url":"' + gw + b'"}',
      b'{"url":"' + gw + b'a/b"}', b'{"url":"' + gw + b'%2e%2e"}', b'{"url":"' + gw + b'..?x"}',
      b'{"url":"http://api.olvarn.test/api/billing/go/t"}', b'{"url":"https://api.olvarn.test:444/api/billing/go/t"}',
      b'{"url":"javascript:alert(1)"}', b'{"reason":"already-subscribed"}', b'{"reason":"not-for-sale"}',
      b'{"reason":"Bad Reason"}', b"null", b""]
write("billing_reply", [bytes([0x80 | k, 0]) + s for k in range(3) for s in bl[:9]] +
      [bytes([k, 150]) + s for k in range(3) for s in bl[9:]] + [bytes([0, 0]) + b'{"reason":"no-billing-account"}'])

# Chat memory: a byte (even: the server's reply, odd: the page's request), then the JSON.
item = b'{"text":"Ada prefers tea.","origin":"user","sourceRef":"M1","quote":"I like tea"}'
write("chat_memory", [b"\x00" + b'{"items":[' + item + b"]}", b"\x00" + b'{"items":[]}', b"\x00" + b'{"items":{}}',
                      b"\x00" + b'{"items":[' + b",".join([item] * 21) + b"]}",
                      b"\x01" + b'{"sources":[{"ref":"M1","role":"user","text":"I like tea"}]}',
                      b"\x01" + b'{"previous":[' + item + b'],"sources":[{"ref":"M2","role":"assistant","text":"Noted."}],'
                      b'"agentId":null}',
                      b"\x01" + b'{"sources":[{"ref":"M1","role":"user","text":"a"},{"ref":"M1","role":"user","text":"b"}]}',
                      b"\x01" + b'{"sources":[],"extra":1}'])

# API tunnel: a route byte, a session byte, then method, path, saved token and body split at 0x1E.
uid = b"0b7c7b5e-3f4a-4c1d-9e2f-6a5b4c3d2e1f"
at = [(b"PATCH", b"/me", b'{"firstName":"Ada"}'), (b"GET", b"/knowledge-bases/" + uid, b"null"),
      (b"POST", b"/meetings/" + uid + b"/notes", b'{"instructions":"Short."}'),
      (b"POST", b"/knowledge-bases/" + uid + b"/documents/" + uid + b"/source",
       b'{"indexRevision":1,"chunkPosition":null,"quote":"q","page":2,"heading":""}'),
      (b"POST", b"/me/deletion-code", b"{}"), (b"GET", b"/meetings/" + uid.upper(), b""),
      (b"GET", b"/meetings/", b""), (b"DELETE", b"/custom-agents/" + uid + b"?x", b"")]
write("api_tunnel", [bytes([i * 3, i]) + m + SEP + p + SEP + b"tok-" + bytes([48 + i]) + SEP + b
                     for i, (m, p, b) in enumerate(at)] + [bytes([1, 3]) + uid + SEP + b"{}"])

# Desktop entries: an Exec value, then entries split at 0x1E.
de = [b"[Desktop Entry]\nType=Application\nName=Firefox ESR\nExec=/usr/lib/firefox-esr/firefox-esr %u\n",
      b"[Desktop Entry]\nType=Application\nName=Zoom\nExec=env BAMF=1 zoom %U\nStartupWMClass=zoom\nNoDisplay=true\n",
      b"[Desktop Entry]\nType=Application\nName=Hidden\nExec=hidden\nHidden=true\n",
      b"[Desktop Entry]\r\nType = Application\r\nName=Quoted\\sName\r\nExec=\"/opt/my app/run\" --x\r\n[Other]\nName=No\n"]
write("desktop_entries", [b'"/opt/my app/run" --flag "a\\"b" \'c\'' + SEP + SEP.join(de),
                          b"firefox-esr %u" + SEP + de[0], b"zoom" + SEP + de[1] + SEP + b" " + de[2],
                          b'"unterminated' + SEP + de[3], b"env A=1 B=2" + SEP + de[1]])

# Window icon: the property's 32-bit items (little-endian).
def cards(*values):
    return b"".join(v.to_bytes(4, "little") for v in values)
write("window_icon", [cards(1, 1, 0xFF112233), cards(2, 1, 0x80FF0000, 0x8000FF00, 1, 1, 0),
                      cards(2, 2, 0, 0, 0, 0), cards(0xFFFFFFFF, 0xFFFFFFFF, 1), cards(257, 1) + cards(*([7] * 257)) + cards(1, 1, 9),
                      cards(0x10000, 0x10000), cards(3, 1, 1, 2)])

# Sound server property lists: the text form, then the process id value, then key and value pairs.
write("pulse_props", [b'application.name = "Firefox" application.process.id = "4242"',
                      b'media.role = "music"' + SEP + b"4242\x00", b"" + SEP + b"0\x00", b"" + SEP + b"4294967296\x00",
                      b"" + SEP + b"+12\x00", b"" + SEP + b"12", b"" + SEP + b"\xff\x00" + SEP + b"a.b" + SEP + b"c\x00",
                      b'application.process.id = "17"' + SEP + b"17\x00"])

# user-dirs.dirs: the whole file.
write("user_dirs", [b'XDG_DESKTOP_DIR="$HOME/Desktop"\nXDG_DOCUMENTS_DIR="$HOME/Dokumente"\n',
                    b'XDG_DOCUMENTS_DIR="$HOME/"\n', b'XDG_DOCUMENTS_DIR="$HOME"\n', b'XDG_DOCUMENTS_DIR="/srv/docs"\n',
                    b"XDG_DOCUMENTS_DIR=relative\n", b'XDG_DOCUMENTS_DIR="$HOMEX/docs"\n',
                    b'# comment\nXDG_DOCUMENTS_DIR="$HOME/."\r\n', b'XDG_DOCUMENTS_DIR="/a\x00b"\n'])

# machine-id and the stored device secret: the whole text.
write("machine_id", [b"0123456789abcdef0123456789abcdef\n", b"  0123456789ABCDEF0123456789ABCDEF  \n", b"short\n",
                     b"0123456789abcdef 0123456789abcdef\n", b"A" * 65, b"A" * 43, b"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB",
                     b" " + b"_" * 42 + b"w\n", b"A" * 44])

# Nesting far past the readers' depth bound, inside each target's own framing: arrays about 75,000
# deep (some 150 KB, the depth that once overflowed the stack wherever a value was written out,
# copied or compared again), under a member the reader looks for. Each input stays under the cap
# of the targets that read JSON (tests/fuzz/<target>.options).
DEEP = 75_000


def arrays(depth=DEEP):
    return b"[" * depth + b"]" * depth


# {"key":[[[…]]]}
def members(key, depth=DEEP):
    return b'{"' + key + b'":' + arrays(depth) + b"}"


write("api_tunnel", [bytes([1, 1]) + b"PATCH" + SEP + b"/me" + SEP + b"tok-1" + SEP + members(b"firstName")],
      nested=True)
write("billing_reply", [bytes([0x80, 0]) + members(b"url")], nested=True)
write("card_stream", [bytes([0, 0]) + stream(b"detected", b'{"question":"Q?","kind":"q","turnIds":' + arrays(30_000) +
                                             b"}") + stream(b"delta", members(b"text", 30_000))], nested=True)
write("chat_memory", [b"\x00" + b'{"items":' + arrays() + b"}", b"\x01" + b'{"sources":' + arrays() + b"}"],
      nested=True)
write("chat_stream", [b"".join(stream(name, b'{"x":' + arrays(15_000) + b"}")
                               for name in (b"knowledge", b"citations", b"delta", b"done", b"error"))], nested=True)
write("command_args", [b'{"any":' + arrays() + b"}", b'{"exchange":' + members(b"id") + b"}"], nested=True)
write("command_dispatch", [b"\xf0api_request" + SEP + b'{"method":"PATCH","path":"/me","body":' +
                           members(b"firstName") + b"}"], nested=True)
write("hand_over", [b'{"args":' + arrays() + b',"cwd":"/home/ada"}'], nested=True)
write("meeting_replies", [bytes([0, 100]) + b'{"meeting":' + members(b"id") + b"}"], nested=True)
write("provider_messages", [b"\x00" + b'{"type":"Turn","words":' + arrays() + b"}",
                            b"\x01" + b'{"tokens":' + arrays() + b"}"], nested=True)
write("settings", [b'{"detectionMode":' + arrays() + b"}"], nested=True)
write("sign_in_replies", [b"\x01\x00\x01" + members(b"token")], nested=True)
write("token_reply", [bytes([0, 100]) + members(b"token")], nested=True)
write("update_feed", [b"\x00\x00" + b'{"version":"9.0.0","platforms":' + members(b"linux-x86_64") + b"}" + SEP +
                      b"1.5.0"], nested=True)
sys.exit(0)
