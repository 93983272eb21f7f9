// Provider messages: Soniox token grouping, AssemblyAI turns, unreadable messages, error classes.
#include "asr/recognition.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace olvarn::asr {
namespace {

// The reader tests set up a state with reset_reader_state, feed JSON replies to
// read_provider_message and compare the kinds and order of the returned events. The state carries
// over from call to call, holding the open turn, the confirmed end and, for Soniox, tokens not yet
// reported as final, so the order of calls within a test matters. Soniox tokens gather until a
// marker or a change of speaker closes a segment, whereas an AssemblyAI message describes one turn
// as it stands. The last tests call the stand-alone helpers for error texts, control messages,
// decimals and word building directly.
ProviderReaderState soniox_state(const std::string& model = "stt-rt-v5") {
  ProviderReaderState state;
  reset_reader_state(state, SttProvider::Soniox, model);
  return state;
}

ProviderReaderState assemblyai_state() {
  ProviderReaderState state;
  // With an empty model set here, a model name in Began can only have come from the Begin message.
  reset_reader_state(state, SttProvider::AssemblyAi, "");
  return state;
}

// Reducing events to their variant index lets one assertion check number, kind and order together.
std::vector<std::size_t> kinds(const std::vector<RecognitionEvent>& events) {
  std::vector<std::size_t> out;
  for (const auto& e : events) out.push_back(e.index());
  return out;
}

// These numbers must match the order of the alternatives in the RecognitionEvent variant.
// Reordering the variant without changing them would make the tests compare the wrong kinds.
constexpr std::size_t kBegan = 0, kSpeechStarted = 1, kInterim = 2, kFinal = 3, kFinalizeDone = 4, kProcessed = 5,
                      kFinished = 6, kError = 7;

// An event that is neither Interim nor Final makes std::get throw, so the test fails instead of
// reading an unrelated value.
const RecognitionUpdate& update_of(const RecognitionEvent& e) {
  if (const auto* i = std::get_if<Interim>(&e)) return i->update;
  return std::get<Final>(e).update;
}

TEST(Soniox, FinalTokensAndEndMarkerMakeOneSegmentWithJoinedWords) {
  auto state = soniox_state();
  // A leading space starts a new word, and a token without one joins the word before it. So the
  // comma extends "Hello" to "Hello," and moves its end from 300 to 320.
  const auto events = read_provider_message(state, R"({"tokens":[
      {"text":" Hello","start_ms":100,"end_ms":300,"confidence":0.9,"is_final":true},
      {"text":",","start_ms":300,"end_ms":320,"confidence":0.8,"is_final":true},
      {"text":" world","start_ms":400,"end_ms":700,"confidence":0.95,"is_final":true},
      {"text":"<end>","is_final":true}]})");
  ASSERT_EQ(kinds(events), (std::vector<std::size_t>{kBegan, kFinal}));
  EXPECT_EQ(std::get<Began>(events[0]).model, "stt-rt-v5");
  const auto& update = update_of(events[1]);
  EXPECT_EQ(update.text, "Hello, world");
  ASSERT_EQ(update.words.size(), 2u);
  EXPECT_EQ(update.words[0].text, "Hello,");
  EXPECT_EQ(update.words[0].end_ms, 320u);
  // A joined word takes the lowest confidence of its tokens, here the smaller of 0.9 and 0.8.
  EXPECT_FLOAT_EQ(update.words[0].confidence, 0.8F);
  EXPECT_EQ(update.words[1].text, "world");
  EXPECT_EQ(update.start_ms, 100u);
  EXPECT_EQ(update.end_ms, 700u);
  EXPECT_EQ(update.turn, 0u);
  EXPECT_TRUE(update.formatted);
  EXPECT_FALSE(update.confidence.has_value());
  EXPECT_EQ(final_end_ms(state), 700u);
  // The end marker closes the turn, and the next segment gets the next turn number.
  EXPECT_FALSE(open_turn(state).has_value());

  const auto next = read_provider_message(state, R"({"tokens":[{"text":" Again","is_final":true,"end_ms":900},
      {"text":"<end>","is_final":true}]})");
  // Began comes once per connection, so this second reply gives only the final segment.
  ASSERT_EQ(kinds(next), (std::vector<std::size_t>{kFinal}));
  EXPECT_EQ(update_of(next[0]).turn, 1u);
}

