/*
 * Feeds hand-written JSON to the readers of a chat reply and checks what they keep, drop or
 * refuse. For knowledge and citations two outcomes matter: an entry whose values break a rule is
 * dropped alone, while a wrong shape refuses the whole record. Small builders make the input text,
 * and kept_refs turns a result into a list of references so that a table row can state its
 * outcome. The usage, policy and completion readers take JSON that is already parsed; the retry
 * and error readers take headers and body text. The tests share no state, so their order doesn't
 * matter.
 */
#include "chat/reply_read.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace olvarn::chat {
namespace {

// Both ids are lower-case UUIDs of version 4: the third group starts with 4. The source rules
// check this form, so another form here would drop nearly every source the tests build.
constexpr const char* kKb = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr const char* kDoc = "0a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d";

// extra is pasted in just before the closing brace, so it must bring its own leading comma.
// Nothing is escaped: a quote in name would make the JSON invalid.
std::string source(const std::string& ref, const std::string& extra = "", const std::string& kb = kKb,
                   const std::string& name = "Prices") {
  return R"({"sourceRef":")" + ref + R"(","knowledgeBaseId":")" + kb + R"(","documentId":")" + kDoc +
         R"(","name":")" + name + R"(","indexRevision":3)" + extra + "}";
}

std::string knowledge_of(const std::vector<std::string>& sources) {
  std::string out = R"({"status":"ready","sources":[)";
  for (std::size_t i = 0; i < sources.size(); ++i) out += (i ? "," : "") + sources[i];
  return out + "]}";
}

// A refusal becomes the marker "<refused>", so it can't be mistaken for a record that was read but
// lost all its sources, which gives an empty list.
std::vector<std::string> kept_refs(const std::string& data) {
  auto k = read_knowledge(data);
  if (!k) return {"<refused>"};
  std::vector<std::string> out;
  for (const auto& s : k->sources) out.push_back(s.source_ref);
  return out;
}

TEST(ChatReplyRead, SourcesAreKeptOrDroppedByTheirRules) {
  using Refs = std::vector<std::string>;
  struct Case {
    const char* what;
    std::string data;
    Refs kept;
  };
  const std::string upper_kb = "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B";
  // Differs from kKb in one digit, 3 for 4 at the start of the third group, so only the version
  // can be the cause of the drop.
  const std::string v3_kb = "6f1c2a3b-4d5e-3f60-8a7b-9c0d1e2f3a4b";
  // The rows with value faults keep the good source beside the bad one; the rows with shape faults
  // lose even a valid S2. A reference may have up to six digits with no leading zero: S999999
  // passes, S1000000 has seven and is dropped.
  const Case cases[] = {
      {"references S0, S01 and S1000000 are dropped, S999999 kept",
       knowledge_of({source("S0"), source("S01"), source("S1000000"), source("S999999")}), Refs{"S999999"}},
      {"upper-case or version-3 knowledge base ids drop the source",
       knowledge_of({source("S1", "", upper_kb), source("S2", "", v3_kb), source("S3")}), Refs{"S3"}},
      {"a blank name drops the first of two with one reference; the valid second is kept",
       knowledge_of({source("S1", "", kKb, "  "), source("S1")}), Refs{"S1"}},
      {"the first valid source of a reference wins", knowledge_of({source("S4"), source("S4", "", kKb, "Other")}),
       Refs{"S4"}},
      {"index revision 0 drops", knowledge_of({R"({"sourceRef":"S1","knowledgeBaseId":")" + std::string(kKb) +
                                               R"(","documentId":")" + kDoc + R"(","name":"n","indexRevision":0})"}),
       Refs{}},
      {"a chunk position of null or a number is fine",
       knowledge_of({source("S1", R"(,"chunkPosition":null)"), source("S2", R"(,"chunkPosition":7)")}),
       Refs{"S1", "S2"}},
      {"a missing required member refuses the whole record", knowledge_of({R"({"sourceRef":"S1"})", source("S2")}),
       Refs{"<refused>"}},
      {"a fractional revision refuses it",
       knowledge_of({source("S2"), R"({"sourceRef":"S1","knowledgeBaseId":")" + std::string(kKb) +
                                       R"(","documentId":")" + kDoc + R"(","name":"n","indexRevision":1.5})"}),
       Refs{"<refused>"}},
      {"an unknown status word refuses it", R"({"status":"weird","sources":[]})", Refs{"<refused>"}},
      {"a repeated member refuses it", R"({"status":"ready","status":"ready","sources":[]})", Refs{"<refused>"}},
      {"unknown members are skipped", R"({"status":"no-match","sources":[],"more":1})", Refs{}},
  };
  for (const auto& c : cases) EXPECT_EQ(kept_refs(c.data), c.kept) << c.what;
}

