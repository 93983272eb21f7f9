// Exact-match perfect hashing over a fixed set of texts (the request paths of the embedded files).
//
//   auto map = build_perfect_hash(paths);            // at build time, in the embedding tool
//   std::size_t slot = perfect_hash_slot(map->key, map->displacements, paths.size(), "/index.html");
//   if (records[slot].path == "/index.html") ...     // the caller always compares the text
//
// Hashing a text with the 64-bit key gives three 32-bit numbers g, f1 and f2; the displacement
// pair (d1, d2) at g mod D gives the slot (d2 + f1 * d1 + f2) mod N, in wrapping 32-bit arithmetic.
// Every text of the set lands in its own slot; any other text lands somewhere and must be refused
// by comparing it with the record in that slot.
//
// Thread safety: pure functions; call from any thread.
#pragma once

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace olvarn::app_config {

struct Displacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

struct PerfectHashParts {
  std::uint32_t g = 0;
  std::uint32_t f1 = 0;
  std::uint32_t f2 = 0;
};

// The three hash parts of a text under a key. Never allocates.
[[nodiscard]] constexpr PerfectHashParts perfect_hash_parts(std::uint64_t key, std::string_view text) {
  // FNV-1a over the bytes, started from the key, then two rounds of a 64-bit finaliser so that
  // every key bit reaches all three parts.
  std::uint64_t state = key ^ 0xcbf29ce484222325ULL;
  for (const char c : text) {
    state ^= static_cast<std::uint8_t>(c);
    state *= 0x100000001b3ULL;
  }
  auto mix = [](std::uint64_t z) {
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27U)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31U);
  };
  const std::uint64_t a = mix(state);
  const std::uint64_t b = mix(state ^ key ^ 0x5851f42d4c957f2dULL);
  return {static_cast<std::uint32_t>(a >> 32U), static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b >> 32U)};
}

// The slot of a text in a table of `slots` records (0 when the table is empty). Never allocates.
[[nodiscard]] constexpr std::size_t perfect_hash_slot(std::uint64_t key, std::span<const Displacement> displacements,
                                                      std::size_t slots, std::string_view text) {
  if (slots == 0 || displacements.empty()) return 0;
  const PerfectHashParts h = perfect_hash_parts(key, text);
  const Displacement& d = displacements[h.g % displacements.size()];
  const std::uint32_t mixed = d.d2 + h.f1 * d.d1 + h.f2;  // wraps on purpose
  return mixed % static_cast<std::uint32_t>(slots);
}

struct PerfectHashMap {
  std::uint64_t key = 0;
  std::vector<Displacement> displacements;
  // slot_of[i]: the slot of texts[i].
  std::vector<std::size_t> slot_of;
};

// Builds a map for one or more sets of distinct texts under one shared key (each set gets its
// own displacements, five texts per pair on average). Deterministic for the same input. Fails
// with a sentence when a set holds a text twice or no key works after many tries.
[[nodiscard]] tl::expected<std::vector<PerfectHashMap>, std::string> build_perfect_hashes(
    std::span<const std::vector<std::string_view>> sets);

// The same for a single set.
[[nodiscard]] tl::expected<PerfectHashMap, std::string> build_perfect_hash(std::span<const std::string_view> texts);

}  // namespace olvarn::app_config
