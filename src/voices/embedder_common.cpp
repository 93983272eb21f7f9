#include <cmath>
#include <mutex>

#include "voices/embedder.hpp"

namespace olvarn::voices {

bool normalise_embedding(std::vector<float>& v) {
  float sum = -0.0F;
  for (const float x : v) {
    sum += x * x;
  }
  const float norm = std::sqrt(sum);
  if (!std::isfinite(norm) || !(norm > kLogFloor)) {
    return false;
  }
  for (float& x : v) {
    x /= norm;
  }
  return true;
}

tl::expected<std::shared_ptr<SpeakerEmbedder>, std::string_view> load_shared_embedding_model(
    const std::filesystem::path& path) {
  static std::mutex slot_mutex;
  static std::filesystem::path slot_path;
  static std::weak_ptr<SpeakerEmbedder> slot_model;
  // Held for the whole load: a second session loading the same file finds the first one's model.
  const std::lock_guard lock(slot_mutex);
  if (!slot_path.empty() && slot_path == path) {
    if (auto live = slot_model.lock()) {
      return live;
    }
  }
  auto loaded = load_embedding_model(path);
  if (loaded) {
    slot_path = path;
    slot_model = *loaded;
  }
  return loaded;
}

}  // namespace olvarn::voices