TEST(ChatReplyRead, AtMostOneHundredSourcesOrCitations) {
  std::vector<std::string> hundred;
  for (int i = 1; i <= 100; ++i) hundred.push_back(source("S" + std::to_string(i)));
  ASSERT_TRUE(read_knowledge(knowledge_of(hundred)));
  EXPECT_EQ(read_knowledge(knowledge_of(hundred))->sources.size(), 100u);
  // One source over the limit refuses the record instead of cutting it to the first hundred.
  hundred.push_back(source("S101"));
  EXPECT_FALSE(read_knowledge(knowledge_of(hundred)));

  std::string citations = R"({"citations":[)";
  // All 101 citations are valid and name the same source, so the refusal comes from their number
  // alone.
  for (int i = 0; i < 101; ++i) citations += std::string(i ? "," : "") + R"({"sourceRef":"S1","quote":"q","heading":""})";
  EXPECT_FALSE(read_citations(citations + "]}"));
}

TEST(ChatReplyRead, CitationsAreKeptByTheirRulesAndResolvedAgainstTheKnowledge) {
  const std::string data =
      R"({"citations":[{"sourceRef":"S2","quote":"Net 30","page":4,"heading":"Payment"},)"
      R"({"sourceRef":"S9","quote":"not a source","heading":""},)"
      R"({"sourceRef":"S1","quote":"page 0","page":0,"heading":""},)"
      R"({"sourceRef":"S1","quote":"page 100001","page":100001,"heading":""},)"
      R"({"sourceRef":"S1","quote":"   ","heading":""},)"
      R"({"sourceRef":"S1","quote":"long heading","heading":")" + std::string(301, 'h') + R"("},)"
      R"({"sourceRef":"S1","quote":"$40","page":null,"heading":""}]})";
  // Reading doesn't know the sources, so S9 survives this step although no source has that
  // reference. It falls away in resolve_citations.
  auto citations = read_citations(data);
  ASSERT_TRUE(citations);
  ASSERT_EQ(citations->size(), 3u);  // S2, S9 and the last one

  // A null knowledge pointer stands for an answer that has no knowledge yet and resolves to
  // nothing.
  EXPECT_TRUE(resolve_citations(nullptr, *citations).empty());
  auto knowledge = read_knowledge(knowledge_of({source("S1"), source("S2", "", kKb, "Terms")}));
  ASSERT_TRUE(knowledge);
  // The result follows the order of the citations, not of the sources: S2 comes first here
  // although the knowledge lists S1 first. Each resolved citation carries its source, hence the
  // name "Terms".
  const auto resolved = resolve_citations(&*knowledge, *citations);
  ASSERT_EQ(resolved.size(), 2u);
  EXPECT_EQ(resolved[0].quote, "Net 30");
  EXPECT_EQ(resolved[0].source.name, "Terms");
  EXPECT_EQ(resolved[1].quote, "$40");
  EXPECT_EQ(resolved[1].page, std::nullopt);

  // An empty heading is accepted above, but a missing one is a wrong shape and refuses the record.
  EXPECT_FALSE(read_citations(R"({"citations":[{"sourceRef":"S1","quote":"no heading"}]})"));
  EXPECT_FALSE(read_citations(R"({"other":[]})"));
  // 300 characters are the longest heading kept; the 301 in the data above lose their citation.
  EXPECT_TRUE(read_citations(R"({"citations":[{"sourceRef":"S1","quote":"h","heading":")" + std::string(300, 'h') +
                             R"("}]})")
                  ->size() == 1);
}

