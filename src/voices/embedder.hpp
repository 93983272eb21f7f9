// The speaker-embedding model: an ONNX network taking one [1, 200, 80] feature window, run on the
// CPU, turning a turn's voiced audio into a unit-length speaker embedding.
//
//   auto model = voices::load_shared_embedding_model(path);   // blocking; once per session
//   if (model) { auto e = (*model)->embed_samples(samples); } // blocking; any thread
//
// Thread safety: a loaded embedder is immutable; embed_samples may run on several threads at once.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "voices/fbank.hpp"

namespace olvarn::voices {

// Load failure tags.
inline constexpr std::string_view kModelUnreadable = "model_unreadable";
inline constexpr std::string_view kModelInvalid = "model_invalid";
inline constexpr std::string_view kModelUnrunnable = "model_unrunnable";

// A list of floats of Euclidean norm 1.
using Embedding = std::vector<float>;

class SpeakerEmbedder {
 public:
  virtual ~SpeakerEmbedder() = default;
  // The embedding of one turn's voiced 16 kHz samples; none when the turn is too short or a run
  // fails. Blocks.
  [[nodiscard]] virtual std::optional<Embedding> embed_samples(std::span<const float> samples) const = 0;
};

// Whether the inference runtime can be loaded (it is, on the first call).
[[nodiscard]] bool embedding_runtime_available();

// Loads a new model and its feature tables, warm-up included. Blocks.
[[nodiscard]] tl::expected<std::shared_ptr<SpeakerEmbedder>, std::string_view> load_embedding_model(
    const std::filesystem::path& path);

// The model of `path`, shared with every holder of the last one loaded from the same path while
// it is alive; loads it otherwise. Loads run one at a time. Blocks.
[[nodiscard]] tl::expected<std::shared_ptr<SpeakerEmbedder>, std::string_view> load_shared_embedding_model(
    const std::filesystem::path& path);

// Scales v to unit length in place; false when its norm is not above 2^-23 or not finite.
[[nodiscard]] bool normalise_embedding(std::vector<float>& v);

}  // namespace olvarn::voices
