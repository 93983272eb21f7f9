// The entry of a capture-source listing with a given id, for the listing tests.
#pragma once

#include <string>
#include <vector>

#include "listening/sources/capture_sources.hpp"

namespace olvarn::listening::sources {

// The entry whose id is `id`, or null when the listing has none.
inline const CaptureSourceEntry* find_id(const std::vector<CaptureSourceEntry>& list, const std::string& id) {
  for (const auto& e : list) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

}  // namespace olvarn::listening::sources
