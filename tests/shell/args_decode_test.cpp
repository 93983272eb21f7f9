/*
 * Checks the exact text with which command arguments are refused, mostly through tables whose rows
 * pair a command and a payload with a decoder for one argument list. A row's payload becomes a
 * call through the fixture's call_of, a context wraps that call, failure_of runs decode_args on
 * it, and the text that comes back is compared with the expected one. The first test covers the
 * kinds of refusal, the next two the shortening of long quoted values, and the last the nesting
 * limit. Every row builds its own call, while the fixture's application and its managed state are
 * shared by the rows of a test.
 */
#include "shell/args_test_types.hpp"  // first: it brings in Asio

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_read.hpp"

namespace {

using namespace olvarn::shell;
using namespace test_types;
using olvarn::test_host::TestWebview;

// Returns the decoder's failure text, or "<decoded>".
using Decoder = std::string (*)(CallContext&);
// Turns an argument list fixed at compile time into a plain function. Every instantiation has the
// signature of Decoder, so rows with quite different argument types can sit in one table as
// function pointers. The decoded values are dropped; success gives a marker text, so a case that
// decodes when it should be refused shows up as an ordinary mismatch.
template <class... A>
std::string failure_of(CallContext& ctx) {
  auto r = decode_args(ArgList<A...>{}, ctx);
  return r ? std::string("<decoded>") : r.error();
}

// The loop compares this by address, so it has to stay null: a literal such as "{}" has a non-null
// address and cannot be mistaken for it.
constexpr const char* kBytes = nullptr;  // the case's payload is a raw byte body

// One row of the refusal table. from_window comes last and has a default, so a row can leave it
// out; only the row about a caller that is no window sets it to false. The text pointers refer to
// string literals, which live as long as the program.
struct FailureCase {
  const char* what;
  const char* command;
  const char* payload;  // JSON text, or kBytes
  Decoder decoder;
  const char* expected;
  bool from_window = true;
};

// Most refusals have the form "invalid args `key` for command `command`: reason", where the key is
// the JSON key and not a C++ name. Two kinds differ: missing state names a field, which is `state`
// unless the StateArg gives its own key, and a caller that is no window gets a fixed sentence. The
// fixture manages ListeningState but not VyrsState, so in the row with two states the first one
// passes and the second one, `vyrs`, is refused.
TEST_F(ArgsDecodeTest, FailureTexts) {
  using ChatChannel = ChannelArg<"onEvent">;
  // The numeric rows sit just outside a range. A u8 ends at 255, so 256 is an invalid value, while
  // 12.5 is an invalid type because it is no integer. 2147483648 is one above the largest i32 and
  // -2147483649 one below the smallest; the second row gives dx as 0 so that decoding gets as far
  // as dy. 18446744073709551616 is 2 to the power of 64, one more than a 64-bit channel number can
  // hold. Arguments are judged in declaration order: with channel, on and keyterms all wrong, the
  // answer is about channel, and with channel right, about on.
  static const FailureCase cases[] = {
      {"missing required key", "send_chat", "{}", &failure_of<Arg<"requestId", std::string>>,
       "invalid args `requestId` for command `send_chat`: command send_chat missing required key requestId"},
      {"bytes payload, required", "dismiss_vyr", kBytes, &failure_of<Arg<"vyrId", std::string>>,
       "invalid args `vyrId` for command `dismiss_vyr`: command dismiss_vyr expected a value for key vyrId but the "
       "IPC call used a bytes payload"},
      {"bytes payload, optional", "set_capture_source", kBytes, &failure_of<OptArg<"appId", std::string>>,
       "invalid args `appId` for command `set_capture_source`: command set_capture_source expected a value for key "
       "appId but the IPC call used a bytes payload"},
      {"payload not an object", "dismiss_vyr", R"(["vyrId"])", &failure_of<Arg<"vyrId", std::string>>,
       "invalid args `vyrId` for command `dismiss_vyr`: command dismiss_vyr missing required key vyrId"},
      {"payload not JSON", "dismiss_vyr", R"({"vyrId":"a")", &failure_of<Arg<"vyrId", std::string>>,
       "invalid args `vyrId` for command `dismiss_vyr`: command dismiss_vyr missing required key vyrId"},
      {"key differs in case", "dismiss_vyr", R"({"vyrid":"a"})", &failure_of<Arg<"vyrId", std::string>>,
       "invalid args `vyrId` for command `dismiss_vyr`: command dismiss_vyr missing required key vyrId"},
      {"null for required text", "dismiss_vyr", R"({"vyrId":null})", &failure_of<Arg<"vyrId", std::string>>,
       "invalid args `vyrId` for command `dismiss_vyr`: invalid type: null, expected a string"},
      {"number for text", "dismiss_vyr", R"({"vyrId":12})", &failure_of<Arg<"vyrId", std::string>>,
       "invalid args `vyrId` for command `dismiss_vyr`: invalid type: integer `12`, expected a string"},
      {"text for boolean", "set_window_pinned", R"({"pinned":"true"})", &failure_of<Arg<"pinned", bool>>,
       "invalid args `pinned` for command `set_window_pinned`: invalid type: string \"true\", expected a boolean"},
      {"u8 refuses 256", "set_window_opacity", R"({"opacity":256})", &failure_of<Arg<"opacity", std::uint8_t>>,
       "invalid args `opacity` for command `set_window_opacity`: invalid value: integer `256`, expected u8"},
      {"u8 refuses -1", "set_window_opacity", R"({"opacity":-1})", &failure_of<Arg<"opacity", std::uint8_t>>,
       "invalid args `opacity` for command `set_window_opacity`: invalid value: integer `-1`, expected u8"},
      {"u8 refuses a fraction", "set_window_opacity", R"({"opacity":12.5})",
       &failure_of<Arg<"opacity", std::uint8_t>>,
       "invalid args `opacity` for command `set_window_opacity`: invalid type: floating point `12.5`, expected u8"},
      {"u8 refuses text", "set_window_opacity", R"({"opacity":"x"})", &failure_of<Arg<"opacity", std::uint8_t>>,
       "invalid args `opacity` for command `set_window_opacity`: invalid type: string \"x\", expected u8"},
      {"i32 above range", "move_pinned_window", R"({"dx":2147483648,"dy":0})",
       &failure_of<Arg<"dx", std::int32_t>, Arg<"dy", std::int32_t>>,
       "invalid args `dx` for command `move_pinned_window`: invalid value: integer `2147483648`, expected i32"},
      {"i32 below range", "move_pinned_window", R"({"dx":0,"dy":-2147483649})",
       &failure_of<Arg<"dx", std::int32_t>, Arg<"dy", std::int32_t>>,
       "invalid args `dy` for command `move_pinned_window`: invalid value: integer `-2147483649`, expected i32"},
      {"u64 refuses negative", "record_chat_exchange", R"({"askedAtMs":-5})",
       &failure_of<Arg<"askedAtMs", std::uint64_t>>,
       "invalid args `askedAtMs` for command `record_chat_exchange`: invalid value: integer `-5`, expected u64"},
      {"f32 beyond range", "record_render_latency", R"({"renderMs":1e300})",
       &failure_of<Arg<"renderMs", float>>,
       "invalid args `renderMs` for command `record_render_latency`: invalid value: floating point `1e+300`, "
       "expected f32"},
      {"word with capital first letter", "set_window_mode", R"({"mode":"Main"})",
       &failure_of<Arg<"mode", WindowMode>>,
       "invalid args `mode` for command `set_window_mode`: unknown variant `Main`, expected `main` or `overlay`"},
      {"word outside three", "set_vyr_mode", R"({"mode":"always"})", &failure_of<Arg<"mode", DetectionMode>>,
       "invalid args `mode` for command `set_vyr_mode`: unknown variant `always`, expected one of `off`, `assist`, "
       "`auto`"},
      {"number for word", "set_vyr_mode", R"({"mode":1})", &failure_of<Arg<"mode", DetectionMode>>,
       "invalid args `mode` for command `set_vyr_mode`: invalid type: integer `1`, expected one of `off`, `assist`, "
       "`auto`"},
      {"optional word outside set", "set_session_agent", R"({"detectionMode":"Off"})",
       &failure_of<OptArg<"agentId", std::string>, OptArg<"detectionMode", DetectionMode>>,
       "invalid args `detectionMode` for command `set_session_agent`: unknown variant `Off`, expected one of `off`, "
       "`assist`, `auto`"},
      {"channel as number", "send_chat", R"({"onEvent":5})", &failure_of<ChatChannel>,
       "invalid args `onEvent` for command `send_chat`: invalid channel value `5`, expected a string in the "
       "`__CHANNEL__:ID` format"},
      {"channel without prefix", "send_chat", R"({"onEvent":"12"})", &failure_of<ChatChannel>,
       "invalid args `onEvent` for command `send_chat`: invalid channel value `\"12\"`, expected a string in the "
       "`__CHANNEL__:ID` format"},
      {"channel without number", "send_chat", R"({"onEvent":"__CHANNEL__:"})", &failure_of<ChatChannel>,
       "invalid args `onEvent` for command `send_chat`: invalid channel value `\"__CHANNEL__:\"`, expected a string "
       "in the `__CHANNEL__:ID` format"},
      {"channel with trailing text", "send_chat", R"({"onEvent":"__CHANNEL__:12x"})", &failure_of<ChatChannel>,
       "invalid args `onEvent` for command `send_chat`: invalid channel value `\"__CHANNEL__:12x\"`, expected a "
       "string in the `__CHANNEL__:ID` format"},
      {"channel with sign", "send_chat", R"({"onEvent":"__CHANNEL__:-3"})", &failure_of<ChatChannel>,
       "invalid args `onEvent` for command `send_chat`: invalid channel value `\"__CHANNEL__:-3\"`, expected a "
       "string in the `__CHANNEL__:ID` format"},
      {"channel number overflows", "send_chat", R"({"onEvent":"__CHANNEL__:18446744073709551616"})",
       &failure_of<ChatChannel>,
       "invalid args `onEvent` for command `send_chat`: invalid channel value `\"__CHANNEL__:18446744073709551616\"`, "
       "expected a string in the `__CHANNEL__:ID` format"},
      {"channel as object", "send_chat", R"({"onEvent":{"id":1}})", &failure_of<ChatChannel>,
       "invalid args `onEvent` for command `send_chat`: invalid channel value `{\"id\":1}`, expected a string in the "
       "`__CHANNEL__:ID` format"},
      {"channel missing", "send_chat", "{}", &failure_of<ChatChannel>,
       "invalid args `onEvent` for command `send_chat`: command send_chat missing required key onEvent"},
      {"state not managed", "get_vyrs", "{}", &failure_of<StateArg<VyrsState>>,
       "state not managed for field `state` on command `get_vyrs`. You must call `.manage()` before using this "
       "command"},
      {"second state named by its key", "clear_transcript", "{}",
       &failure_of<StateArg<ListeningState>, StateArg<VyrsState, "vyrs">>,
       "state not managed for field `vyrs` on command `clear_transcript`. You must call `.manage()` before using "
       "this command"},
      {"caller is no window", "set_meeting", R"({"sessionId":"s"})",
       &failure_of<WindowArg, Arg<"sessionId", std::string>>, "current webview is not a WebviewWindow", false},
      {"record member missing", "send_chat", R"({"transcript":{"seconds":3}})",
       &failure_of<OptArg<"transcript", Snapshot>>,
       "invalid args `transcript` for command `send_chat`: missing field `text`"},
      {"record member repeated", "send_chat", R"({"transcript":{"seconds":3,"text":"a","seconds":4}})",
       &failure_of<OptArg<"transcript", Snapshot>>,
       "invalid args `transcript` for command `send_chat`: duplicate field `seconds`"},
      {"record member out of range", "send_chat", R"({"transcript":{"seconds":300,"text":"a"}})",
       &failure_of<OptArg<"transcript", Snapshot>>,
       "invalid args `transcript` for command `send_chat`: invalid value: integer `300`, expected u8"},
      {"record given as text", "send_chat", R"({"transcript":"x"})", &failure_of<OptArg<"transcript", Snapshot>>,
       "invalid args `transcript` for command `send_chat`: invalid type: string \"x\", expected struct "
       "TranscriptSnapshot"},
      {"record refusing unknown members", "record_chat_exchange",
       R"({"exchange":{"id":"i","question":"q","answer":"a","status":"done","askedAtMs":1,"files":[]}})",
       &failure_of<Arg<"exchange", Exchange>>,
       "invalid args `exchange` for command `record_chat_exchange`: unknown field `files`, expected one of `id`, "
       "`question`, `quotes`, `screenshotCount`, `answer`, `status`, `askedAtMs`"},
      {"nested record in list", "record_chat_exchange",
       R"({"exchange":{"id":"i","question":"q","quotes":[{"text":"t","speaker":"They"}],"answer":"a",)"
            R"("status":"done","askedAtMs":1}})",
       &failure_of<Arg<"exchange", Exchange>>,
       "invalid args `exchange` for command `record_chat_exchange`: unknown variant `They`, expected `you` or "
       "`them`"},
      {"repeat deep inside a list", "send_chat", R"({"history":[{"role":"user","content":{"a":1,"a":2}}]})",
       &failure_of<Arg<"history", std::vector<Json>>>,
       "invalid args `history` for command `send_chat`: duplicate field `a`"},
      {"argument given twice", "dismiss_vyr", R"({"vyrId":"a","vyrId":"b"})",
       &failure_of<Arg<"vyrId", std::string>>,
       "invalid args `vyrId` for command `dismiss_vyr`: duplicate field `vyrId`"},
      {"list given as text", "send_chat", R"({"screenshots":"x"})",
       &failure_of<OptArg<"screenshots", std::vector<std::string>>>,
       "invalid args `screenshots` for command `send_chat`: invalid type: string \"x\", expected a sequence"},
      {"list element of wrong type", "record_render_latency",
       R"({"samples":[{"turnId":"a","isFinal":true,"ipcMs":1,"renderMs":"x"}]})",
       &failure_of<Arg<"samples", std::vector<Sample>>>,
       "invalid args `samples` for command `record_render_latency`: invalid type: string \"x\", expected f32"},
      {"tag outside its words", "open_billing", R"({"request":{"kind":"gift"}})",
       &failure_of<Arg<"request", Billing>>,
       "invalid args `request` for command `open_billing`: unknown variant `gift`, expected one of `plan`, `pack`, "
       "`portal`"},
      {"tag with capital letter", "open_billing", R"({"request":{"kind":"Portal"}})",
       &failure_of<Arg<"request", Billing>>,
       "invalid args `request` for command `open_billing`: unknown variant `Portal`, expected one of `plan`, `pack`, "
       "`portal`"},
      {"tag missing", "open_billing", R"({"request":{"packId":"p"}})", &failure_of<Arg<"request", Billing>>,
       "invalid args `request` for command `open_billing`: missing field `kind`"},
      {"tagged member missing", "open_billing", R"({"request":{"kind":"pack"}})",
       &failure_of<Arg<"request", Billing>>, "invalid args `request` for command `open_billing`: missing field `packId`"},
      {"tagged variant refusing unknown members", "open_billing",
       R"({"request":{"kind":"pack","packId":"p","planId":"x"}})", &failure_of<Arg<"request", Billing>>,
       "invalid args `request` for command `open_billing`: unknown field `planId`, expected `packId`"},
      {"first failing argument answers", "set_transcription", R"({"channel":"They","on":"yes","keyterms":1})",
       &failure_of<Arg<"channel", Speaker>, Arg<"on", bool>, OptArg<"keyterms", std::vector<std::string>>>,
       "invalid args `channel` for command `set_transcription`: unknown variant `They`, expected `you` or `them`"},
      {"first failing argument, a later one", "set_transcription", R"({"channel":"you","on":"yes","keyterms":1})",
       &failure_of<Arg<"channel", Speaker>, Arg<"on", bool>, OptArg<"keyterms", std::vector<std::string>>>,
       "invalid args `on` for command `set_transcription`: invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share the one assertion below.
    SCOPED_TRACE(c.what);
    // The bytes only have to make a payload that is not JSON; no expected text quotes them.
    // Parsing also yields a payload for the row whose text lacks its closing brace, and the
    // refusal then speaks of a missing key, not of a syntax error.
    Payload payload = c.payload == kBytes ? Payload(Bytes{0x25, 0x50, 0x44, 0x46}) : ArgsPayload::parse(c.payload);
    // The payload is moved into the call, so it has to be made afresh for each row.
    InvokeCall call = call_of(c.command, std::move(payload), c.from_window);
    // The context is built from a named call, which is declared first and so outlives both the
    // context and the decoder's run.
    CallContext ctx{call};
    // One side is a std::string, so this compares characters and not pointers. The whole text has
    // to match, punctuation and the order of the listed words included.
    EXPECT_EQ(c.decoder(ctx), c.expected);
  }
}

// A refusal quotes a value from the page only by its first 64 characters, then "…", whole
// characters only, and still ends with what was expected.
TEST_F(ArgsDecodeTest, RefusalsQuoteOnlyTheStartOfALongValue) {
  // These two prefixes place the next character exactly on the limit or just past it: after a63 it
  // is the 64th and is kept, after a64 it is the 65th and is dropped.
  const std::string a63(63, 'a');
  const std::string a64(64, 'a');
  struct Value {
    const char* what;
    std::string text;
    std::string quoted;  // what the refusal shows of it
  };
  // The ellipsis appears only when something was cut: 64 characters come back unchanged, 65 come
  // back as 64 and the ellipsis. The limit counts characters, not bytes. With the four-byte
  // character as the 64th, the kept part is 63 + 4 = 67 bytes long, and only the final b is lost.
  const Value values[] = {
      {"short", "yes", "yes"},
      {"exactly 64 characters", a64, a64},
      {"65 characters", a64 + "b", a64 + "\u2026"},
      {"1 MiB", std::string(1 << 20, 'x'), std::string(64, 'x') + "\u2026"},
      {"a two-byte character as the 64th", a63 + "\u00e9tail", a63 + "\u00e9\u2026"},
      {"a two-byte character as the 65th", a64 + "\u00e9", a64 + "\u2026"},
      {"a four-byte character as the 64th", a63 + "\U0001F600b", a63 + "\U0001F600\u2026"},
      {"64 two-byte characters and one more", [] {
         // Makes 65 characters in 130 bytes. A limit of 64 bytes would stop after 32 of them, so
         // this value tells the two ways of counting apart.
         std::string s;
         for (int i = 0; i < 65; ++i) s += "\u00e9";
         return s;
       }(),
       [] {
         // Keeps 64 of the two-byte characters, 128 bytes, in front of the ellipsis.
         std::string s;
         for (int i = 0; i < 64; ++i) s += "\u00e9";
         return s + "\u2026";
       }()},
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v.what);
    const std::string& t = v.text;
    const std::string& q = v.quoted;
    // Six ways for text from the page to end up in a refusal: a value of the wrong type, an
    // unknown word, the key of an object standing for a word, a channel value, an unknown member
    // and a repeated member. The rows are built inside the loop because payload and expectation
    // both embed the current value. In the channel row the quotation marks are not counted: 64
    // letters are shown whole between them, and a longer value has its ellipsis before the closing
    // mark. The last record also lacks both its members, yet the repeat is what gets reported.
    const struct {
      const char* command;
      std::string payload;
      Decoder decoder;
      // Owns its text, because it is joined from pieces for every value.
      std::string expected;
    } refusals[] = {
        {"set_transcription", R"({"on":")" + t + R"("})", &failure_of<Arg<"on", bool>>,
         "invalid args `on` for command `set_transcription`: invalid type: string \"" + q + "\", expected a boolean"},
        {"set_transcription", R"({"channel":")" + t + R"("})", &failure_of<Arg<"channel", Speaker>>,
         "invalid args `channel` for command `set_transcription`: unknown variant `" + q +
             "`, expected `you` or `them`"},
        {"set_window_mode", R"({"mode":{")" + t + R"(":null}})", &failure_of<Arg<"mode", WindowMode>>,
         "invalid args `mode` for command `set_window_mode`: unknown variant `" + q +
             "`, expected `main` or `overlay`"},
        {"send_chat", R"({"onEvent":")" + t + R"("})", &failure_of<ChannelArg<"onEvent">>,
         "invalid args `onEvent` for command `send_chat`: invalid channel value `\"" + q +
             "\"`, expected a string in the `__CHANNEL__:ID` format"},
        {"open_billing", R"({"request":{"kind":"pack","packId":"p",")" + t + R"(":1}})",
         &failure_of<Arg<"request", Billing>>,
         "invalid args `request` for command `open_billing`: unknown field `" + q + "`, expected `packId`"},
        {"send_chat", R"({"transcript":{")" + t + R"(":1,")" + t + R"(":2}})",
         &failure_of<OptArg<"transcript", Snapshot>>,
         "invalid args `transcript` for command `send_chat`: duplicate field `" + q + "`"},
    };
    for (const auto& r : refusals) {
      // The first 60 bytes hold the argument's key and the command, and that pair differs in each
      // of the six rows.
      SCOPED_TRACE(r.expected.substr(0, 60));
      // The values are pasted into the JSON text unescaped. That works because none of them holds
      // a quotation mark, a backslash or a control character; a new value with one of these would
      // have to be escaped here.
      InvokeCall call = call_of(r.command, ArgsPayload::parse(r.payload));
      CallContext ctx{call};
      // Compared whole, shown short: before the cut, a refusal could hold the 1 MiB value.
      const std::string refusal = r.decoder(ctx);
      // Cutting at 300 bytes may split a character, but it touches only the message, not the
      // comparison.
      EXPECT_TRUE(refusal == r.expected) << refusal.substr(0, 300) << "\nexpected " << r.expected.substr(0, 300);
    }
  }
}

// A channel value that is not text is quoted as its JSON text, so the limit has to hold for a
// written-out list too. Unlike the text case, there are no surrounding quotation marks, and the
// opening bracket counts as a character of the value.
TEST_F(ArgsDecodeTest, AChannelGivenAsALongValueIsQuotedByItsStart) {
  std::string list = "[";
  // Gives 100,001 elements after the last one is added below, about 200,000 characters of JSON
  // without spaces.
  for (int i = 0; i < 100'000; ++i) list += "1,";
  list += "1]";
  InvokeCall call = call_of("send_chat", ArgsPayload::parse(R"({"onEvent":)" + list + "}"));
  CallContext ctx{call};
  std::string quoted = "[";
  // The bracket and 31 pairs of "1," make 1 + 62 = 63 characters. The "1" added next is the 64th,
  // so the cut falls just before a comma.
  for (int i = 0; i < 31; ++i) quoted += "1,";
  quoted += "1\u2026";
  const std::string refusal = failure_of<ChannelArg<"onEvent">>(ctx);
  // Compared as a boolean so that a failure prints only the shortened refusal and not a value of
  // some 200,000 characters.
  EXPECT_TRUE(refusal == "invalid args `onEvent` for command `send_chat`: invalid channel value `" + quoted +
                             "`, expected a string in the `__CHANNEL__:ID` format")
      << refusal.substr(0, 300);
}

// Argument text nested deeper than outside JSON may be is read, before any value of it is copied
// or written out, as arguments refused for their depth: every argument, optional ones too, is
// refused naming the depth, never as a key that is missing.
TEST_F(ArgsDecodeTest, ArgumentsNestedTooDeepAreRefusedForTheirDepth) {
  // Builds arguments with exactly the given nesting. The outer object is the first level, so depth
  // - 1 arrays go inside it: a depth of 3 gives {"method":"GET","history":[[]]}. The depth has to
  // be at least 1, since the unsigned subtraction would wrap at 0.
  const auto history = [](std::size_t depth) {
    return R"({"method":"GET","history":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  // Takes the number from the same constant as the depths below, so the cases follow when the
  // limit changes.
  const std::string too_deep = "arguments nested deeper than " + std::to_string(olvarn::platform::kJsonDepthLimit) +
                               " levels";
  // The expected text is an owned string here, because the refusals are joined with the limit at
  // run time; a bare pointer into such a temporary would dangle.
  struct Case {
    const char* what;
    std::size_t depth;
    Decoder decoder;
    std::string expected;
  };
  // The first two rows differ by a single level, which fixes the limit as inclusive. One level
  // over, even `method` is refused, although its own value is a short text beside the deep one.
  // `agentId` is not in the payload at all; as an optional argument it could otherwise count as
  // absent, but the depth is reported instead. The last row goes far beyond the limit and expects
  // the same answer as one level over.
  const Case cases[] = {
      {"at the limit", olvarn::platform::kJsonDepthLimit,
       &failure_of<Arg<"method", std::string>, Arg<"history", std::vector<Json>>>, "<decoded>"},
      {"one over, a key beside the deep one", olvarn::platform::kJsonDepthLimit + 1,
       &failure_of<Arg<"method", std::string>, Arg<"history", std::vector<Json>>>,
       "invalid args `method` for command `send_chat`: " + too_deep},
      {"one over, the deep key", olvarn::platform::kJsonDepthLimit + 1, &failure_of<Arg<"history", Json>>,
       "invalid args `history` for command `send_chat`: " + too_deep},
      {"one over, an optional key", olvarn::platform::kJsonDepthLimit + 1, &failure_of<OptArg<"agentId", std::string>>,
       "invalid args `agentId` for command `send_chat`: " + too_deep},
      {"about 75,000 deep", 75'000, &failure_of<Arg<"method", std::string>>,
       "invalid args `method` for command `send_chat`: " + too_deep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Parsing returns normally for text that is too deep; the refusal comes out only when an
    // argument is asked for, which is how it can name that argument.
    InvokeCall call = call_of("send_chat", ArgsPayload::parse(history(c.depth)));
    CallContext ctx{call};
    EXPECT_EQ(c.decoder(ctx), c.expected);
  }
}

}  // namespace
