/*
 * Checks the JSON written for cards and statuses, and the words and ids read back from text. Most
 * cases start from one small card, change a few fields and compare the output with a full string,
 * so the order of the keys and the choice between leaving out, null and empty are all fixed. Where
 * only a value or its escaping matters, the output is parsed with nlohmann::json instead. The last
 * tests cover the strict matching of limit reasons, card ids and turn ids.
 */
#include "vyrs/records.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace olvarn::vyrs {
namespace {

// The serializers write into a string passed by the caller. This starts each one with an empty
// string, so the result is that writer's output alone.
template <typename T, typename Writer>
std::string written(const T& value, Writer writer) {
  std::string out;
  writer(value, out);
  return out;
}

// Two overloads, so a test calls json_of on a card or a status and the type picks the writer.
std::string json_of(const Vyr& v) { return written(v, serialize_vyr); }
std::string json_of(const VyrStatus& s) { return written(s, serialize_vyr_status); }

Source sample_source() {
  return Source{"s1", "kb-7", "doc-3", "Pricing sheet.pdf", 12, 4};
}

// The base card leaves question, kind, answer, error, knowledge and citations at their defaults,
// so a test shows what one of them adds to the output.
Vyr manual_detecting_card() {
  Vyr v;
  v.vyr_id = "vyr-2-1";
  v.revision = 1;
  v.mode = VyrMode::Manual;
  v.status = VyrCardStatus::Detecting;
  v.trigger_turn_ids = {"them-1-4", "them-1-5"};
  v.question_end_ms = 5120;
  v.created_at_ms = 1700000000000;
  v.emitted_at_ms = 1700000000001;
  return v;
}

// Compares text and not parsed values, because a JSON parser ignores key order and would let a
// changed order pass.
TEST(VyrJson, CardFormsInTheirFixedKeyOrder) {
  const Vyr plain = manual_detecting_card();

  Vyr with_knowledge = plain;
  // An empty source list is still written as [] once knowledge is set, while a card without
  // knowledge has no such member at all.
  with_knowledge.knowledge = Knowledge{KnowledgeStatus::NoMatch, {}};

  Vyr full = plain;
  full.mode = VyrMode::Auto;
  full.status = VyrCardStatus::Done;
  // The largest 64-bit value shows that the revision is written as an exact integer; a double
  // holds whole numbers exactly only up to 2 to the power of 53.
  full.revision = 18446744073709551615ULL;
  full.knowledge = Knowledge{KnowledgeStatus::Ready, {sample_source()}};
  Source no_chunk = sample_source();
  // An unset chunk position inside a source is written as null, and so is the citation's unset
  // page. The card's own optional members are left out instead.
  no_chunk.chunk_position.reset();
  full.citations = {ResolvedCitation{"s1", "Net 30", std::nullopt, "", no_chunk}};
  full.question = "What are your payment terms?";
  full.kind = "factual";
  full.answer = "Net 30.";

  Vyr failed = plain;
  failed.status = VyrCardStatus::Error;
  failed.error = "Answers are not available right now.";

  Vyr cancelled = plain;
  cancelled.status = VyrCardStatus::Cancelled;
  cancelled.cancel_reason = CancelReason::Superseded;

  // Without a reason the cancelReason member is missing, not null or empty, so a reader has to
  // cope with a cancelled card that gives none.
  Vyr cancelled_without_reason = plain;
  cancelled_without_reason.status = VyrCardStatus::Cancelled;

  // The part shared by the cards with an empty answer. It stops before the closing brace so that
  // error or cancelReason can follow it, and it shows that an empty answer is still written.
  const std::string tail =
      R"("triggerTurnIds":["them-1-4","them-1-5"],"answer":"","questionEndMs":5120,)"
      R"("createdAtMs":1700000000000,"emittedAtMs":1700000000001)";
  const struct {
    const char* name;
    Vyr card;
    std::string expected;
  } cases[] = {
      {"manual, first emitted", plain, R"({"vyrId":"vyr-2-1","revision":1,"mode":"manual","status":"detecting",)" + tail + "}"},
      {"knowledge without citations", with_knowledge,
       R"({"knowledge":{"status":"no-match","sources":[]},"vyrId":"vyr-2-1","revision":1,"mode":"manual",)"
       R"("status":"detecting",)" + tail + "}"},
      {"everything present", full,
       R"({"knowledge":{"status":"ready","sources":[{"sourceRef":"s1","knowledgeBaseId":"kb-7",)"
       R"("documentId":"doc-3","name":"Pricing sheet.pdf","indexRevision":12,"chunkPosition":4}]},)"
       R"("citations":[{"sourceRef":"s1","quote":"Net 30","page":null,"heading":"","source":{"sourceRef":"s1",)"
       R"("knowledgeBaseId":"kb-7","documentId":"doc-3","name":"Pricing sheet.pdf","indexRevision":12,)"
       R"("chunkPosition":null}}],"vyrId":"vyr-2-1","revision":18446744073709551615,"mode":"auto",)"
       R"("status":"done","question":"What are your payment terms?","kind":"factual",)"
       R"("triggerTurnIds":["them-1-4","them-1-5"],"answer":"Net 30.","questionEndMs":5120,)"
       R"("createdAtMs":1700000000000,"emittedAtMs":1700000000001})"},
      {"error text", failed,
       R"({"vyrId":"vyr-2-1","revision":1,"mode":"manual","status":"error",)" + tail +
           R"(,"error":"Answers are not available right now."})"},
      {"cancel reason", cancelled,
       R"({"vyrId":"vyr-2-1","revision":1,"mode":"manual","status":"cancelled",)" + tail +
           R"(,"cancelReason":"superseded"})"},
      {"cancelled, no reason", cancelled_without_reason,
       R"({"vyrId":"vyr-2-1","revision":1,"mode":"manual","status":"cancelled",)" + tail + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_of(c.card), c.expected);
  }
}

TEST(VyrJson, EveryStatusAndCancelWord) {
  const std::pair<VyrCardStatus, const char*> statuses[] = {
      {VyrCardStatus::Detecting, "detecting"}, {VyrCardStatus::Answering, "answering"},
      {VyrCardStatus::Suggested, "suggested"}, {VyrCardStatus::Done, "done"},
      {VyrCardStatus::Error, "error"},         {VyrCardStatus::Cancelled, "cancelled"},
      {VyrCardStatus::Dismissed, "dismissed"}};
  for (const auto& [status, text] : statuses) {
    // Parsing and reading one member is enough here, since the full form of a card is fixed by the
    // test above.
    Vyr v = manual_detecting_card();
    v.status = status;
    EXPECT_EQ(nlohmann::json::parse(json_of(v))["status"], text);
  }
  const std::pair<CancelReason, const char*> reasons[] = {{CancelReason::Stopped, "stopped"},
                                                          {CancelReason::Replaced, "replaced"},
                                                          {CancelReason::Superseded, "superseded"},
                                                          {CancelReason::Skipped, "skipped"}};
  for (const auto& [reason, text] : reasons) {
    // Writes the whole member, key and value, with no comma or braces; the caller has to supply
    // those.
    std::string out;
    serialize_cancel_reason(reason, out);
    EXPECT_EQ(out, std::string(R"("cancelReason":")") + text + "\"");
  }
  const std::pair<KnowledgeStatus, const char*> knowledge[] = {{KnowledgeStatus::Ready, "ready"},
                                                               {KnowledgeStatus::NoMatch, "no-match"},
                                                               {KnowledgeStatus::NotReady, "not-ready"},
                                                               {KnowledgeStatus::Unavailable, "unavailable"},
                                                               {KnowledgeStatus::Degraded, "degraded"}};
  for (const auto& [status, text] : knowledge) {
    EXPECT_EQ(written(Knowledge{status, {}}, serialize_knowledge),
              std::string(R"({"status":")") + text + R"(","sources":[]})");
    // The same words are read back, so the writer and the reader have to change together.
    EXPECT_EQ(knowledge_status_from_word(text), status);
  }
  // Matching is exact: a capital letter or an empty text gives no status instead of a default one.
  EXPECT_EQ(knowledge_status_from_word("Ready"), std::nullopt);
  EXPECT_EQ(knowledge_status_from_word(""), std::nullopt);
}

// The member writer gives [] for an empty list, but a card with no citations leaves the member
// out. The choice is thus made by the card's writer and not by this function.
TEST(VyrJson, CitationsMemberAlwaysWrittenWhenAskedFor) {
  std::string out;
  serialize_citations({}, out);
  EXPECT_EQ(out, R"("citations":[])");
  Vyr v = manual_detecting_card();
  EXPECT_EQ(json_of(v).find("citations"), std::string::npos);
}

TEST(VyrJson, StatusForms) {
  // Only the mode is set, so this also fixes the defaults: state idle and auto false.
  VyrStatus idle;
  idle.detection_mode = DetectionMode::Assist;

  VyrStatus paused;
  paused.state = VyrStatusState::Paused;
  paused.auto_ = true;
  paused.detection_mode = DetectionMode::Auto;
  paused.reason = "rate-limited";
  paused.message = "Answers paused for a minute.";
  paused.resumes_at_ms = 1700000060000;
  // The limit is an object of its own inside the status. Its resumesAtMs is left out when unset,
  // even though the status around it has one.
  paused.limit = VyrLimit{"answers-used-up", "You have used all answers.", false, std::nullopt};

  VyrStatus limited;
  limited.state = VyrStatusState::Ready;
  limited.detection_mode = DetectionMode::Off;
  limited.limit = VyrLimit{"slow-down", "Slow down.", false, 1700000090000};

  const std::pair<VyrStatus, std::string> cases[] = {
      {idle, R"({"state":"idle","auto":false,"detectionMode":"assist"})"},
      {paused,
       R"({"state":"paused","auto":true,"detectionMode":"auto","reason":"rate-limited",)"
       R"("message":"Answers paused for a minute.","resumesAtMs":1700000060000,)"
       R"("limit":{"reason":"answers-used-up","message":"You have used all answers.","answers":false}})"},
      {limited,
       R"({"state":"ready","auto":false,"detectionMode":"off","limit":{"reason":"slow-down",)"
       R"("message":"Slow down.","answers":false,"resumesAtMs":1700000090000}})"},
  };
  for (const auto& [status, expected] : cases) EXPECT_EQ(json_of(status), expected);
  VyrStatus unavailable;
  unavailable.state = VyrStatusState::Unavailable;
  EXPECT_EQ(nlohmann::json::parse(json_of(unavailable))["state"], "unavailable");
}

TEST(VyrJson, TextsSurviveAStandardReader) {
  // The text with a zero byte gives its length, or std::string would stop at that byte and keep
  // only "nul ". The 17 characters take in the literal's closing zero as well, so the text has one
  // zero inside and one at its end.
  const std::string texts[] = {
      "plain",
      "quote \" and backslash \\ here",
      "line\nbreak\r\ttab\b\f",
      std::string("nul \0 and \x1f unit", 17),
      "Magkano po ba? ¿Cuánto? 値段は 💸",
      "\x7f delete stays",
  };
  for (const auto& text : texts) {
    Vyr v = manual_detecting_card();
    v.answer = text;
    v.question = text;
    const std::string out = json_of(v);
    // The cast matters where char is signed: bytes of the non-ASCII texts would otherwise be
    // negative and fail the check. JSON requires escapes only below 0x20 among the control
    // characters, so 0x7f may pass through as it is.
    for (char c : out) EXPECT_GE(static_cast<unsigned char>(c), 0x20u) << "raw control character in output";
    const auto parsed = nlohmann::json::parse(out);
    EXPECT_EQ(parsed["answer"].get<std::string>(), text);
    EXPECT_EQ(parsed["question"].get<std::string>(), text);
  }
}

// Only the exact word counts: a capital, a trailing space or an underscore gives no reason. For
// the known ones word() has to return the same text.
TEST(VyrWords, LimitReasonsFromErrorBodies) {
  const std::pair<const char*, std::optional<LimitReason>> cases[] = {
      {"answers-used-up", LimitReason::AnswersUsedUp},
      {"slow-down", LimitReason::SlowDown},
      {"update-required", LimitReason::UpdateRequired},
      {"Slow-down", std::nullopt},
      {"slow-down ", std::nullopt},
      {"slow_down", std::nullopt},
      {"", std::nullopt},
      {"spending-cap-reached", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_limit_reason(text), expected) << text;
    if (expected) {
      EXPECT_EQ(word(*expected), text);
    }
  }
}

// An id is a fixed lower-case prefix and two runs of one to ten ASCII digits. Leading zeros pass,
// and so does 9999999999, which is past 32 bits, so a valid id need not fit a 32-bit number.
// Eleven digits, a sign, a trailing line break or a non-ASCII digit fail.
TEST(VyrIds, CardAndTurnIdForms) {
  const std::pair<const char*, bool> cards[] = {
      {"vyr-1-1", true},        {"vyr-01-007", true},       {"vyr-4294967295-9999999999", true},
      {"vyr-1-2-3", false},     {"vyr-1", false},           {"vyr--1", false},
      {"vyr-1-", false},        {"vyr-12345678901-1", false}, {"vyr-1-12345678901", false},
      {"Vyr-1-2", false},       {" vyr-1-2", false},        {"vyr-1-2 ", false},
      {"vyr-+1-2", false},      {"vyr-1-2\n", false},       {"", false},
      {"vyr", false},           {"them-1-2", false},        {"vyr-١-2", false},
  };
  for (const auto& [text, valid] : cards) EXPECT_EQ(is_valid_vyr_id(text), valid) << text;

  // The digit rule is the same for turns, but the prefix has to be "you" or "them"; a card id is
  // no turn id, nor the other way round.
  const std::pair<const char*, bool> turns[] = {
      {"them-3-17", true},  {"you-1-4", true},     {"you-0000000000-0", true}, {"them-3", false},
      {"you-1-2-3", false}, {"They-1-2", false},   {"them--2", false},         {"me-1-2", false},
      {"you-1-x", false},   {" you-1-2", false},   {"vyr-1-2", false},         {"them-12345678901-1", false},
  };
  for (const auto& [text, valid] : turns) EXPECT_EQ(is_valid_turn_id(text), valid) << text;
}

}  // namespace
}  // namespace olvarn::vyrs