TEST(Soniox, InterimUpdatesFollowTheTokensAfterTheLastMarker) {
  auto state = soniox_state();
  const std::string partial = R"({"tokens":[{"text":" maybe","start_ms":10,"end_ms":90,"is_final":false}]})";
  EXPECT_EQ(kinds(read_provider_message(state, partial)), (std::vector<std::size_t>{kBegan, kInterim}));
  // The same reply again still counts as a change.
  EXPECT_EQ(kinds(read_provider_message(state, partial)), (std::vector<std::size_t>{kInterim}));
  // A non-final token is enough to open a turn, though nothing has been confirmed yet.
  EXPECT_EQ(open_turn(state), std::optional<std::uint32_t>(0));
  // A final token with it: the interim carries pending then interim tokens.
  auto events = read_provider_message(
      state, R"({"tokens":[{"text":" so","end_ms":50,"is_final":true},{"text":" far","end_ms":80,"is_final":false}]})");
  ASSERT_EQ(kinds(events), (std::vector<std::size_t>{kInterim}));
  // Each reply replaces the earlier interim tokens, so " maybe" is gone. Final tokens are kept
  // until a marker or a change of speaker.
  EXPECT_EQ(update_of(events[0]).text, "so far");
  // No tokens: the stored interim clears and the pending tokens alone are reported.
  events = read_provider_message(state, R"({"tokens":[]})");
  ASSERT_EQ(kinds(events), (std::vector<std::size_t>{kInterim}));
  EXPECT_EQ(update_of(events[0]).text, "so");
  // Nothing stored, nothing new: no event.
  auto empty = soniox_state();
  // Began depends on this being the first readable reply, not on its content: even an empty object
  // triggers it.
  EXPECT_EQ(kinds(read_provider_message(empty, "{}")), (std::vector<std::size_t>{kBegan}));
  EXPECT_TRUE(read_provider_message(empty, R"({"tokens":[]})").empty());
  // Non-final tokens never move the confirmed end.
  EXPECT_EQ(final_end_ms(state), 50u);
}

TEST(Soniox, ASpeakerChangeFlushesPendingTokensFirst) {
  auto state = soniox_state();
  (void)read_provider_message(state, R"({"tokens":[{"text":" one","speaker":"2","is_final":true,"end_ms":10},
      {"text":" two","is_final":true,"end_ms":20}]})");
  // Speaker 1 differs from the pending speaker 2, so "one two" goes out as turn 0 before any
  // marker arrives. The end marker then closes "three" as turn 1.
  auto events = read_provider_message(state, R"({"tokens":[{"text":" three","speaker":1,"is_final":true,"end_ms":30},
      {"text":"<end>","is_final":true}]})");
  ASSERT_EQ(kinds(events), (std::vector<std::size_t>{kFinal, kFinal}));
  EXPECT_EQ(update_of(events[0]).text, "one two");
  // The second token named no speaker, so the segment keeps the one from its first token, given as
  // the string "2".
  EXPECT_EQ(update_of(events[0]).speaker, std::optional<std::uint32_t>(2));
  EXPECT_EQ(update_of(events[1]).text, "three");
  EXPECT_EQ(update_of(events[1]).turn, 1u);

  // Tokens without a speaker never cause a flush.
  auto quiet = soniox_state();
  events = read_provider_message(quiet, R"({"tokens":[{"text":" a","speaker":1,"is_final":true},
      {"text":" b","is_final":true},{"text":"<end>","is_final":true}]})");
  ASSERT_EQ(kinds(events), (std::vector<std::size_t>{kBegan, kFinal}));
  EXPECT_EQ(update_of(events[1]).text, "a b");
}

