// The voice registry: groups the other side's prints (one speaker embedding per finished turn,
// with the turn's track key and the speech it rests on) into persons for one listening session.
//
//   voices::VoiceRegistry registry;
//   for (const auto& d : registry.add_print({connection, voice}, embedding, speech_ms)) { ... }
//   const auto snapshot = registry.people_snapshot();
//
// Thread safety: none; the registry is owned and used by the voice task alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

namespace olvarn::voices {

struct RegistryConfig {
  std::uint64_t decide_speech_ms = 4000;    // a track is decided once its speech reaches this
  std::uint64_t handover_speech_ms = 1500;  // least speech of an older connection's track to decide it
  std::uint64_t track_full_ms = 30000;      // a track with this much speech takes no further prints
  float threshold_apart = 0.5F;             // candidates whose connection sets are disjoint
  float threshold_shared = 0.65F;           // candidates sharing a connection
};

// At most this many person entries (merged ones included) are ever created.
inline constexpr std::size_t kMaxPersons = 99;

// One voice label within one speech-to-text connection.
struct TrackKey {
  std::uint32_t connection = 0;
  std::uint32_t voice = 0;
  friend auto operator<=>(const TrackKey&, const TrackKey&) = default;
};

struct TrackKeyHash {
  std::size_t operator()(const TrackKey& k) const noexcept {
    return std::hash<std::uint64_t>{}((static_cast<std::uint64_t>(k.connection) << 32U) | k.voice);
  }
};

struct VoiceTrack {
  std::vector<float> sum;  // speech-weighted (seconds) sum of the track's embeddings
  bool decided = false;
  std::uint32_t person = 0;  // 1-based; 0 while undecided
  std::uint64_t speech_ms = 0;
};

struct Person {
  std::vector<float> sum;
  std::set<std::uint32_t> connections;
  bool merged = false;
};

struct VoiceDecision {
  bool has_score = false;
  float score = 0.0F;  // meaningful only with has_score
  TrackKey key;
  std::uint32_t person = 0;
  bool new_person = false;
  bool merged = false;  // the track moved to another person through a merge
  friend bool operator==(const VoiceDecision&, const VoiceDecision&) = default;
};

// What the transcript engine is told for each decision.
struct VoiceAssignment {
  std::uint32_t connection = 0;
  std::uint32_t voice = 0;
  std::uint32_t person = 0;
  friend bool operator==(const VoiceAssignment&, const VoiceAssignment&) = default;
};

[[nodiscard]] VoiceAssignment assignment_of(const VoiceDecision& decision);

// The persons not merged, ascending, with their pairwise similarities rounded to hundredths.
struct PeopleSnapshot {
  std::vector<std::uint32_t> persons;
  std::vector<std::vector<float>> scores;  // one row per person, one value per person
  friend bool operator==(const PeopleSnapshot&, const PeopleSnapshot&) = default;
};

// The voice-assignment item the voice task puts on the transcript engine's queue: the decisions
// of one print (possibly none) and a fresh snapshot of the persons.
struct VoiceAssignmentBatch {
  std::vector<VoiceAssignment> assignments;
  std::shared_ptr<const PeopleSnapshot> snapshot;
};

// Cosine similarity clamped to [-1, 1]; none for different or zero lengths or a norm product at
// or below FLT_EPSILON.
[[nodiscard]] std::optional<float> cosine_similarity(std::span<const float> a, std::span<const float> b);

class VoiceRegistry {
 public:
  explicit VoiceRegistry(RegistryConfig config = {}) : config_(config) {}

  // The whole step for one print; decisions in the order they were made.
  [[nodiscard]] std::vector<VoiceDecision> add_print(TrackKey key, std::span<const float> embedding,
                                                     std::uint64_t speech_ms);
  // Decides one undecided track with a non-empty sum.
  std::optional<VoiceDecision> update_voice_registry(TrackKey key);
  // Merges persons whose voices turn out alike until no pair qualifies.
  std::vector<VoiceDecision> merge_similar_persons();
  [[nodiscard]] float match_threshold(const std::set<std::uint32_t>& a, const std::set<std::uint32_t>& b) const;
  [[nodiscard]] PeopleSnapshot people_snapshot() const;

  [[nodiscard]] std::optional<std::uint64_t> track_speech_ms(TrackKey key) const;
  [[nodiscard]] std::size_t people() const;     // persons not merged
  [[nodiscard]] std::size_t tracks() const { return tracks_.size(); }
  [[nodiscard]] std::size_t undecided() const;  // tracks not yet decided
  [[nodiscard]] const std::vector<Person>& persons() const { return persons_; }
  [[nodiscard]] const RegistryConfig& config() const { return config_; }

 private:
  RegistryConfig config_;
  std::vector<Person> persons_;
  std::unordered_map<TrackKey, VoiceTrack, TrackKeyHash> tracks_;
  std::uint32_t last_connection_ = 0;
};

}  // namespace olvarn::voices