TEST(ChatReplyRead, DoneMembers) {
  using nlohmann::json;
  // A null count reads as no value and doesn't spoil the rest of the usage.
  const auto usage = read_usage(json::parse(R"({"status":"partial","inputTokens":12,"outputTokens":null})"));
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->status, UsageStatus::Partial);
  EXPECT_EQ(usage->input_tokens, 12u);
  EXPECT_EQ(usage->output_tokens, std::nullopt);
  const char* bad_usages[] = {
      R"({"status":"complete","inputTokens":1,"extra":1})",   // a seventh key
      R"({"status":"complete","inputTokens":1000000001})",    // over the cap
      R"({"status":"done"})",                                 // unknown status
      R"({"inputTokens":1})",                                 // no status
      R"({"status":"complete","cacheWriteTokens":-1})",       // negative
      R"({"status":"complete","reasoningTokens":2.5})",       // fractional
      R"("complete")",
  };
  for (const char* text : bad_usages) EXPECT_FALSE(read_usage(json::parse(text))) << text;
  // Exactly 1000000000 is still accepted, one less than the refused count in the list above.
  EXPECT_TRUE(read_usage(json::parse(R"({"status":"unknown","cachedInputTokens":1000000000})")));

  const auto policy = read_policy(json::parse(R"({"version":1,"enabled":true,"memoryEnabled":false})"));
  ASSERT_TRUE(policy);
  // A policy is in use when its version is 1 and it is enabled; memoryEnabled has no say, being
  // false here and true in the two policies not in use.
  EXPECT_TRUE(policy_in_use(*policy));
  EXPECT_FALSE(policy_in_use(*read_policy(json::parse(R"({"version":2,"enabled":true,"memoryEnabled":true})"))));
  EXPECT_FALSE(policy_in_use(*read_policy(json::parse(R"({"version":1,"enabled":false,"memoryEnabled":true})"))));
  // Version 2 can be read and is merely not in use, while 256, one more than eight bits can hold,
  // fails in the reader.
  EXPECT_FALSE(read_policy(json::parse(R"({"version":256,"enabled":true,"memoryEnabled":true})")));
  EXPECT_FALSE(read_policy(json::parse(R"({"version":1,"enabled":true})")));
  // Extra members refuse a policy, unlike a knowledge record, where they are skipped.
  EXPECT_FALSE(read_policy(json::parse(R"({"version":1,"enabled":true,"memoryEnabled":true,"x":0})")));

  EXPECT_EQ(read_completion(json("tool_call")), CompletionReason::ToolCall);
  EXPECT_EQ(read_completion(json("content_filter")), CompletionReason::ContentFilter);
  EXPECT_FALSE(read_completion(json("Stop")));
  EXPECT_FALSE(read_completion(json(1)));
}

TEST(ChatReplyRead, RetryAfterAndLimitWords) {
  // Surrounding spaces and a leading plus are allowed, but the rest must be digits to the end:
  // "1.5" doesn't read as 1. The largest 64-bit number is kept, and the next one gives no value
  // instead of wrapping to 0.
  const std::pair<std::string, std::optional<std::uint64_t>> retry[] = {
      {"120", 120},     {" 30 ", 30},   {"+5", 5},      {"-5", std::nullopt}, {"+", std::nullopt},
      {"", std::nullopt}, {"1.5", std::nullopt}, {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"5\xC3\xA9", std::nullopt}, {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& [value, expected] : retry) EXPECT_EQ(retry_after_secs({{"retry-after", value}}), expected) << value;
  EXPECT_EQ(retry_after_secs({}), std::nullopt);

  EXPECT_EQ(parse_limit_reason("slow-down"), LimitReason::SlowDown);
  EXPECT_EQ(parse_limit_reason("answers-used-up"), LimitReason::AnswersUsedUp);
  EXPECT_EQ(parse_limit_reason("Slow-down"), std::nullopt);
  EXPECT_EQ(parse_limit_reason("slow-down "), std::nullopt);

  // The error body checks only the form of a reason, not whether it is a known word: forty letters
  // "a" pass. Turning a word into a known limit is left to parse_limit_reason.
  EXPECT_EQ(read_error_body(R"({"message":"m","reason":"slow-down"})").reason, "slow-down");
  EXPECT_EQ(read_error_body(R"({"message":"m","reason":"Slow-down"})").reason, std::nullopt);
  EXPECT_EQ(read_error_body(R"({"reason":")" + std::string(41, 'a') + R"("})").reason, std::nullopt);
  EXPECT_EQ(read_error_body(R"({"reason":")" + std::string(40, 'a') + R"("})").reason, std::string(40, 'a'));
  EXPECT_EQ(read_error_body(R"({"reason":"-a"})").reason, std::nullopt);
  EXPECT_EQ(read_error_body(R"({"message":"not configured"})").message, "not configured");
  // A body that isn't JSON still gives a result, with its members empty, so callers need no
  // separate failure path.
  EXPECT_EQ(read_error_body("not json").message, std::nullopt);
}

}  // namespace
}  // namespace olvarn::chat