TEST(Soniox, MarkersFinalizeProcessedAndFinishedComeInOrder) {
  auto state = soniox_state();
  auto events = read_provider_message(state, R"({"tokens":[{"text":"<fin>","is_final":true}]})");
  // With nothing pending, the marker reports only that finalizing is done; no empty Final comes
  // with it.
  EXPECT_EQ(kinds(events), (std::vector<std::size_t>{kBegan, kFinalizeDone}));

  (void)read_provider_message(state, R"({"tokens":[{"text":" x","is_final":false}]})");
  events = read_provider_message(state, R"({"tokens":[{"text":"<end>","is_final":false}]})");
  EXPECT_TRUE(events.empty());  // nothing pending, the interim is cleared
  EXPECT_FALSE(open_turn(state).has_value());

  events = read_provider_message(state, R"({"tokens":[{"text":" y","is_final":true,"end_ms":5},
      {"text":"<fin>","is_final":true}],"total_audio_proc_ms":1200,"finished":true})");
  // The order within one reply matters: the text comes before FinalizeDone, so whoever waits for
  // that event already has the last segment, and Finished closes the list.
  ASSERT_EQ(kinds(events), (std::vector<std::size_t>{kFinal, kFinalizeDone, kProcessed, kFinished}));
  EXPECT_EQ(std::get<Processed>(events[2]).audio_ms, 1200u);
  // The length in seconds is derived from the processed total: 1200 ms / 1000 = 1.2. Soniox gives
  // no session length, so that field stays empty.
  EXPECT_EQ(std::get<Finished>(events[3]).audio_seconds, std::optional<double>(1.2));
  EXPECT_FALSE(std::get<Finished>(events[3]).session_seconds.has_value());

  // A total of 0 counts as no total: it gives neither a Processed event nor an audio length.
  events = read_provider_message(state, R"({"finished":true,"total_audio_proc_ms":0})");
  ASSERT_EQ(kinds(events), (std::vector<std::size_t>{kFinished}));
  EXPECT_FALSE(std::get<Finished>(events[0]).audio_seconds.has_value());
}

TEST(Soniox, ErrorRepliesGiveOneClassifiedErrorAndNoBegan) {
  struct Case {
    std::string reply;
    std::string type;
    SttFailureClass failure_class;
    bool immediate;
  };
  // A known error type decides the class by itself. An unknown or absent one is reported as
  // "other" and the code decides: 429 is rate limited, 401 and 402 are fatal, and 500 or no code
  // is retryable. In this table, immediate is set just for the two types that report an expired
  // session.
  const Case cases[] = {
      {R"({"error_type":"limit_exceeded","error_code":429,"tokens":[{"text":" a","is_final":true}]})",
       "limit_exceeded", SttFailureClass::RateLimited, false},
      {R"({"error_type":"unauthenticated"})", "unauthenticated", SttFailureClass::Fatal, false},
      {R"({"error_type":"max_duration_reached"})", "max_duration_reached", SttFailureClass::Retryable, true},
      {R"({"error_type":"temp_api_key_session_expired"})", "temp_api_key_session_expired", SttFailureClass::Retryable,
       true},
      {R"({"error_type":"organization_balance_exhausted"})", "organization_balance_exhausted", SttFailureClass::Fatal,
       false},
      {R"({"error_type":"something_new","error_code":429})", "other", SttFailureClass::RateLimited, false},
      {R"({"error_type":"something_new","error_code":402})", "other", SttFailureClass::Fatal, false},
      {R"({"error_code":500})", "other", SttFailureClass::Retryable, false},
      {R"({"error_type":"weird"})", "other", SttFailureClass::Retryable, false},
      {R"({"error_type":null,"error_code":401})", "other", SttFailureClass::Fatal, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto state = soniox_state();
    const auto events = read_provider_message(state, c.reply);
    // The first case also carries a final token. The error takes precedence, so the reply gives no
    // text event.
    ASSERT_EQ(kinds(events), (std::vector<std::size_t>{kError}));
    const auto& error = std::get<ProviderError>(events[0]);
    EXPECT_EQ(error.error_type, c.type);
    EXPECT_EQ(error.failure_class, c.failure_class);
    EXPECT_EQ(error.immediate, c.immediate);
    EXPECT_EQ(final_end_ms(state), 0u);
    // The next normal reply is the connection's first: it gives Began.
    EXPECT_EQ(kinds(read_provider_message(state, "{}")), (std::vector<std::size_t>{kBegan}));
  }
  auto state = soniox_state();
  // A code without a type is already an error, and a negative code is passed on unchanged.
  const auto events = read_provider_message(state, R"({"error_code":-7,"error_type":null})");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<ProviderError>(events[0]).code, std::optional<std::int64_t>(-7));
  // A null code and a null type are no error at all.
  EXPECT_EQ(kinds(read_provider_message(state, R"({"error_code":null,"error_type":null})")),
            (std::vector<std::size_t>{kBegan}));
}

