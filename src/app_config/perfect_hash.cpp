/*
 * Searches for perfect hashes that give each of n distinct texts its own slot from 0 to n-1. Keys
 * are tried in turn; under each one, try_place groups a set's texts into buckets and looks for a
 * displacement pair per bucket that sends its texts to free slots. All sets must succeed under the
 * same key, otherwise the next key starts them all afresh. The search uses no outside randomness,
 * so equal input gives equal maps.
 */
#include "app_config/perfect_hash.hpp"

#include <algorithm>
#include <numeric>
#include <unordered_set>

namespace olvarn::app_config {
namespace {

constexpr int kMaxKeys = 1000;
constexpr std::size_t kTextsPerPair = 5;

std::uint64_t next_key(std::uint64_t& state) {
  // Adding an odd constant steps through all 64-bit states before one repeats, and the mixing
  // below is reversible, so no two attempts get the same key.
  state += 0x9e3779b97f4a7c15ULL;
  std::uint64_t z = state;
  z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27U)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31U);
}

// Tries to place every text of one set under `key`; false when some bucket finds no pair.
bool try_place(std::uint64_t key, std::span<const std::string_view> texts, PerfectHashMap& out) {
  const std::size_t n = texts.size();
  // Rounds up to one pair per five texts: 12 texts give (12 + 4) / 5 = 3 pairs. An empty set still
  // gets one, which keeps the pair count from being zero.
  const std::size_t pairs = std::max<std::size_t>(1, (n + kTextsPerPair - 1) / kTextsPerPair);
  out.key = key;
  out.displacements.assign(pairs, Displacement{});
  out.slot_of.assign(n, 0);
  if (n == 0) return true;

  std::vector<PerfectHashParts> parts(n);
  std::vector<std::vector<std::size_t>> buckets(pairs);
  for (std::size_t i = 0; i < n; ++i) {
    parts[i] = perfect_hash_parts(key, texts[i]);
    buckets[parts[i].g % pairs].push_back(i);
  }
  std::vector<std::size_t> order(pairs);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Large buckets go first, while many slots are still free, because all their texts must fit at
  // once. The stable sort keeps equal sizes in index order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

  // Slots claimed by the buckets placed so far; a failed trial gives its slots back.
  std::vector<std::uint8_t> taken(n, 0);
  std::vector<std::uint32_t> trial;
  const auto slots = static_cast<std::uint32_t>(n);
  for (const std::size_t b : order) {
    const auto& bucket = buckets[b];
    if (bucket.empty()) continue;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < slots && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < slots && !placed; ++d2) {
        trial.clear();
        bool ok = true;
        for (const std::size_t i : bucket) {
          // With 7 slots, d1 = 2, d2 = 3, f1 = 4 and f2 = 5 the slot is (3 + 8 + 5) % 7 = 2.
          // Lookups have to arrive at the same slot, so this formula and the bucket choice must
          // agree with perfect_hash_slot.
          const std::uint32_t slot = (d2 + parts[i].f1 * d1 + parts[i].f2) % slots;
          if (taken[slot] != 0) {  // an earlier bucket's, or a second text of this one
            ok = false;
            break;
          }
          taken[slot] = 1;
          trial.push_back(slot);
        }
        if (ok) {
          out.displacements[b] = Displacement{d1, d2};
          for (std::size_t k = 0; k < bucket.size(); ++k) out.slot_of[bucket[k]] = trial[k];
          placed = true;
        } else {
          // `trial` holds only slots this attempt claimed; the one that collided was never added,
          // so an earlier bucket's claim survives.
          for (const std::uint32_t slot : trial) taken[slot] = 0;
        }
      }
    }
    if (!placed) return false;
  }
  return true;
}

}  // namespace

tl::expected<std::vector<PerfectHashMap>, std::string> build_perfect_hashes(
    std::span<const std::vector<std::string_view>> sets) {
  for (const auto& set : sets) {
    std::unordered_set<std::string_view> seen;
    for (const std::string_view text : set) {
      // Equal texts hash alike under every key and could never be separated, so they are reported
      // before any key is tried. The same text may appear in different sets.
      if (!seen.insert(text).second) {
        return tl::unexpected("The text \"" + std::string(text) + "\" appears twice in one set.");
      }
    }
  }
  std::uint64_t state = 0x0123456789abcdefULL;
  std::vector<PerfectHashMap> maps(sets.size());
  for (int attempt = 0; attempt < kMaxKeys; ++attempt) {
    const std::uint64_t key = next_key(state);
    bool all = true;
    // Maps left over from a failed key need no clearing, since try_place resets its output first.
    for (std::size_t s = 0; s < sets.size() && all; ++s) all = try_place(key, sets[s], maps[s]);
    if (all) return maps;
  }
  return tl::unexpected(std::string("No perfect-hash key was found for the given texts."));
}

tl::expected<PerfectHashMap, std::string> build_perfect_hash(std::span<const std::string_view> texts) {
  const std::vector<std::vector<std::string_view>> sets{std::vector<std::string_view>(texts.begin(), texts.end())};
  auto maps = build_perfect_hashes(sets);
  if (!maps) return tl::unexpected(std::move(maps.error()));
  return std::move(maps->front());
}

}  // namespace olvarn::app_config
