// Built when the inference runtime is absent: no model can be loaded, so voice identification
// stays off.
#include "voices/embedder.hpp"

namespace olvarn::voices {

bool embedding_runtime_available() { return false; }

tl::expected<std::shared_ptr<SpeakerEmbedder>, std::string_view> load_embedding_model(const std::filesystem::path&) {
  return tl::unexpected(kModelUnreadable);
}

}  // namespace olvarn::voices