TEST(Soniox, SpeakerValues) {
  struct Case {
    nlohmann::json value;
    std::optional<std::uint32_t> expected;
  };
  // Accepted are whole numbers that fit 32 unsigned bits, given as a number or as text with an
  // optional plus sign and outer spaces. 4294967295 is the largest such value, and one more reads
  // as no speaker. A boolean isn't taken for 1.
  const Case cases[] = {
      {"2", 2u},          {" 2 ", 2u},       {"+2", 2u},        {2, 2u},          {"two", std::nullopt},
      {-1, std::nullopt}, {2.5, std::nullopt}, {true, std::nullopt}, {nullptr, std::nullopt}, {"", std::nullopt},
      {"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {4294967296LL, std::nullopt}, {"+", std::nullopt},
      {"-2", std::nullopt}, {"2 3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(parse_speaker(c.value), c.expected);
  }
  // A speaker that reads as none never makes the reply unreadable.
  auto state = soniox_state();
  // The two events are Began and an Interim with the text, so only the speaker is lost.
  EXPECT_EQ(read_provider_message(state, R"({"tokens":[{"text":" a","speaker":"two"}]})").size(), 2u);
}

TEST(ProviderMessages, UnreadableMessagesGiveNothingAndChangeNothing) {
  // One bad field rejects the whole message, even when the rest could be read. Repeated keys need
  // a check of their own, because nlohmann::json accepts them by default.
  const char* soniox_bad[] = {
      "not json",
      R"({"tokens":[{"start_ms":1}]})",                      // token without text
      R"({"tokens":[{"text":" a","start_ms":-1}]})",         // negative integer
      R"({"tokens":[{"text":" a","end_ms":1.5}]})",          // fractional
      R"({"tokens":[{"text":" a","is_final":"yes"}]})",      // wrong type
      R"({"tokens":{}})",
      R"({"total_audio_proc_ms":"5"})",
      R"({"finished":true,"finished":false})",               // a key twice
      R"({"tokens":[{"text":" a","text":" b"}]})",           // twice, nested
      R"({"tokens":[]} {"tokens":[]})",                       // two values
      R"({"tokens":[]} x)",
      R"({"error_code":1.5})",
      R"([])",
      R"({"error_type":7})",
  };
  for (const char* text : soniox_bad) {
    SCOPED_TRACE(text);
    auto state = soniox_state();
    EXPECT_TRUE(read_provider_message(state, text).empty());
    // Since began stays false, the next readable reply can still announce the connection.
    EXPECT_FALSE(std::get<SonioxReader>(state).began);
  }
  const char* assemblyai_bad[] = {
      R"({"turn_order":1})",  // no type
      R"({"type":5})",
      R"({"type":"Turn","end_of_turn":true,"transcript":"x"})",  // no turn_order
      R"({"type":"Turn","turn_order":4294967296})",
      R"({"type":"Turn","turn_order":1,"words":[{"start":1}]})",  // word without text
      R"({"type":"Turn","turn_order":1,"end_of_turn":false,"end_of_turn":true})",
      R"({"type":"Begin","configuration":"x"})",
      R"({"type":"Termination","audio_duration_seconds":"1"})",
  };
  for (const char* text : assemblyai_bad) {
    SCOPED_TRACE(text);
    auto state = assemblyai_state();
    // A fresh state has no open turn, so a value is planted to show that a rejected message leaves
    // it alone. The third case would otherwise close a turn.
    std::get<AssemblyAiReader>(state).open_turn = 9;
    EXPECT_TRUE(read_provider_message(state, text).empty());
    EXPECT_EQ(open_turn(state), std::optional<std::uint32_t>(9));
  }
  // White space after the value is fine.
  auto state = soniox_state();
  EXPECT_EQ(read_provider_message(state, "{} \n").size(), 1u);
}

TEST(AssemblyAi, TurnsBecomeInterimsUntilTheirEnd) {
  auto state = assemblyai_state();
  auto events = read_provider_message(state, R"({"type":"Begin","id":"x","configuration":{"model":"u3"}})");
  ASSERT_EQ(kinds(events), (std::vector<std::size_t>{kBegan}));
  EXPECT_EQ(std::get<Began>(events[0]).model, "u3");

  // While a turn is open its text is built from the words, and the transcript field is not used.
  events = read_provider_message(state, R"({"type":"Turn","turn_order":3,"end_of_turn":false,
      "transcript":"ignored here","turn_is_formatted":false,"end_of_turn_confidence":0.25,"words":[
      {"text":"hello","start":100,"end":200,"confidence":0.5,"word_is_final":true},
      {"text":"wor","start":250,"end":300,"confidence":0.4,"word_is_final":false}]})");
  ASSERT_EQ(kinds(events), (std::vector<std::size_t>{kInterim}));
  auto update = update_of(events[0]);
  EXPECT_EQ(update.text, "hello wor");
  EXPECT_EQ(update.start_ms, 100u);
  EXPECT_EQ(update.end_ms, 300u);
  EXPECT_EQ(update.turn, 3u);
  EXPECT_FALSE(update.formatted);
  EXPECT_EQ(update.confidence, std::optional<float>(0.25F));
  EXPECT_FALSE(update.speaker.has_value());
  EXPECT_EQ(open_turn(state), std::optional<std::uint32_t>(3));
  // Only "hello" is marked final, so the confirmed end is 200, although the update itself reaches
  // to 300.
  EXPECT_EQ(final_end_ms(state), 200u);

  // Words that carry their own spacing still give trimmed text.
  events = read_provider_message(state, R"({"type":"Turn","turn_order":3,"words":[
      {"text":" two","start":310,"end":400,"word_is_final":true},{"text":"three\u00a0","start":410,"end":500}]})");
  ASSERT_EQ(kinds(events), (std::vector<std::size_t>{kInterim}));
  // Spaces carried by the words don't double up with the separator, and the non-breaking space at
  // the end is trimmed like an ordinary one.
  EXPECT_EQ(update_of(events[0]).text, "two three");

  events = read_provider_message(state, R"({"type":"Turn","turn_order":3,"end_of_turn":true,
      "transcript":"  Hello world.  ","turn_is_formatted":true,"words":[
      {"text":"Hello","start":100,"end":200,"word_is_final":true},
      {"text":"world.","start":250,"end":420,"word_is_final":false}]})");
  ASSERT_EQ(kinds(events), (std::vector<std::size_t>{kFinal}));
  update = update_of(events[0]);
  // At the end of a turn the text comes from the transcript, trimmed at both ends.
  EXPECT_EQ(update.text, "Hello world.");
  // The end of the turn makes all its words final, even "world.", which arrived marked as not
  // final. That is why the confirmed end below moves on to 420.
  EXPECT_TRUE(update.words[1].is_final);
  EXPECT_TRUE(update.formatted);
  EXPECT_FALSE(open_turn(state).has_value());
  EXPECT_EQ(final_end_ms(state), 420u);

  events = read_provider_message(state, R"({"type":"Turn","turn_order":4,"end_of_turn":true,"transcript":" Ok "})");
  ASSERT_EQ(kinds(events), (std::vector<std::size_t>{kFinal}));
  EXPECT_EQ(update_of(events[0]).text, "Ok");
  // Without words there are no times to take, so the start and end are 0 while the text still
  // comes through.
  EXPECT_EQ(update_of(events[0]).start_ms, 0u);
  EXPECT_EQ(update_of(events[0]).end_ms, 0u);
}

