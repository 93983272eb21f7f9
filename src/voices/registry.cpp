/*
 * Sums each track's embeddings weighted by speech and groups tracks into persons by cosine
 * similarity. A print enters through add_print, which may first settle tracks of older
 * connections, then adds the print to its track, decides that track once it has enough speech, and
 * finally merges persons that have grown alike. A person's id is its index in persons_ plus one,
 * so entries are marked as merged and never erased. Sums are not normalised, because cosine
 * similarity ignores length and the weights keep long speech dominant.
 */
#include "voices/registry.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>

namespace olvarn::voices {
namespace {

// Adds `add` into `into` over the common length; an empty `into` is first filled with zeros.
void accumulate(std::vector<float>& into, std::span<const float> add, float weight = 1.0F) {
  if (into.empty()) {
    into.assign(add.size(), 0.0F);
  }
  const std::size_t n = std::min(into.size(), add.size());
  for (std::size_t i = 0; i < n; ++i) {
    into[i] += weight * add[i];
  }
}

// Walks both sorted sets in step, advancing the side with the smaller value, so the cost is
// linear. For {1, 4} and {2, 4} it passes 1, then 2, and stops at 4. An empty set shares nothing.
bool share_connection(const std::set<std::uint32_t>& a, const std::set<std::uint32_t>& b) {
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i == *j) {
      return true;
    }
    if (*i < *j) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

}  // namespace

VoiceAssignment assignment_of(const VoiceDecision& decision) {
  return {decision.key.connection, decision.key.voice, decision.person};
}

std::optional<float> cosine_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size() || a.empty()) {
    return std::nullopt;
  }
  float dot = 0.0F;
  float aa = 0.0F;
  float bb = 0.0F;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  const float norms = std::sqrt(aa) * std::sqrt(bb);
  // Written as a negated comparison so that a NaN norm is rejected along with tiny ones.
  if (!(norms > FLT_EPSILON)) {
    return std::nullopt;
  }
  // Float rounding can push the quotient of two parallel vectors slightly past 1, hence the clamp.
  return std::clamp(dot / norms, -1.0F, 1.0F);
}

float VoiceRegistry::match_threshold(const std::set<std::uint32_t>& a, const std::set<std::uint32_t>& b) const {
  return share_connection(a, b) ? config_.threshold_shared : config_.threshold_apart;
}

// Attaches the track to the most similar qualifying person, or creates one. Returns none, leaving
// the track undecided, when it is unknown, already decided, without a sum, or when the list is
// full and nobody is comparable.
std::optional<VoiceDecision> VoiceRegistry::update_voice_registry(TrackKey key) {
  const auto it = tracks_.find(key);
  if (it == tracks_.end() || it->second.decided || it->second.sum.empty()) {
    return std::nullopt;
  }
  VoiceTrack& track = it->second;
  const std::set<std::uint32_t> candidate{key.connection};

  // Two leaders are kept because the threshold depends on the person. With default settings, a
  // person sharing the connection at 0.60 misses 0.65 and leads only best_any, while another on
  // separate connections at 0.55 passes 0.50 and becomes best_match.
  std::optional<std::pair<float, std::size_t>> best_any;
  std::optional<std::pair<float, std::size_t>> best_match;
  for (std::size_t p = 0; p < persons_.size(); ++p) {
    const Person& person = persons_[p];
    if (person.merged || person.sum.size() != track.sum.size()) {
      continue;
    }
    const auto similarity = cosine_similarity(person.sum, track.sum);
    if (!similarity) {
      continue;
    }
    if (!best_any || *similarity > best_any->first) {
      best_any = {*similarity, p};
    }
    if (*similarity >= match_threshold(person.connections, candidate) &&
        (!best_match || *similarity > best_match->first)) {
      best_match = {*similarity, p};
    }
  }

  VoiceDecision decision;
  decision.key = key;
  std::size_t index = 0;
  // Whether or not anyone was compared, a full person list takes no newcomer.
  const bool full = persons_.size() >= kMaxPersons;
  if (best_match) {
    decision.has_score = true;
    decision.score = best_match->first;
    index = best_match->second;
  } else if (best_any && full) {
    // With no room for a newcomer, the nearest person takes the track even though the similarity
    // is below the threshold.
    decision.has_score = true;
    decision.score = best_any->first;
    index = best_any->second;
  } else if (full) {
    // Nobody comparable and no room: the track stays undecided rather than exceed the cap.
    return std::nullopt;
  } else {
    decision.has_score = best_any.has_value();
    decision.score = best_any ? best_any->first : 0.0F;
    // The new person starts with zeros because the shared path below adds the track's sum; copying
    // the sum here would count it twice.
    persons_.push_back(Person{std::vector<float>(track.sum.size(), 0.0F), {}, false});
    index = persons_.size() - 1;
    decision.new_person = true;
  }

  // This reference must be taken after the push_back above, which may reallocate persons_.
  Person& person = persons_[index];
  track.decided = true;
  track.person = static_cast<std::uint32_t>(index + 1);
  accumulate(person.sum, track.sum);
  person.connections.insert(key.connection);
  decision.person = track.person;
  return decision;
}

