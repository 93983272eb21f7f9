// The request records: decoding, the validity rules, the body a run posts and the earlier
// screenshots it attaches within the budget.
#include "chat/chat_run.hpp"
#include "chat/chat_event.hpp"
#include "chat/records.hpp"

#include <gtest/gtest.h>

namespace olvarn::chat {
namespace {

using nlohmann::json;

// Checks the request records without a server: JSON text is decoded into records, records are held
// against their rules, and a finished request becomes the body that is posted. Decoding settles
// types and unknown keys, while limits, refs and roles of context messages are left to the rules,
// so a record can decode and still be refused. Screenshots are attached last, in place, on the
// body already built, because its length is part of the budget. The final test covers the other
// direction, the events written for the page and the data that ends a run.
template <class T>
shell::Decoded<T> decode(const char* text) {
  return shell::JsonDecode<T>::decode(json::parse(text));
}

TEST(ChatRecords, DecodingKeepsOrRefusesUnknownKeysAsEachRecordSays) {
  // A history message tolerates an unknown key; a context message, an excerpt and a memory item do
  // not.
  EXPECT_TRUE(decode<HistoryMessage>(R"({"role":"user","text":"t","extra":1})"));
  EXPECT_FALSE(decode<HistoryMessage>(R"({"role":"system","text":"t"})"));
  // 256 is one more than an 8-bit value can hold, so this fails in decoding, before any rule on
  // window lengths.
  EXPECT_FALSE(decode<HistoryMessage>(R"({"role":"user","text":"t","seconds":256})"));
  // Null is not the same as absent for a list: screenshots refuses it, while the optional seconds
  // in the next check takes it as no value.
  EXPECT_FALSE(decode<HistoryMessage>(R"({"role":"user","text":"t","screenshots":null})"));
  EXPECT_TRUE(decode<HistoryMessage>(R"({"role":"user","text":"t","seconds":null})"));
  EXPECT_TRUE(decode<ContextMessage>(R"({"role":"system","text":"t"})"));  // refused later, by the rules
  EXPECT_FALSE(decode<ContextMessage>(R"({"role":"user","text":"t","extra":1})"));
  EXPECT_FALSE(decode<ContextFile>(R"({"name":"a","text":"b","size":1})"));
  EXPECT_FALSE(decode<Context>(R"({"version":1,"extra":1})"));
  EXPECT_FALSE(decode<Context>(R"({"version":1,"memory":null})"));
  EXPECT_FALSE(decode<Excerpt>(R"({"turnId":"t","speaker":"s","startMs":0,"endMs":1,"text":"x","isFinal":true,"y":1})"));
  // Times are unsigned, so a negative start is refused by its type.
  EXPECT_FALSE(decode<Excerpt>(R"({"turnId":"t","speaker":"s","startMs":-1,"endMs":1,"text":"x","isFinal":true})"));
  EXPECT_FALSE(decode<MemoryItem>(R"({"text":"t","origin":"user","sourceRef":"M1","quote":"q","fifth":1})"));
  EXPECT_FALSE(decode<MemoryItem>(R"({"text":"t","origin":"user","sourceRef":"M1"})"));

  // For recent, null means no list was given, while [] is a list with nothing in it. The two must
  // stay apart after decoding, and the checks below hold one against the other.
  const auto none = decode<Context>(R"({"version":1,"recent":null})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->recent);
  const auto empty = decode<Context>(R"({"version":1,"recent":[]})");
  ASSERT_TRUE(empty && empty->recent);
  EXPECT_TRUE(empty->recent->empty());
  EXPECT_TRUE(context_valid(*empty));
}

TEST(ChatRecords, MemoryItemRule) {
  std::string emoji_200;
  // 200 emoji are 800 bytes and 400 units, just at the limit for an item's text.
  for (int i = 0; i < 200; ++i) emoji_200 += "\xF0\x9F\x98\x80";
  std::string accented_400;
  // Each accented letter takes 2 bytes but 1 unit, so 800 bytes are again 400 units.
  for (int i = 0; i < 400; ++i) accented_400 += "\xC3\xA9";
  struct Case {
    MemoryItem item;
    bool valid;
  };
  // The refs that pass are an M followed by 1 to 999 without a leading zero. Lower case, M0, M01,
  // M1000 and a bare M are all refused.
  const Case cases[] = {
      {{std::string(400, 't'), "user", "M1", "q"}, true},
      {{std::string(401, 't'), "user", "M1", "q"}, false},
      {{emoji_200, "assistant", "M10", "q"}, true},  // 400 units
      {{emoji_200 + "t", "assistant", "M10", "q"}, false},
      {{accented_400, "transcript", "M999", "q"}, true},
      {{"t", "user", "M1", ""}, false},
      {{"t", "system", "M1", "q"}, false},
      {{"t", "user", "M0", "q"}, false},
      {{"t", "user", "M01", "q"}, false},
      {{"t", "user", "M1000", "q"}, false},
      {{"t", "user", "m1", "q"}, false},
      {{"t", "user", "M", "q"}, false},
      {{"t", "user", "M1", std::string(601, 'q')}, false},
  };
  // Each item is checked alone in its list; a failure prints the byte length of its text and its
  // ref.
  for (const auto& c : cases) EXPECT_EQ(memory_items_valid({c.item}), c.valid) << c.item.text.size() << c.item.source_ref;
  EXPECT_TRUE(memory_items_valid({}));
}

// The defaults pass the rules, and the text is 5 units long, which matters for the sum of texts
// further down.
Excerpt excerpt(std::string id, std::uint64_t start = 0, std::uint64_t end = 10) {
  return Excerpt{std::move(id), "them", start, end, "words", true};
}

TEST(ChatRecords, TranscriptContextAndContextRules) {
  // Excerpt b starts and ends at 5, so one that takes no time is valid.
  TranscriptContext t{1, {excerpt("a")}, {excerpt("b", 5, 5)}, false};
  EXPECT_TRUE(transcript_context_valid(t));
  // Works on a copy, so each check starts again from the valid context above.
  auto changed = [&](auto change) {
    TranscriptContext copy = t;
    change(copy);
    return transcript_context_valid(copy);
  };
  EXPECT_FALSE(changed([](TranscriptContext& c) { c.version = 2; }));
  EXPECT_FALSE(changed([](TranscriptContext& c) { c.recent.clear(), c.earlier.clear(); }));
  // 40 excerpts pass when the earlier list is empty.
  EXPECT_TRUE(changed([](TranscriptContext& c) {
    c.recent.clear();
    for (int i = 0; i < 40; ++i) c.recent.push_back(excerpt("t" + std::to_string(i)));
    c.earlier.clear();
  }));
  // The 39 new ones join a and b, which makes 41. Their ids t0 to t38 clash with neither, so the
  // number over both lists is what refuses them.
  EXPECT_FALSE(changed([](TranscriptContext& c) {
    for (int i = 0; i < 39; ++i) c.recent.push_back(excerpt("t" + std::to_string(i)));
  }));
  // Turn ids must be unique across the two lists, not just within each: a is already in recent.
  EXPECT_FALSE(changed([](TranscriptContext& c) { c.earlier[0].turn_id = "a"; }));
  // 2,147,483,648 is 2 to the power 31, one more than a signed 32-bit number holds.
  EXPECT_FALSE(changed([](TranscriptContext& c) { c.earlier[0].end_ms = 2'147'483'648ULL; }));
  // Start 6 lies after the end at 5.
  EXPECT_FALSE(changed([](TranscriptContext& c) { c.earlier[0].start_ms = 6; }));
  EXPECT_TRUE(changed([](TranscriptContext& c) { c.earlier[0].speaker = std::string(64, 's'); }));
  EXPECT_FALSE(changed([](TranscriptContext& c) { c.earlier[0].speaker = std::string(65, 's'); }));
  EXPECT_FALSE(changed([](TranscriptContext& c) { c.earlier[0].speaker = " "; }));
  EXPECT_FALSE(changed([](TranscriptContext& c) { c.earlier[0].turn_id = "tab\tid"; }));
  // The two excerpts now hold 7,996 + 5 = 8,001 units of text.
  EXPECT_FALSE(changed([](TranscriptContext& c) { c.earlier[0].text = std::string(7996, 'x'); }));

  Context base;
  base.version = 1;
  EXPECT_TRUE(context_valid(base));
  auto with = [&](auto change) {
    Context copy = base;
    change(copy);
    return context_valid(copy);
  };
  // Screenshots come before the seconds in this helper, the reverse of the order in
  // ContextMessage.
  auto msg = [](std::string role, std::vector<std::string> shots = {}, std::optional<std::uint8_t> s = std::nullopt) {
    return ContextMessage{std::move(role), "text", s, std::move(shots)};
  };
  EXPECT_FALSE(with([](Context& c) { c.version = 2; }));
  // The same message with shot-1 is refused in fallback, yet a user message in recent may carry up
  // to three screenshots.
  EXPECT_FALSE(with([&](Context& c) { c.fallback = {msg("user", {"shot-1"})}; }));
  EXPECT_FALSE(with([&](Context& c) { c.fallback = {msg("system")}; }));
  EXPECT_TRUE(with([&](Context& c) { c.recent = std::vector{msg("user", {"shot-1", "shot-2", "shot-3"})}; }));
  EXPECT_FALSE(with([&](Context& c) { c.recent = std::vector{msg("user", {"shot-1", "shot-2", "shot-3", "shot-4"})}; }));
  EXPECT_FALSE(with([&](Context& c) { c.recent = std::vector{msg("assistant", {"shot-1"})}; }));
  // An id needs digits after the dash, and 36 of them are too many.
  EXPECT_FALSE(with([&](Context& c) { c.recent = std::vector{msg("user", {"shot-"})}; }));
  EXPECT_FALSE(with([&](Context& c) { c.recent = std::vector{msg("user", {"shot-" + std::string(36, '1')})}; }));
  // A transcript of 60 seconds is accepted and one of 45 is not, though both fit the type: only
  // certain window lengths count.
  EXPECT_TRUE(with([&](Context& c) { c.recent = std::vector{msg("transcript", {}, 60)}; }));
  EXPECT_FALSE(with([&](Context& c) { c.recent = std::vector{msg("transcript", {}, 45)}; }));
  EXPECT_FALSE(with([&](Context& c) { c.recent = std::vector{msg("user", {}, 10)}; }));
  // 3 x 7,000 = 21,000 units are refused, while 2 x 4,000 = 8,000 pass. Both files there have the
  // same name, so names may repeat.
  EXPECT_FALSE(with([](Context& c) { c.files.assign(3, ContextFile{"f", std::string(7000, 'x')}); }));
  EXPECT_TRUE(with([](Context& c) { c.files.assign(2, ContextFile{"f", std::string(4000, 'x')}); }));
  EXPECT_FALSE(with([](Context& c) { c.files = {ContextFile{"", "x"}}; }));
}

json body_of(const ChatRunRequest& request) { return build_run_body(request); }

// Fills the request by position, so a change in the order of its members has to be followed here.
// The channel has no view behind it, which is enough as long as the request is only turned into a
// body and never run.
ChatRunRequest request_with(ChatInput input) {
  return ChatRunRequest{{}, {}, {}, std::move(input), std::nullopt, std::nullopt, std::nullopt, "r", *http::Client::create(),
                        {}, nullptr, shell::ReplyChannel(nullptr, 0)};
}

TEST(ChatRunBody, KeysAreSortedAndMembersFollowTheSend) {
  auto question = request_with(QuestionSend{"Why?"});
  question.agent_id = "1b2c3d4e-5f6a-4b7c-ad8e-9f0a1b2c3d4e";
  HistoryMessage said;
  said.role = Role::Transcript;
  said.text = "words";
  said.seconds = 30;
  question.history = {said};
  Context context;
  context.version = 1;
  context.memory = {MemoryItem{"t", "user", "M1", "q"}};
  context.files = {ContextFile{"notes.txt", "body"}};
  question.context = context;
  question.transcript_context = TranscriptContext{1, {excerpt("a")}, {}, true};
  // The unset recent list has no key at all in the context, while the empty fallback list is
  // written as []. A missing value and an empty one therefore look different to the server.
  EXPECT_EQ(body_of(question).dump(),
            R"({"agentId":"1b2c3d4e-5f6a-4b7c-ad8e-9f0a1b2c3d4e","context":{"fallback":[],"files":[{"name":"notes.txt",)"
            R"("text":"body"}],"memory":[{"origin":"user","quote":"q","sourceRef":"M1","text":"t"}],"version":1},)"
            R"("history":[{"role":"transcript","seconds":30,"text":"words"}],"input":"Why?","transcriptContext":{)"
            R"("earlier":[],"recent":[{"endMs":10,"isFinal":true,"speaker":"them","startMs":0,"text":"words",)"
            R"("turnId":"a"}],"truncated":true,"version":1}})");
  // History is written even when it is empty, but input is absent unless a question was typed
  // along with the transcript.
  const auto transcript = body_of(request_with(TranscriptSend{"they said", 20, std::nullopt}));
  EXPECT_EQ(transcript.dump(), R"({"history":[],"transcript":{"seconds":20,"text":"they said"}})");
  EXPECT_EQ(body_of(request_with(TranscriptSend{"they said", 20, "and?"}))["input"], "and?");
}

TEST(ChatRunBody, EarlierScreenshotsFitTheBudgetNewestMessageFirst) {
  // Every byte is 7, which makes the encoded form easy to predict.
  auto shot = [](std::string id, std::size_t bytes) {
    return EarlierScreenshot{std::move(id), std::make_shared<const std::vector<std::uint8_t>>(bytes, 7)};
  };
  auto message = [](std::string text, std::vector<std::string> ids) {
    return json{{"role", "user"}, {"text", std::move(text)}, {"screenshots", std::move(ids)}};
  };
  // 9,437,184 - 4,096 - the body's own length leaves room for one image of 5,000,000 bytes
  // (6,666,768 with its estimate), not for two; the smaller one of 30 bytes still fits after it.
  json body = {{"history", json::array({message("first\n\n(Sent with 2 screenshots, not included here.)", {"shot-1", "shot-3"}),
                                        message("second", {"shot-2"}), json("not a message")})}};
  // The result counts images, not messages: shot-2 and shot-3. The entry that is no message is
  // passed over without stopping the walk.
  const std::size_t attached =
      attach_earlier_screenshots(body, {shot("shot-1", 5'000'000), shot("shot-2", 5'000'000), shot("shot-3", 30)});
  EXPECT_EQ(attached, 2u);
  const json& first = body["history"][0];
  const json& second = body["history"][1];
  EXPECT_FALSE(first.contains("screenshots"));
  EXPECT_FALSE(second.contains("screenshots"));
  ASSERT_EQ(second["images"].size(), 1u);  // walked first: the newest message
  // 5,000,000 bytes make 1,666,667 groups of three, the last one padded, and each group gives 4
  // characters: 6,666,668. The estimate in the budget is 100 higher. The reference avoids copying
  // a string of that size.
  EXPECT_EQ(second["images"][0]["data"].get_ref<const std::string&>().size(), 6'666'668u);
  EXPECT_EQ(second["text"], "second\n\n(1 earlier screenshots attached.)");
  ASSERT_EQ(first["images"].size(), 1u);  // shot-1 no longer fits; shot-3 does
  std::string thirty_sevens;
  // Three bytes of 7 encode to BwcH, so 30 bytes give ten such groups and no padding.
  for (int i = 0; i < 10; ++i) thirty_sevens += "BwcH";  // 30 bytes of 0x07
  EXPECT_EQ(first["images"][0]["data"], thirty_sevens);
  // The old note about 2 screenshots is replaced, not added to, and the new one counts only what
  // was attached.
  EXPECT_EQ(first["text"], "first\n\n(1 earlier screenshots attached.)");

  // A long text is cut so that text and note stay within 8000 units.
  json long_body = {{"history", json::array({message(std::string(8000, 'x'), {"shot-3"})})}};
  attach_earlier_screenshots(long_body, {shot("shot-3", 30)});
  // The note takes 35 units with its two line breaks, so 7,965 of the 8,000 letters remain.
  const std::string text = long_body["history"][0]["text"];
  EXPECT_EQ(units(text), 8000u);
  EXPECT_TRUE(text.ends_with("\n\n(1 earlier screenshots attached.)"));
  // A message whose screenshots are all gone keeps its text and gets no images.
  json gone = {{"history", json::array({message("kept", {"shot-9"})})}};
  // No bytes are left for shot-9, so nothing is attached; the list of ids is still removed and no
  // note is added.
  EXPECT_EQ(attach_earlier_screenshots(gone, {}), 0u);
  EXPECT_EQ(gone.dump(), R"({"history":[{"role":"user","text":"kept"}]})");
}

TEST(ChatEvents, WrittenFormsAndTheDoneData) {
  // Events start with kind and keep a fixed key order, unlike the run body, whose keys are sorted.
  EXPECT_EQ(chat_event_json(DeltaEvent{"a\"b"}), R"({"kind":"delta","text":"a\"b"})");
  EXPECT_EQ(chat_event_json(DoneEvent{}), R"({"kind":"done"})");
  // Without a limit reason the key is left out, whereas a source with no chunk position writes
  // null.
  EXPECT_EQ(chat_event_json(ErrorEvent{"Nope.", std::nullopt}), R"({"kind":"error","message":"Nope."})");
  EXPECT_EQ(chat_event_json(ErrorEvent{"Slow.", LimitReason::SlowDown}),
            R"({"kind":"error","message":"Slow.","reason":"slow-down"})");
  EXPECT_EQ(chat_event_json(KnowledgeEvent{Knowledge{KnowledgeStatus::NoMatch, {}}}),
            R"({"kind":"knowledge","knowledge":{"status":"no-match","sources":[]}})");
  Source source{"S1", "kb", "doc", "Name", 2, std::nullopt};
  EXPECT_EQ(chat_event_json(CitationsEvent{{ResolvedCitation{"S1", "q", 3, "", source}}}),
            R"({"kind":"citations","citations":[{"sourceRef":"S1","quote":"q","page":3,"heading":"","source":)"
            R"({"sourceRef":"S1","knowledgeBaseId":"kb","documentId":"doc","name":"Name","indexRevision":2,)"
            R"("chunkPosition":null}}]})");

  const auto meta = read_done(R"({"usage":{"status":"complete","inputTokens":5},"context":)"
                              R"({"version":1,"enabled":true,"memoryEnabled":true},"completion":"length"})");
  ASSERT_TRUE(meta);
  // Token counts that the server did not give are written as null, so the page finds each key in
  // place.
  EXPECT_EQ(chat_event_json(*meta),
            R"({"kind":"metadata","usage":{"status":"complete","inputTokens":5,"outputTokens":null,)"
            R"("reasoningTokens":null,"cachedInputTokens":null,"cacheWriteTokens":null},"context":{"version":1,)"
            R"("enabled":true,"memoryEnabled":true},"completion":"length"})");
  EXPECT_FALSE(read_done("not json"));
  // A completion alone is not enough, and a count above 1,000,000,000 refuses the whole data.
  EXPECT_FALSE(read_done(R"({"completion":"stop"})"));
  EXPECT_FALSE(read_done(R"({"usage":{"status":"complete","inputTokens":1000000001}})"));
  // Stop with a capital is not a known completion. It is dropped and the context is kept, so an
  // odd completion does not cost the rest.
  const auto context_only = read_done(R"({"context":{"version":1,"enabled":false,"memoryEnabled":false},"completion":"Stop"})");
  ASSERT_TRUE(context_only);
  EXPECT_FALSE(context_only->usage);
  EXPECT_FALSE(context_only->completion);
  // The last of repeated keys counts in the done data.
  EXPECT_TRUE(read_done(R"({"usage":{"status":"bad"},"usage":{"status":"partial"}})"));
}

}  // namespace
}  // namespace olvarn::chat