TEST(AssemblyAi, OtherMessageTypes) {
  auto state = assemblyai_state();
  EXPECT_EQ(kinds(read_provider_message(state, R"({"type":"SpeechStarted","timestamp":5})")),
            (std::vector<std::size_t>{kSpeechStarted}));
  EXPECT_TRUE(read_provider_message(state, R"({"type":"Heartbeat"})").empty());
  // An unknown type is skipped without an error, so a new kind of message doesn't end the session.
  EXPECT_TRUE(read_provider_message(state, R"({"type":"Something"})").empty());
  auto events = read_provider_message(state, R"({"type":"Termination"})");
  ASSERT_EQ(kinds(events), (std::vector<std::size_t>{kFinished}));
  // Missing durations read as 0.0 here, unlike Soniox, where a missing length stays empty.
  EXPECT_EQ(std::get<Finished>(events[0]).audio_seconds, std::optional<double>(0.0));
  EXPECT_EQ(std::get<Finished>(events[0]).session_seconds, std::optional<double>(0.0));
  events = read_provider_message(state, R"({"type":"Begin"})");
  EXPECT_EQ(std::get<Began>(events[0]).model, "");
}

TEST(ReaderState, ResetKeepsTheUnauthorizedCountOnlyFromAssemblyAiToAssemblyAi) {
  // A default state holds no reader yet. The queries must still work on it and answer with
  // inactive, 0 and no open turn.
  ProviderReaderState state;
  EXPECT_FALSE(reader_active(state));
  EXPECT_EQ(final_end_ms(state), 0u);
  EXPECT_FALSE(open_turn(state).has_value());
  reset_reader_state(state, SttProvider::AssemblyAi, "m");
  auto& reader = std::get<AssemblyAiReader>(state);
  // The fields below all get values a fresh reader doesn't have, so the checks after the reset can
  // tell what was kept and what was cleared.
  reader.unauthorized_closes = 1;
  reader.began = true;
  reader.final_end_ms = 5;
  reader.open_turn = 2;
  reset_reader_state(state, SttProvider::AssemblyAi, "m");
  // The count has to survive a reconnect to the same provider, since otherwise repeated
  // unauthorized closes would each look like the first.
  EXPECT_EQ(std::get<AssemblyAiReader>(state).unauthorized_closes, 1u);
  EXPECT_FALSE(std::get<AssemblyAiReader>(state).began);
  EXPECT_EQ(final_end_ms(state), 0u);
  EXPECT_FALSE(open_turn(state).has_value());
  reset_reader_state(state, SttProvider::Soniox, "s");
  EXPECT_EQ(std::get<SonioxReader>(state).model, "s");
  reset_reader_state(state, SttProvider::AssemblyAi, "m");
  // The switch to Soniox replaced the AssemblyAI reader, and its count went with it, so coming
  // back starts at 0.
  EXPECT_EQ(std::get<AssemblyAiReader>(state).unauthorized_closes, 0u);
}