// Each round merges the single most similar qualifying pair and then compares afresh, since the
// combined sum and connections change both similarities and thresholds. Every round retires one
// person, so the loop ends. On equal scores the first pair found stays.
std::vector<VoiceDecision> VoiceRegistry::merge_similar_persons() {
  std::vector<VoiceDecision> decisions;
  for (;;) {
    std::optional<std::pair<float, std::pair<std::size_t, std::size_t>>> best;
    for (std::size_t i = 0; i < persons_.size(); ++i) {
      if (persons_[i].merged || persons_[i].sum.empty()) {
        continue;
      }
      for (std::size_t j = i + 1; j < persons_.size(); ++j) {
        if (persons_[j].merged || persons_[j].sum.size() != persons_[i].sum.size()) {
          continue;
        }
        const auto similarity = cosine_similarity(persons_[i].sum, persons_[j].sum);
        if (!similarity || *similarity < match_threshold(persons_[i].connections, persons_[j].connections)) {
          continue;
        }
        if (!best || *similarity > best->first) {
          best = {*similarity, {i, j}};
        }
      }
    }
    if (!best) {
      return decisions;
    }
    // Because j starts above i, the lower id survives: merging persons 2 and 5 leaves 2.
    const auto [i, j] = best->second;
    Person& into = persons_[i];
    Person& from = persons_[j];
    from.merged = true;
    const std::vector<float> sum = std::exchange(from.sum, {});
    const std::set<std::uint32_t> connections = std::exchange(from.connections, {});
    accumulate(into.sum, sum);
    into.connections.insert(connections.begin(), connections.end());

    const auto from_id = static_cast<std::uint32_t>(j + 1);
    const auto into_id = static_cast<std::uint32_t>(i + 1);
    std::vector<TrackKey> moved;
    // Tracks must be repointed to the survivor, or their later prints would be added to the
    // emptied person. One decision per moved track reports the change.
    for (auto& [key, track] : tracks_) {
      if (track.decided && track.person == from_id) {
        track.person = into_id;
        moved.push_back(key);
      }
    }
    // The map's iteration order is unspecified; sorting makes the reported order depend on the
    // keys alone.
    std::sort(moved.begin(), moved.end());
    for (const TrackKey& key : moved) {
      decisions.push_back({true, best->first, key, into_id, false, true});
    }
  }
}

std::vector<VoiceDecision> VoiceRegistry::add_print(TrackKey key, std::span<const float> embedding,
                                                    std::uint64_t speech_ms) {
  std::vector<VoiceDecision> decisions;
  // The first print of a higher connection number settles older undecided tracks that have at
  // least handover_speech_ms. This runs before the new print is added, so those tracks get their
  // persons first. Shorter ones stay undecided and can still qualify later.
  if (key.connection > last_connection_) {
    last_connection_ = key.connection;
    std::vector<TrackKey> handover;
    for (const auto& [k, track] : tracks_) {
      if (!track.decided && k.connection < key.connection && track.speech_ms >= config_.handover_speech_ms) {
        handover.push_back(k);
      }
    }
    std::sort(handover.begin(), handover.end());
    for (const TrackKey& k : handover) {
      if (auto d = update_voice_registry(k)) {
        decisions.push_back(*d);
      }
    }
  }

  // The weight is speech in seconds, so a print resting on 2500 ms counts 2.5 times its embedding.
  const float w = static_cast<float>(speech_ms) / 1000.0F;
  VoiceTrack& track = tracks_[key];
  accumulate(track.sum, embedding, w);
  track.speech_ms += speech_ms;
  // A decided track's print also goes straight into its person's sum, which already contains the
  // track's earlier prints. An undecided track hands over its whole sum when it is decided.
  if (track.decided) {
    if (track.person >= 1 && track.person <= persons_.size()) {
      accumulate(persons_[track.person - 1].sum, embedding, w);
    }
  } else if (track.speech_ms >= config_.decide_speech_ms) {
    if (auto d = update_voice_registry(key)) {
      decisions.push_back(*d);
    }
  }

  // Merging follows every print because any change to a person's sum can bring a pair over its
  // threshold. Merge decisions therefore come last in the result.
  auto merges = merge_similar_persons();
  decisions.insert(decisions.end(), merges.begin(), merges.end());
  return decisions;
}

PeopleSnapshot VoiceRegistry::people_snapshot() const {
  PeopleSnapshot snapshot;
  std::vector<std::size_t> active;
  for (std::size_t p = 0; p < persons_.size(); ++p) {
    if (!persons_[p].merged) {
      active.push_back(p);
      snapshot.persons.push_back(static_cast<std::uint32_t>(p + 1));
    }
  }
  for (const std::size_t a : active) {
    std::vector<float> row;
    row.reserve(active.size());
    for (const std::size_t b : active) {
      const auto similarity =
          persons_[a].sum.empty() ? std::nullopt : cosine_similarity(persons_[a].sum, persons_[b].sum);
      // Only the reported value is rounded: 0.647 shows as 0.65 here, while matching and merging
      // use the unrounded similarity. A pair without a similarity shows 0.
      row.push_back(similarity ? std::round(100.0F * *similarity) / 100.0F : 0.0F);
    }
    snapshot.scores.push_back(std::move(row));
  }
  return snapshot;
}

std::optional<std::uint64_t> VoiceRegistry::track_speech_ms(TrackKey key) const {
  const auto it = tracks_.find(key);
  if (it == tracks_.end()) {
    return std::nullopt;
  }
  return it->second.speech_ms;
}

std::size_t VoiceRegistry::people() const {
  return static_cast<std::size_t>(std::count_if(persons_.begin(), persons_.end(), [](const Person& p) { return !p.merged; }));
}

std::size_t VoiceRegistry::undecided() const {
  return static_cast<std::size_t>(
      std::count_if(tracks_.begin(), tracks_.end(), [](const auto& entry) { return !entry.second.decided; }));
}

}  // namespace olvarn::voices
