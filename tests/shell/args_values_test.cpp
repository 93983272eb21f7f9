/*
 * Checks how the arguments of a call become typed C++ values. Most tests take JSON text through
 * ArgsPayload and a CallContext into a decoded argument list, then look at the resulting tuple or
 * at the error that replaces it. The others drive one piece directly: the payload's parsing and
 * record of repeated members, the decoding of enumeration words, or a ReplyChannel writing to a
 * web view. The accepted forms and the exact failure texts are both pinned here, so a change to
 * either shows up as a failed comparison.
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

TEST_F(ArgsDecodeTest, OptionalNullIsTheSameAsAbsent) {
  using Args = ArgList<OptArg<"appId", std::string>, OptArg<"transcript", Snapshot>, OptArg<"save", bool>>;
  // The first text leaves out all three members and the second gives each as null; the same
  // expectations must hold for both.
  for (const char* text : {R"({})", R"({"appId":null,"transcript":null,"save":null})"}) {
    SCOPED_TRACE(text);
    InvokeCall call = call_of("set_capture_source", ArgsPayload::parse(text));
    CallContext ctx{call};
    auto args = decode_args(Args{}, ctx);
    ASSERT_TRUE(args) << args.error();
    EXPECT_FALSE(std::get<0>(*args).has_value());
    EXPECT_FALSE(std::get<1>(*args).has_value());
    EXPECT_FALSE(std::get<2>(*args).has_value());
  }
  // An optional bool given as false still holds a value, so it must not be mistaken for an absent
  // one.
  auto given = decode<OptArg<"appId", std::string>, OptArg<"save", bool>>("set_capture_source",
                                                                          R"({"appId":"spotify","save":false})");
  ASSERT_TRUE(given) << given.error();
  EXPECT_EQ(std::get<0>(*given), std::optional<std::string>("spotify"));
  EXPECT_EQ(std::get<1>(*given), std::optional<bool>(false));
}

TEST_F(ArgsDecodeTest, IntegerBoundsAreAccepted) {
  // Both ends of each range are given, so a range check that is off by one would refuse at least
  // one of them.
  auto small = decode<Arg<"a", std::uint8_t>, Arg<"b", std::uint8_t>, Arg<"c", std::int32_t>, Arg<"d", std::int32_t>>(
      "t", R"({"a":0,"b":255,"c":-2147483648,"d":2147483647})");
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(*small, std::make_tuple(std::uint8_t{0}, std::uint8_t{255}, std::numeric_limits<std::int32_t>::min(),
                                    std::numeric_limits<std::int32_t>::max()));
  // The value of u is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold
  // exactly, so decoding must not pass through either. f is written as an integer and must still
  // be accepted as a double. 0.25 is exact in binary, which makes the plain comparison of g sound.
  auto wide = decode<Arg<"u", std::uint64_t>, Arg<"i", std::int64_t>, Arg<"f", double>, Arg<"g", float>>(
      "t", R"({"u":18446744073709551615,"i":-9223372036854775808,"f":3,"g":0.25})");
  ASSERT_TRUE(wide) << wide.error();
  EXPECT_EQ(std::get<0>(*wide), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(std::get<1>(*wide), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(std::get<2>(*wide), 3.0);
  EXPECT_EQ(std::get<3>(*wide), 0.25F);
  // Values built in code are signed integers even when not negative.
  InvokeCall call = call_of("t", ArgsPayload::from_json(Json{{"a", 200}, {"b", -1}}));
  CallContext ctx{call};
  // The list names only a, so the -1 in b does not make this decoding fail. 200 is stored as
  // signed here, and a decoder that took only unsigned JSON numbers would refuse it.
  auto from_code = decode_args(ArgList<Arg<"a", std::uint8_t>>{}, ctx);
  ASSERT_TRUE(from_code) << from_code.error();
  EXPECT_EQ(std::get<0>(*from_code), 200);
  // -1 must be refused, not wrapped round to 255.
  EXPECT_FALSE(decode_args(ArgList<Arg<"b", std::uint8_t>>{}, ctx));
}

TEST_F(ArgsDecodeTest, RecordsKeepDefaultsAndIgnoreUnknownMembers) {
  // The two raw strings join into one JSON text. It carries an unknown nested member in the first
  // record, and in the second it omits quotes and gives screenshotCount as null.
  auto args = decode<Arg<"transcript", Snapshot>, Arg<"exchange", Exchange>>(
      "t",
      R"({"transcript":{"seconds":8,"text":"hi","extra":{"deep":[1]}},)"
      R"("exchange":{"id":"i","question":"q","answer":"a","status":"done","askedAtMs":17,"screenshotCount":null}})");
  ASSERT_TRUE(args) << args.error();
  const auto& [snapshot, exchange] = *args;
  EXPECT_EQ(snapshot.seconds, 8);
  EXPECT_EQ(snapshot.text, "hi");
  EXPECT_EQ(exchange.id, "i");
  EXPECT_TRUE(exchange.quotes.empty());
  EXPECT_EQ(exchange.screenshot_count, 7);  // absent or null keeps the record's default
  EXPECT_EQ(exchange.asked_at_ms, 17U);

  auto quotes = decode<Arg<"quotes", std::vector<Quote>>>(
      "t", R"({"quotes":[{"text":"a","speaker":"them"},{"text":"b"},{"text":"c","speaker":null}]})");
  ASSERT_TRUE(quotes) << quotes.error();
  const auto& list = std::get<0>(*quotes);
  // Stops the test on a wrong size, because the lines below index the list unchecked.
  ASSERT_EQ(list.size(), 3U);
  EXPECT_EQ(list[0].speaker, std::optional<Speaker>(Speaker::Them));
  EXPECT_FALSE(list[1].speaker.has_value());
  EXPECT_FALSE(list[2].speaker.has_value());
}

TEST_F(ArgsDecodeTest, TaggedRecordsPickTheirVariant) {
  struct Case {
    const char* text;
    // Position of the expected alternative within the Billing variant.
    std::size_t index;
  };
  // The kind member alone picks the alternative. In the last case planId, which a plan would use,
  // is just an unknown member and does not turn the portal request into a plan.
  for (const Case& c : {Case{R"({"request":{"kind":"plan","planId":"pro","interval":"month"}})", 0},
                        Case{R"({"request":{"kind":"pack","packId":"p1"}})", 1},
                        Case{R"({"request":{"kind":"portal","planId":"ignored"}})", 2}}) {
    SCOPED_TRACE(c.text);
    auto args = decode<Arg<"request", Billing>>("open_billing", c.text);
    ASSERT_TRUE(args) << args.error();
    EXPECT_EQ(std::get<0>(*args).index(), c.index);
  }
  auto plan = decode<Arg<"request", Billing>>("open_billing",
                                              R"({"request":{"kind":"plan","planId":"pro","interval":"year"}})");
  ASSERT_TRUE(plan);
  EXPECT_EQ(std::get<Plan>(std::get<0>(*plan)).interval, "year");
}

TEST_F(ArgsDecodeTest, LaterArgumentsAreNotReadAfterAFailure) {
  // The counter is static and outlives a single decoding, so it is reset before counting.
  Probe::decoded = 0;
  // The number 1 is not taken as a bool, so the first argument fails. The second would decode, as
  // the next call shows, so a count of 0 means it was never tried.
  auto failed = decode<Arg<"first", bool>, Arg<"second", Probe>>("t", R"({"first":1,"second":{}})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(Probe::decoded, 0);
  auto ok = decode<Arg<"first", bool>, Arg<"second", Probe>>("t", R"({"first":true,"second":{}})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(Probe::decoded, 1);
}

TEST_F(ArgsDecodeTest, NonJsonArgumentsWorkWithABytesPayload) {
  InvokeCall call = call_of("api_upload", Bytes{1, 2, 3});
  CallContext ctx{call};
  // None of these three arguments reads a JSON member; they come from the call's surroundings, so
  // a payload of raw bytes must not make them fail.
  auto args = decode_args(ArgList<AppArg, StateArg<ListeningState>, WindowArg>{}, ctx);
  ASSERT_TRUE(args) << args.error();
  // Compares addresses, so a copy of the app would not pass.
  EXPECT_EQ(&std::get<0>(*args).get(), &app);
  EXPECT_EQ(std::get<1>(*args), app.registry.try_get<ListeningState>());
  EXPECT_EQ(std::get<2>(*args), window);
}

TEST_F(ArgsDecodeTest, AnyJsonValueIsTakenAsGiven) {
  auto args = decode<OptArg<"body", Json>>("api_request", R"({"body":{"email":"a@b.c","n":[1,2.5,null]}})");
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(std::get<0>(*args), Json::parse(R"({"email":"a@b.c","n":[1,2.5,null]})"));
}

TEST_F(ArgsDecodeTest, ChannelSendsNumberedMessagesAndEndsWhenLastHolderDrops) {
  auto args = decode<ChannelArg<"onEvent">>("send_chat", R"({"onEvent":"__CHANNEL__:42"})");
  ASSERT_TRUE(args) << args.error();
  {
    // Moved out, not copied: args lives on past this block, and a channel left in it would be one
    // more holder and delay the end message.
    ReplyChannel channel = std::get<0>(std::move(*args));
    EXPECT_EQ(channel.callback_id(), 42U);
    channel.send(Json{{"type", "delta"}, {"text", "Hi"}});
    ReplyChannel copy = channel;
    { ReplyChannel dropped = std::move(channel); }  // a holder goes; the copy still holds the stream
    EXPECT_EQ(window->sent().size(), 1U);
    // This text is already JSON, hence the inner quotes. The copy carries on the numbering of the
    // original, so this message gets index 1.
    copy.send_json_text(R"("done")");
  }
  // The end message takes the next index, 2, and is sent when the copy goes at the end of the
  // block. Members are written in name order, so text comes before type although it was given
  // second.
  const std::vector<std::pair<std::uint64_t, std::string>> expected = {
      {42, R"({"index":0,"message":{"text":"Hi","type":"delta"}})"},
      {42, R"({"index":1,"message":"done"})"},
      {42, R"({"index":2,"end":true})"},
  };
  EXPECT_EQ(window->sent(), expected);
}

TEST_F(ArgsDecodeTest, ChannelOutlivingItsPageDropsMessages) {
  auto view = std::make_shared<TestWebview>(app);
  ReplyChannel channel(view, 3);
  std::weak_ptr<TestWebview> weak = view;
  // Drops the only owning pointer held here, so weak expires only if the channel owns none.
  view.reset();
  EXPECT_TRUE(weak.expired());  // the channel does not keep the page's web view alive
  channel.send(Json("late"));   // nothing to deliver to, and no crash
}

TEST(ArgsPayloadTest, ParseRecordsRepeatsPerArgument) {
  // Each argument covers one case: in a the repeat is deep inside an array, in b two names repeat,
  // c is itself repeated at the top level, and d has none.
  auto payload = ArgsPayload::parse(R"({"a":{"x":1,"y":[{"z":1,"z":2}]},"b":{"x":1,"x":2,"y":1,"y":2},"c":1,"c":2,"d":3})");
  EXPECT_EQ(payload.repeated_member("a"), std::optional<std::string_view>("z"));
  EXPECT_EQ(payload.repeated_member("b"), std::optional<std::string_view>("x"));  // the first one
  EXPECT_EQ(payload.repeated_member("c"), std::optional<std::string_view>("c"));
  EXPECT_EQ(payload.repeated_member("d"), std::nullopt);
  ASSERT_NE(payload.find("c"), nullptr);
  EXPECT_EQ(*payload.find("c"), 2);  // the value itself keeps the last, like the library's parser
  EXPECT_EQ(payload.value()["a"], Json::parse(R"({"x":1,"y":[{"z":2}]})"));
}

TEST(ArgsPayloadTest, TextThatIsNotJsonHasNoMembers) {
  // Among these are a text cut short, a trailing comma, extra text after a complete value, a byte
  // that is not valid UTF-8 and single quotes.
  for (const char* text : {"", "{", R"({"a":1,})", R"({"a":1} x)", "{\"a\":\"\xff\"}", R"({'a':1})"}) {
    SCOPED_TRACE(text);
    auto payload = ArgsPayload::parse(text);
    EXPECT_TRUE(payload.value().is_null());
    EXPECT_EQ(payload.find("a"), nullptr);
    EXPECT_EQ(payload.repeated_member("a"), std::nullopt);
  }
  // Valid JSON that is not an object has no members either, repeats included.
  auto list = ArgsPayload::parse(R"([{"a":1,"a":2}])");
  EXPECT_TRUE(list.value().is_array());
  EXPECT_EQ(list.find("a"), nullptr);
  EXPECT_EQ(list.repeated_member("a"), std::nullopt);
}

// Nesting up to the bound of outside JSON parses; deeper, the text has no members, as text that is
// not JSON has none (copying or writing out such a value would recurse past the stack).
TEST(ArgsPayloadTest, DeepNestingStopsAtTheBoundWithoutRecursion) {
  // The enclosing object is a level too: one array fewer than the limit reaches it exactly and
  // parses, while as many arrays as the limit go one level past it.
  for (const std::size_t depth : {olvarn::platform::kJsonDepthLimit - 1, olvarn::platform::kJsonDepthLimit,
                                  std::size_t{100000}}) {
    SCOPED_TRACE(depth);
    // The brackets balance, for example {"a":[[]]} for depth 2, so only the depth can cause a
    // refusal.
    std::string text = R"({"a":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    auto payload = ArgsPayload::parse(text);
    if (depth < olvarn::platform::kJsonDepthLimit) {
      ASSERT_NE(payload.find("a"), nullptr);
      EXPECT_TRUE(payload.find("a")->is_array());
    } else {
      EXPECT_TRUE(payload.value().is_null());
      EXPECT_EQ(payload.find("a"), nullptr);
    }
  }
}

TEST(ArgsEnumTest, EnumerationFormOfAWord) {
  struct Case {
    const char* json;
    const char* expected;  // the word decoded, or the failure text
  };
  // A word may come as a string or as an object with exactly one member, named by the word and
  // holding null. Names are case-sensitive. An empty object and one with two members fail alike,
  // even when each member would be valid alone.
  static const Case cases[] = {
      {R"("overlay")", "overlay"},
      {R"({"overlay":null})", "overlay"},
      {R"({"main":null})", "main"},
      {R"({"Overlay":null})", "unknown variant `Overlay`, expected `main` or `overlay`"},
      {R"({"overlay":true})", "invalid type: boolean `true`, expected unit variant"},
      {R"({"overlay":{}})", "invalid type: map, expected unit variant"},
      {R"({})", "invalid type: map, expected `main` or `overlay`"},
      {R"({"main":null,"overlay":null})", "invalid type: map, expected `main` or `overlay`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto decoded = JsonDecode<WindowMode>::decode(Json::parse(c.json));
    // Turns the decoded value back into its word, so successes and failures compare as plain
    // strings.
    EXPECT_EQ(decoded ? std::string(enum_word(*decoded)) : decoded.error(), c.expected);
  }
  // Word sets that do not declare the form keep refusing objects.
  auto refused = JsonDecode<DetectionMode>::decode(Json::parse(R"({"off":null})"));
  ASSERT_FALSE(refused);
  // Finding the text at position 0 makes this a prefix test; the rest of the message is left open.
  EXPECT_EQ(refused.error().rfind("invalid type: map", 0), 0u) << refused.error();
}

// Pins the value-to-word direction without decoding, since the test above relies on it.
TEST(ArgsEnumTest, WordOfValue) {
  EXPECT_EQ(enum_word(DetectionMode::Assist), "assist");
  EXPECT_EQ(enum_word(WindowMode::Overlay), "overlay");
}

}  // namespace