TEST(ProviderErrorText, ChoosesCredentialsAccountOrSettings) {
  const std::string credentials =
      "Speech-to-text rejected Olvarn's credentials. Check the server's speech-to-text key and restart it.";
  const std::string account =
      "The speech-to-text account can't start a session. Check its balance and limits, then turn this channel off "
      "and on again.";
  const std::string settings =
      "Speech-to-text refused Olvarn's session settings. Check STT_MODEL on the server, then turn this channel off and "
      "on again.";
  struct Case {
    const char* word;
    std::optional<std::int64_t> code;
    // The cases refer to the three strings above instead of copying them, so those must be
    // declared first and outlive the table.
    const std::string& text;
  };
  // The word is looked at before the code: "unauthenticated" with 500 still gives the credentials
  // text, and the exhausted budget with 401 still gives the account text. For other words the code
  // decides: 403 and 1008 mean credentials, 402 means account, and the remaining cases fall back
  // to the settings text.
  const Case cases[] = {
      {"unauthorized", std::nullopt, credentials},       {"unauthenticated", 500, credentials},
      {"project_monthly_budget_exhausted", 401, account}, {"handshake", 403, credentials},
      {"closed", 1008, credentials},                      {"other", 402, account},
      {"invalid_request", 400, settings},                 {"connect_failed", std::nullopt, settings},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(provider_error_text(c.word, c.code), c.text);
  }
}

