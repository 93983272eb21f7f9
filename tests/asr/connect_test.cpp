// Building the providers' connection requests: key terms, the AssemblyAI query, the Soniox message.
#include "asr/connect.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace olvarn::asr {
namespace {

// The token holds a space and an ampersand on purpose: the URL must escape both, while the JSON
// message carries them as they are.
SttToken token(SttProvider provider, std::string model) {
  SttToken t;
  t.token = "tok en&1";
  t.provider = provider;
  t.model = std::move(model);
  return t;
}

// Trimming also covers Unicode spaces, here U+3000 and U+00A0 as UTF-8 bytes. Terms that are empty
// after trimming are dropped, duplicates are kept, and of 150 terms the first 100 remain, t0 to
// t99.
TEST(KeyTerms, TrimmedNonEmptyAndAtMostOneHundred) {
  EXPECT_EQ(collect_key_terms({"  alpha ", "", "   ", "beta"}), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(collect_key_terms({"\xE3\x80\x80wide\xC2\xA0", "dup", "dup"}), (std::vector<std::string>{"wide", "dup", "dup"}));
  std::vector<std::string> many;
  for (int i = 0; i < 150; ++i) many.push_back("t" + std::to_string(i));
  const auto kept = collect_key_terms(many);
  ASSERT_EQ(kept.size(), 100u);
  EXPECT_EQ(kept.back(), "t99");
}

// With no key terms the keyterms_prompt parameter is left out altogether.
TEST(AssemblyAiUrl, TheParametersInOrderFormEncoded) {
  const auto url = assemblyai_url("wss://streaming.example/v3/ws", token(SttProvider::AssemblyAi, "universal"), {});
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(*url,
            "wss://streaming.example/v3/ws?token=tok+en%261&sample_rate=16000&encoding=pcm_s16le&speech_model=universal"
            "&inactivity_timeout=120&format_turns=true&include_partial_turns=true&session_heartbeat=true");
}

TEST(AssemblyAiUrl, KeyTermsAsACompactJsonArrayAfterAnExistingQuery) {
  const auto url = assemblyai_url("wss://h/v3/ws?region=eu", token(SttProvider::AssemblyAi, "m"),
                                  {"say \"hi\"", "Olvarn"});
  ASSERT_TRUE(url.has_value());
  // rfind with position 0 can match only at the start, so this is a prefix test. The endpoint
  // already has a query, so the parameters are joined with an ampersand instead of a second
  // question mark.
  EXPECT_EQ(url->rfind("wss://h/v3/ws?region=eu&token=", 0), 0u);
  // Two layers of escaping: JSON turns the inner quote into \" and form encoding turns that into
  // %5C%22. The space becomes a plus sign.
  const std::string tail = "&keyterms_prompt=%5B%22say+%5C%22hi%5C%22%22%2C%22Olvarn%22%5D";
  EXPECT_EQ(url->substr(url->size() - tail.size()), tail);
}

TEST(AssemblyAiUrl, AnEndpointThatIsNotAUrlIsMisconfigured) {
  const auto url = assemblyai_url("not a url", token(SttProvider::AssemblyAi, "m"), {});
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(url.error(), "Speech-to-text endpoint is misconfigured.");
  // The bytes FF FE are not valid UTF-8 and cannot be written as JSON text, so the terms are
  // refused with an error of their own although the endpoint is fine.
  const auto bad_terms = assemblyai_url("wss://h/v3/ws", token(SttProvider::AssemblyAi, "m"), {"\xFF\xFE"});
  ASSERT_FALSE(bad_terms.has_value());
  EXPECT_EQ(bad_terms.error(), "Key terms could not be encoded.");
}

// The message is compared as text, so key order and number format count. 0.30000001192092896 is
// 0.3 held in single precision and printed as a double; a double 0.3 would print differently.
TEST(SonioxMessage, SortedCompactJsonWithSinglePrecisionSensitivity) {
  const auto them = soniox_first_message(token(SttProvider::Soniox, "stt-rt-v5"), true, {"Olvarn"});
  ASSERT_TRUE(them.has_value());
  EXPECT_EQ(*them,
            R"({"api_key":"tok en&1","audio_format":"pcm_s16le","context":{"terms":["Olvarn"]},)"
            R"("enable_endpoint_detection":true,"enable_language_identification":true,)"
            R"("enable_speaker_diarization":true,"endpoint_latency_adjustment_level":2,)"
            R"("endpoint_sensitivity":0.30000001192092896,"language_hints":["en","tl"],)"
            R"("max_endpoint_delay_ms":1500,"model":"stt-rt-v5","num_channels":1,"sample_rate":16000})");
  // With the flag false and no terms, both keys must be absent rather than false or empty.
  const auto you = soniox_first_message(token(SttProvider::Soniox, "m"), false, {});
  ASSERT_TRUE(you.has_value());
  const auto parsed = nlohmann::json::parse(*you);
  EXPECT_FALSE(parsed.contains("enable_speaker_diarization"));
  EXPECT_FALSE(parsed.contains("context"));
  // A lone C3 begins a two-byte UTF-8 sequence that never ends.
  const auto bad = soniox_first_message(token(SttProvider::Soniox, "m"), false, {"\xC3"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "Key terms could not be encoded.");
}

TEST(FormEncode, UnreservedKeptSpacePlusRestEscaped) {
  EXPECT_EQ(form_encode("aZ09*-._"), "aZ09*-._");
  EXPECT_EQ(form_encode("a b"), "a+b");
  EXPECT_EQ(form_encode("[\"~/\xC3\xA9]"), "%5B%22%7E%2F%C3%A9%5D");
}

}  // namespace
}  // namespace olvarn::asr
