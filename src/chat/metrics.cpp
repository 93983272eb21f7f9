/*
 * Checks a sample of conversation-length histograms and writes it as one log line.
 * record_chat_lengths validates first and builds the JSON only for a sample that passed, so a
 * refused sample leaves no line.
 */
#include "chat/metrics.hpp"

#include "chat/knowledge.hpp"
#include "logging/log.hpp"

namespace olvarn::chat {

namespace {

// Buckets must rise strictly by exchanges, which also rules out duplicates, and their counts must
// add up to the conversations. With 5 conversations, {1 exchange, count 3} and {4 exchanges, count
// 2} pass. An empty histogram passes only for 0 conversations.
bool histogram_valid(const std::vector<LengthBucket>& buckets, std::uint32_t conversations) {
  if (buckets.size() > 1024) return false;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    const LengthBucket& b = buckets[i];
    if (b.exchanges > 1'000'000 || b.count < 1 || b.count > 1'000'000) return false;
    if (i > 0 && buckets[i - 1].exchanges >= b.exchanges) return false;
    total += b.count;
  }
  return total == conversations;
}

void write_buckets(std::string& out, const std::vector<LengthBucket>& buckets) {
  out += '[';
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    if (i) out += ',';
    out += R"({"exchanges":)";
    append_json_u64(out, buckets[i].exchanges);
    out += R"(,"count":)";
    append_json_u64(out, buckets[i].count);
    out += '}';
  }
  out += ']';
}

}  // namespace

// Both histograms are held to the same conversation count, so each conversation appears once in
// requested and once in completed. A conversation with nothing completed therefore needs a bucket
// of 0 exchanges.
bool length_sample_valid(const LengthSample& s) {
  return s.version == 1 && s.sequence >= 1 && s.sequence <= 1'000'000'000 && s.conversations <= 1'000'000 &&
         histogram_valid(s.requested, s.conversations) && histogram_valid(s.completed, s.conversations);
}

// Pieces are appended in order, so the key order is the order of these lines.
std::string length_sample_json(const LengthSample& s) {
  std::string out = R"({"version":)";
  append_json_u64(out, s.version);
  out += R"(,"sequence":)";
  append_json_u64(out, s.sequence);
  out += R"(,"source":)";
  append_json_string(out, shell::enum_word(s.source));
  out += R"(,"conversations":)";
  append_json_u64(out, s.conversations);
  out += R"(,"requested":)";
  write_buckets(out, s.requested);
  out += R"(,"completed":)";
  write_buckets(out, s.completed);
  out += '}';
  return out;
}

tl::expected<void, std::string> record_chat_lengths(const LengthSample& sample) {
  if (!length_sample_valid(sample)) return tl::unexpected(std::string("Invalid chat metrics."));
  OLVARN_INFO("vyr_lib::chat_metrics", "chat.lengths {}", length_sample_json(sample));
  return {};
}

}  // namespace olvarn::chat