TEST(ControlMessages, BothProviders) {
  EXPECT_EQ(assemblyai_control_message(ControlKind::KeepAlive), R"({"type":"KeepAlive"})");
  EXPECT_EQ(assemblyai_control_message(ControlKind::ForceEndpoint), R"({"type":"ForceEndpoint"})");
  EXPECT_EQ(assemblyai_control_message(ControlKind::Terminate), R"({"type":"Terminate"})");
  EXPECT_EQ(soniox_control_message(ControlKind::KeepAlive), R"({"type":"keepalive"})");
  // The same request is named differently by each provider. Soniox answers this one with the
  // "<fin>" marker that the reader turns into FinalizeDone.
  EXPECT_EQ(soniox_control_message(ControlKind::ForceEndpoint), R"({"type":"finalize"})");
  // Soniox has no JSON message for this kind, so a caller gets an empty string and must handle it
  // apart from the others.
  EXPECT_EQ(soniox_control_message(ControlKind::Terminate), "");
}

TEST(PlainDecimal, ShortestWithoutExponent) {
  EXPECT_EQ(plain_decimal(12.5), "12.5");
  EXPECT_EQ(plain_decimal(0.0), "0");
  // The shortest form of very large or very small values would normally use an exponent, such as
  // 1e+20 or 1e-05; here the digits must be written out.
  EXPECT_EQ(plain_decimal(1e20), "100000000000000000000");
  EXPECT_EQ(plain_decimal(0.00001), "0.00001");
  EXPECT_EQ(plain_decimal(1.2), "1.2");
}

TEST(SonioxWords, ConfidenceTakesTheSmallerIgnoringNan) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The fields are text, start, end, speaker, confidence and the final flag. NaN stands first on
  // purpose: comparisons with it are false, so a plain minimum could keep it and lose the 0.5 that
  // follows.
  const std::vector<SonioxToken> tokens = {
      {" ab", 0, 10, std::nullopt, nan, true},
      {"cd", 10, 20, std::nullopt, 0.5F, false},
      {"  ", 20, 30, 4u, 0.1F, true},  // white space only: no word, but its speaker counts
      {" ef", 30, 40, std::nullopt, 0.7F, true},
  };
  const auto update = build_recognition_update(tokens, 6);
  ASSERT_EQ(update.words.size(), 2u);
  EXPECT_EQ(update.words[0].text, "abcd");
  EXPECT_FLOAT_EQ(update.words[0].confidence, 0.5F);
  // One non-final token is enough to make the whole joined word non-final.
  EXPECT_FALSE(update.words[0].is_final);
  // The white-space token ends at 30 and has confidence 0.1, yet neither value reaches the word
  // before it.
  EXPECT_EQ(update.words[0].end_ms, 20u);
  // The text joins the tokens as they came, so the two blanks and the leading space of " ef" give
  // three spaces. Only the outer ends are trimmed.
  EXPECT_EQ(update.text, "abcd   ef");
  EXPECT_EQ(update.speaker, std::optional<std::uint32_t>(4));
  EXPECT_EQ(update.end_ms, 40u);
  EXPECT_EQ(update.turn, 6u);
}

}  // namespace
}  // namespace olvarn::asr
