/*
 * Feeds named events with JSON text through dispatch_vyr_event, which yields a typed record,
 * MalformedEvent or IgnoredEvent, and hands the result to apply_stream_event, which moves an
 * AnswerStream on and returns the events to send. The record tests stop after the first call,
 * while the stream tests chain both and compare short names of what came out. An AnswerStream
 * keeps its phase, its count of answer characters and the sources of earlier knowledge between
 * calls, so the order of events decides each result and a new case needs a new stream. The last
 * test checks the trimming of detected turn ids on its own.
 */
#include "vyrs/answer_stream.hpp"

#include <gtest/gtest.h>

#include "server_stream/event_stream.hpp"
#include "vyrs/knowledge_read.hpp"

namespace olvarn::vyrs {
namespace {

using server_stream::ServerEvent;

// The four counts differ from one another, so a reader that swapped two members would fail the
// comparison with RequestUsage{10, 2, 300, 40}.
constexpr const char* kUsage =
    R"({"detect_input_tokens":10,"detect_output_tokens":2,"answer_input_tokens":300,"answer_output_tokens":40})";
// Mixes a fraction, a null and a whole number, so one record shows that null reads as no value and
// that 2500 reads as 2500.0.
const std::string kDone = std::string(R"({"timing":{"detect_ms":410.5,"first_delta_ms":null,"total_ms":2500},"usage":)") +
                          kUsage + "}";
// Its question and its "ok" detection let this record pass in detect-only streams too, and its
// turn id is the trigger that stream() sets.
constexpr const char* kDetected = R"({"question":"What is the price?","kind":"factual","turn_ids":["them-1-2"],"detection":"ok"})";

AnswerStream stream(bool detect_only = false) {
  return AnswerStream({"them-1-1", "you-2-1", "them-1-2"}, "them-1-2", detect_only);
}

// The kinds of the events one step sends: "detected", "delta:<text>", "done", "skipped",
// "knowledge", "citations:<n>", "failed:<kind>".
std::vector<std::string> names(const StreamStep& step) {
  std::vector<std::string> out;
  // A type without a branch below still compiles and adds no name, so a new event type needs a
  // branch here before a test can see it.
  for (const auto& e : step.events) {
    std::visit(
        [&](const auto& v) {
          using E = std::decay_t<decltype(v)>;
          // v arrives as a const reference, so E is the decayed type; without that no is_same_v
          // test would match. Because the lambda is generic, branches for other types are
          // discarded, and v.text is compiled for DeltaData alone.
          if constexpr (std::is_same_v<E, DetectedData>) out.push_back("detected");
          if constexpr (std::is_same_v<E, DeltaData>) out.push_back("delta:" + v.text);
          if constexpr (std::is_same_v<E, DoneData>) out.push_back("done");
          if constexpr (std::is_same_v<E, SkippedData>) out.push_back("skipped");
          if constexpr (std::is_same_v<E, Knowledge>) out.push_back("knowledge");
          // The count is part of the name, so an event with an empty list ("citations:0") stays
          // distinct from no event at all.
          if constexpr (std::is_same_v<E, CitationsEvent>) out.push_back("citations:" + std::to_string(v.citations.size()));
          if constexpr (std::is_same_v<E, VyrFailure>) out.push_back("failed:" + std::string(word(v.kind)));
          if constexpr (std::is_same_v<E, AcceptedEvent>) out.push_back("accepted");
        },
        e);
  }
  return out;
}

// Feeds (name, data) events in order and returns the names of everything sent, stopping at the
// stream's end as the request job does.
std::vector<std::string> run(AnswerStream& s, const std::vector<std::pair<std::string, std::string>>& events) {
  std::vector<std::string> out;
  for (const auto& [name, data] : events) {
    // The phase is checked before each event, so whatever follows the end is never applied:
    // {skipped, done} yields just "skipped".
    if (s.phase == StreamPhase::Finished) break;
    // names() returns its strings by value, and the loop keeps that vector alive, so it doesn't
    // matter that the temporary step is gone by the time the body runs.
    for (auto& n : names(apply_stream_event(s, dispatch_vyr_event(ServerEvent{name, data})))) out.push_back(n);
  }
  return out;
}

using Names = std::vector<std::string>;

TEST(VyrStreamRecords, StrictReading) {
  // readable means that the result is not MalformedEvent. An object may leave out question and
  // detect_ms and may carry unknown members, but the array form needs its five values exactly. A
  // repeated name fails even inside an unknown member. Token counts must be whole and within 64
  // unsigned bits, so 18446744073709551616, which is 2^64, is one too many, whereas a time may be
  // negative or null.
  const struct {
    const char* name;
    std::string data;
    bool readable;
  } cases[] = {
      {"detected", kDetected, true},
      {"detected", std::string(" \r\n\t") + kDetected + " \n", true},
      {"detected", R"(["Why?","factual",["them-1-2"],"ok",12.5])", true},
      {"detected", R"(["Why?","factual",["them-1-2"],"ok"])", false},                 // array form, value missing
      {"detected", R"(["Why?","factual",["them-1-2"],"ok",null,1])", false},          // array form, extra value
      {"detected", R"({})", false},                                                   // kind missing
      {"detected", R"({"kind":"a","turn_ids":[],"detection":"ok","detect_ms":"5"})", false},  // wrong type
      {"detected", R"({"kind":"a","kind":"b","turn_ids":[],"detection":"ok"})", false},       // repeated member
      {"detected", R"({"kind":"a","turn_ids":[1],"detection":"ok"})", false},
      {"detected", R"({"kind":"a","turn_ids":[],"detection":"weird","extra":{"x":[1,2]}})", true},
      {"detected", R"({"kind":"a","turn_ids":[],"detection":"ok","extra":{"x":1,"x":2}})", false},
      {"detected", std::string(kDetected) + " x", false},  // trailing text
      {"detected", std::string(kDetected) + kDetected, false},
      {"detected", "", false},
      {"detected", "   ", false},
      {"detected", "\"text\"", false},
      {"delta", R"({"text":"Hi"})", true},
      {"delta", R"(["Hi"])", true},
      {"delta", R"({"text":null})", false},
      {"delta", R"({"text":"a","text":"b"})", false},
      {"done", kDone, true},
      {"done", std::string(R"([{"total_ms":-3.5},)") + kUsage + "]", true},
      {"done", std::string(R"({"timing":{"total_ms":null},"usage":)") + kUsage + "}", true},
      {"done", R"({"timing":{},"usage":{"detect_input_tokens":-1,"detect_output_tokens":2,"answer_input_tokens":3,"answer_output_tokens":4}})", false},
      {"done", R"({"timing":{},"usage":{"detect_input_tokens":1.5,"detect_output_tokens":2,"answer_input_tokens":3,"answer_output_tokens":4}})", false},
      {"done", R"({"timing":{},"usage":{"detect_input_tokens":null,"detect_output_tokens":2,"answer_input_tokens":3,"answer_output_tokens":4}})", false},
      {"done", R"({"timing":{},"usage":{"detect_input_tokens":1,"detect_output_tokens":2,"answer_input_tokens":3}})", false},
      {"done", R"({"timing":{},"usage":{"detect_input_tokens":18446744073709551616,"detect_output_tokens":2,"answer_input_tokens":3,"answer_output_tokens":4}})", false},
      {"done", std::string(R"({"usage":)") + kUsage + "}", false},  // timing missing
      {"skipped", std::string(R"({"reason":"weird","timing":{},"usage":)") + kUsage + "}", true},
      {"skipped", std::string(R"({"reason":"duplicate","timing":{"detect_ms":"1"},"usage":)") + kUsage + "}", false},
      {"error", R"({"code":"answer-stopped","message":"ignored"})", true},
      {"error", R"({"message":"no code"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.data);
    const auto parsed = dispatch_vyr_event(ServerEvent{c.name, c.data});
    EXPECT_EQ(!std::holds_alternative<MalformedEvent>(parsed), c.readable);
    // Bad data under these names has to come back as malformed; if it were ignored, a broken
    // "done" would leave the stream waiting without a failure.
    EXPECT_FALSE(std::holds_alternative<IgnoredEvent>(parsed));
  }
  const auto done = std::get<DoneData>(dispatch_vyr_event(ServerEvent{"done", kDone}));
  // detect_ms was given, first_delta_ms was null, and only the latter becomes nullopt rather than
  // zero.
  EXPECT_EQ(done, (DoneData{Timing{410.5, std::nullopt, 2500.0}, RequestUsage{10, 2, 300, 40}}));
  const auto skipped = dispatch_vyr_event(ServerEvent{"skipped", std::string(R"({"reason":"already-answered","timing":{},"usage":)") + kUsage + "}"});
  EXPECT_EQ(std::get<SkippedData>(skipped).reason, SkipReason::AlreadyAnswered);
  // An unfamiliar code is still a readable record. It maps to Unknown here, and the stream later
  // reports it as server-error.
  EXPECT_EQ(std::get<ErrorData>(dispatch_vyr_event(ServerEvent{"error", R"({"code":"nope"})"})).code,
            StreamErrorCode::Unknown);
}

TEST(VyrStreamRecords, DetectedNormalisation) {
  // question and kind are raw JSON fragments with their own quotes, which lets one row pass a bare
  // null. Both are trimmed, and a question made of Unicode spaces becomes no question. A kind with
  // capitals or an underscore, an empty one, or one of 41 characters falls back to "other", while
  // 40 characters still fit.
  const struct {
    std::string question;
    std::string kind;
    std::optional<std::string> want_question;
    std::string want_kind;
  } cases[] = {
      {R"("  How much?  ")", R"(" pricing-terms ")", "How much?", "pricing-terms"},
      {R"("\u00a0\u3000")", R"("Factual")", std::nullopt, "other"},
      {"null", R"("snake_case")", std::nullopt, "other"},
      {R"("ok")", R"("")", "ok", "other"},
      {R"("ok")", "\"" + std::string(41, 'a') + "\"", "ok", "other"},
      {R"("ok")", "\"" + std::string(40, 'a') + "\"", "ok", std::string(40, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto parsed = dispatch_vyr_event(ServerEvent{
        "detected", R"({"question":)" + c.question + R"(,"kind":)" + c.kind + R"(,"turn_ids":[],"detection":"off"})"});
    const auto& d = std::get<DetectedData>(parsed);
    EXPECT_EQ(d.question, c.want_question);
    EXPECT_EQ(d.kind, c.want_kind);
    EXPECT_EQ(d.detection, Detection::Off);
  }
}

TEST(VyrStreamRecords, OtherNamesAndUnreadableKnowledgeAreIgnored) {
  // Event names are case-sensitive, so "Delta" is not "delta". Unreadable knowledge and citations
  // are ignored instead of malformed, so a bad source list doesn't end a stream that can still
  // answer.
  for (const auto& [name, data] : std::vector<std::pair<std::string, std::string>>{
           {"usage", kUsage}, {"message", R"({"text":"x"})"}, {"Delta", R"({"text":"x"})"},
           {"knowledge", R"({"status":"weird","sources":[]})"}, {"knowledge", "not json"},
           {"citations", R"({"citations":[{"quote":"q"}]})"}}) {
    EXPECT_TRUE(std::holds_alternative<IgnoredEvent>(dispatch_vyr_event(ServerEvent{name, data}))) << name << data;
  }
}

TEST(VyrStream, OrderRules) {
  const std::pair<std::string, std::string> detected{"detected", kDetected};
  const std::pair<std::string, std::string> delta{"delta", R"({"text":"Forty dollars."})"};
  const std::pair<std::string, std::string> done{"done", kDone};
  const std::pair<std::string, std::string> skipped{"skipped", std::string(R"({"reason":"incomplete","timing":{},"usage":)") + kUsage + "}"};
  const std::pair<std::string, std::string> detect_error{"error", R"({"code":"detect-failed"})"};
  // The code "quota" has no meaning to the reader, yet the record is well formed, so the failure
  // comes from the Unknown code and not from bad-stream.
  const std::pair<std::string, std::string> odd_error{"error", R"({"code":"quota"})"};
  const std::pair<std::string, std::string> empty_delta{"delta", R"({"text":""})"};
  const std::pair<std::string, std::string> bad{"detected", "{}"};
  // Breaking the order gives bad-stream, but a "done" that follows detection without any text
  // gives answer-failed, and an empty delta doesn't count as text. In detect-only mode the rules
  // turn round: "done" right after "detected" is complete, and a delta is the violation.
  const struct {
    const char* name;
    bool detect_only;
    std::vector<std::pair<std::string, std::string>> events;
    Names expected;
  } cases[] = {
      {"answer", false, {detected, delta, done}, {"detected", "delta:Forty dollars.", "done"}},
      {"detect only", true, {detected, done}, {"detected", "done"}},
      {"done before answer text", false, {detected, done}, {"detected", "failed:answer-failed"}},
      {"empty delta is nothing", false, {detected, empty_delta, done}, {"detected", "failed:answer-failed"}},
      {"second detected", false, {detected, detected}, {"detected", "failed:bad-stream"}},
      {"skipped after detected", false, {detected, skipped}, {"detected", "failed:bad-stream"}},
      {"skipped", false, {skipped, done}, {"skipped"}},
      {"delta before detected", false, {delta}, {"failed:bad-stream"}},
      {"delta in detect only", true, {detected, delta}, {"detected", "failed:bad-stream"}},
      {"done before detected", false, {done}, {"failed:bad-stream"}},
      {"error before detection", false, {detect_error}, {"failed:detect-failed"}},
      {"unknown error code", false, {detected, delta, odd_error}, {"detected", "delta:Forty dollars.", "failed:server-error"}},
      {"malformed record", false, {bad, detected}, {"failed:bad-stream"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A finished stream takes no more events in run(), so sharing one between cases would leave
    // later cases with nothing to show.
    AnswerStream s = stream(c.detect_only);
    EXPECT_EQ(run(s, c.events), c.expected);
  }
}

TEST(VyrStream, DetectOnlyNeedsAnOkQuestion) {
  // The blank question reads as null, and "new-word" reads as a detection other than ok, so each
  // form is a valid record that is refused by the stream's rules and not by the parser.
  const std::string forms[] = {
      R"({"question":"  ","kind":"x","turn_ids":[],"detection":"ok"})",
      R"({"question":null,"kind":"x","turn_ids":[],"detection":"ok"})",
      R"({"question":"Why?","kind":"x","turn_ids":[],"detection":"fallback"})",
      R"({"question":"Why?","kind":"x","turn_ids":[],"detection":"off"})",
      R"({"question":"Why?","kind":"x","turn_ids":[],"detection":"new-word"})",
  };
  for (const auto& data : forms) {
    AnswerStream detect_only = stream(true);
    EXPECT_EQ(run(detect_only, {{"detected", data}}), Names{"failed:bad-stream"}) << data;
    // The same record is accepted when an answer is to follow, which shows that the demand for an
    // ok question belongs to detect-only mode.
    AnswerStream answering = stream(false);
    EXPECT_EQ(run(answering, {{"detected", data}}), Names{"detected"}) << data;
  }
}

TEST(VyrStream, ProgressAndPhases) {
  AnswerStream s = stream();
  // Knowledge may come before detection. It leaves the phase alone and doesn't count as progress.
  auto step = apply_stream_event(s, dispatch_vyr_event(ServerEvent{"knowledge", R"({"status":"ready","sources":[]})"}));
  EXPECT_FALSE(step.progress);
  EXPECT_EQ(s.phase, StreamPhase::AwaitingDetection);
  step = apply_stream_event(s, dispatch_vyr_event(ServerEvent{"detected", kDetected}));
  EXPECT_TRUE(step.progress);
  EXPECT_EQ(s.phase, StreamPhase::AwaitingAnswer);
  // An empty delta sends nothing and keeps AwaitingAnswer; moving to Answering here would let a
  // following "done" pass without any answer text.
  step = apply_stream_event(s, dispatch_vyr_event(ServerEvent{"delta", R"({"text":""})"}));
  EXPECT_FALSE(step.progress);
  EXPECT_TRUE(step.events.empty());
  EXPECT_EQ(s.phase, StreamPhase::AwaitingAnswer);
  // An unknown name goes through the step as IgnoredEvent and must not count as progress either.
  step = apply_stream_event(s, dispatch_vyr_event(ServerEvent{"ping", "{}"}));
  EXPECT_FALSE(step.progress);
  step = apply_stream_event(s, dispatch_vyr_event(ServerEvent{"delta", R"({"text":"a"})"}));
  EXPECT_TRUE(step.progress);
  EXPECT_EQ(s.phase, StreamPhase::Answering);
  step = apply_stream_event(s, dispatch_vyr_event(ServerEvent{"delta", R"({"text":"b"})"}));
  EXPECT_TRUE(step.progress);
}

TEST(VyrStream, AnswerCapAt8000Characters) {
  AnswerStream s = stream();
  (void)apply_stream_event(s, dispatch_vyr_event(ServerEvent{"detected", kDetected}));
  // 7990 characters of mixed widths: two-byte letters and four-byte emoji count one each.
  const std::string first = std::string(3990, 'a') + [] {
    std::string t;
    for (int i = 0; i < 2000; ++i) t += "é";
    for (int i = 0; i < 2000; ++i) t += "😀";
    return t;
  }();
  // The text is 3990 + 2000 + 2000 = 7990 characters but 3990 + 4000 + 8000 = 15990 bytes, so a
  // cap that counted bytes would cut this first delta.
  ASSERT_EQ(count_chars(first), 7990u);
  EXPECT_EQ(names(apply_stream_event(s, DeltaData{first})).size(), 1u);
  EXPECT_EQ(s.answer_chars, 7990u);
  // Ten pairs make 20 characters, twice the 10 that are left below 8000.
  std::string twenty;
  for (int i = 0; i < 10; ++i) twenty += "ñ😀";
  auto step = apply_stream_event(s, DeltaData{twenty});
  // The part that fits is sent before the failure: five pairs are 10 characters, and the cut falls
  // between characters, never inside a multi-byte one.
  EXPECT_EQ(names(step), (Names{"delta:ñ😀ñ😀ñ😀ñ😀ñ😀", "failed:answer-too-long"}));
  EXPECT_EQ(s.phase, StreamPhase::Finished);
  // The step that ends the stream still reports progress, since some text got through.
  EXPECT_TRUE(step.progress);

  AnswerStream full = stream();
  (void)apply_stream_event(full, dispatch_vyr_event(ServerEvent{"detected", kDetected}));
  // Exactly 8000 characters fit, and reaching the cap does not end the stream; it takes one more
  // character to do that.
  EXPECT_EQ(names(apply_stream_event(full, DeltaData{std::string(8000, 'x')})).size(), 1u);
  EXPECT_EQ(full.phase, StreamPhase::Answering);
  // With no room left the failure comes alone, without an empty delta ahead of it.
  EXPECT_EQ(names(apply_stream_event(full, DeltaData{"y"})), Names{"failed:answer-too-long"});
}

TEST(VyrStream, KnowledgeAndCitations) {
  // S1 has a null chunkPosition and S2 leaves it out; both forms must be readable, since the
  // citations below resolve against both sources.
  const std::string knowledge =
      R"({"status":"ready","sources":[{"sourceRef":"S1","knowledgeBaseId":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",)"
      R"("documentId":"0a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d","name":"Prices","indexRevision":3,"chunkPosition":null},)"
      R"({"sourceRef":"S2","knowledgeBaseId":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",)"
      R"("documentId":"1b2c3d4e-5f6a-4b7c-ad8e-9f0a1b2c3d4e","name":"Terms","indexRevision":3}]})";
  // S99 names no known source, and the S1 citation has no page.
  const std::string citations =
      R"({"citations":[{"sourceRef":"S2","quote":"Net 30","page":4,"heading":"Payment"},)"
      R"({"sourceRef":"S99","quote":"lost","page":null,"heading":""},{"sourceRef":"S1","quote":"$40","heading":""}]})";
  {
    AnswerStream s = stream();
    // Citations ahead of detection send nothing. After detection they are sent even though no
    // knowledge came, with an empty list, because none of the three references can be resolved.
    EXPECT_EQ(run(s, {{"citations", citations}, {"detected", kDetected}, {"citations", citations}}),
              (Names{"detected", "citations:0"}));
  }
  {
    AnswerStream s = stream();
    // Each step overwrites the last, so after the loop this holds what the citations event alone
    // produced.
    StreamStep last;
    for (const auto& [name, data] : std::vector<std::pair<std::string, std::string>>{
             {"knowledge", knowledge}, {"detected", kDetected}, {"citations", citations}})
      last = apply_stream_event(s, dispatch_vyr_event(ServerEvent{name, data}));
    ASSERT_EQ(last.events.size(), 1u);
    const auto& resolved = std::get<CitationsEvent>(last.events[0]).citations;
    // S99 is dropped and the other two keep the order of the citations, not that of the sources,
    // so S2 comes first.
    ASSERT_EQ(resolved.size(), 2u);
    EXPECT_EQ(resolved[0].source_ref, "S2");
    EXPECT_EQ(resolved[0].page, 4u);
    EXPECT_EQ(resolved[0].heading, "Payment");
    EXPECT_EQ(resolved[0].source.name, "Terms");
    EXPECT_EQ(resolved[1].source.document_id, "0a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d");
    EXPECT_EQ(resolved[1].heading, "");
    EXPECT_EQ(resolved[1].page, std::nullopt);
  }
  {
    AnswerStream s = stream(true);
    // A detect-only stream sends nothing for knowledge or citations, whether they come before or
    // after detection, and they don't disturb its end.
    EXPECT_EQ(run(s, {{"knowledge", knowledge}, {"detected", kDetected}, {"knowledge", knowledge},
                      {"citations", citations}, {"done", kDone}}),
              (Names{"detected", "done"}));
  }
  EXPECT_FALSE(read_knowledge(R"({"status":"ready","sources":[{"sourceRef":"s1"}]})"));
  // A repeated member makes the whole knowledge record unreadable, while an unknown one such as
  // "more" is passed over.
  EXPECT_FALSE(read_knowledge(R"({"status":"ready","status":"ready","sources":[]})"));
  ASSERT_TRUE(read_knowledge(R"({"status":"no-match","sources":[],"more":1})"));
}

TEST(VyrStream, DetectedTurnIdsAreCheckedAndCut) {
  // 20 request turns; the trigger is one of them.
  std::vector<std::string> turns;
  for (int i = 1; i <= 20; ++i) turns.push_back("them-1-" + std::to_string(i));
  const auto positions = [&](const std::vector<std::string>& ids) {
    std::vector<int> out;
    // "them-1-" is seven characters long, so the rest of the id is its number.
    for (const auto& id : ids) out.push_back(std::stoi(id.substr(7)));
    return out;
  };
  const auto range = [](int from, int to) {
    std::vector<int> out;
    for (int i = from; i <= to; ++i) out.push_back(i);
    return out;
  };
  // At most twelve ids are kept. With trigger 15 they are the twelve that end at it, 4 to 15.
  // Trigger 3 has too few before it, so the first twelve stay. A trigger that is not among the ids
  // leaves the last twelve, 9 to 20.
  const struct {
    const char* trigger;
    std::vector<int> expected;
  } cases[] = {{"them-1-15", range(4, 15)}, {"them-1-3", range(1, 12)}, {"them-9-9", range(9, 20)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trigger);
    AnswerStream s(turns, c.trigger, false);
    EXPECT_EQ(positions(cap_detected_turn_ids(s, turns)), c.expected);
  }
  AnswerStream s({"them-1-1", "you-2-1"}, "them-1-2", false);
  // An id stays if it is one of the request's turns or the trigger, which need not be among those
  // turns. Matching is case-sensitive, and order and repeats are kept, so "you-2-1" appears twice.
  EXPECT_EQ(cap_detected_turn_ids(s, {"them-1-9", "you-2-1", "them-1-2", "you-2-1", "THEM-1-1"}),
            (std::vector<std::string>{"you-2-1", "them-1-2", "you-2-1"}));
}

}  // namespace
}  // namespace olvarn::vyrs
