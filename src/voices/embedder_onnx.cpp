// The speaker-embedding model on ONNX Runtime (CPU). The runtime is a large library that only a
// session with a speaker model needs, so it is loaded when the first model is, not with the program.
#define ORT_API_MANUAL_INIT
#include <onnxruntime_cxx_api.h>

#include <dlfcn.h>

#include <cstdint>
#include <algorithm>
#include <array>
#include <string>

#include "voices/embedder.hpp"

namespace olvarn::voices {
namespace {

using GetApiBase = const OrtApiBase* (*)();

// Loads the runtime once (the build's copy, else one the system's library path finds) and hands
// its interface to the C++ wrapper; false when there is none of a version this build can use.
bool load_runtime() {
  // A function-local static runs this block once even when several threads call at the same
  // moment; the others wait for it. The result is kept for the life of the process, so a failed
  // load is not tried again.
  static const bool loaded = [] {
    // The handle is never closed, because the interface table handed out below points into the
    // library.
    void* library = dlopen(OLVARN_ONNXRUNTIME_FILE, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) library = dlopen("libonnxruntime.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return false;
    const auto get_base = reinterpret_cast<GetApiBase>(dlsym(library, "OrtGetApiBase"));
    const OrtApiBase* base = get_base != nullptr ? get_base() : nullptr;
    // The runtime returns null here when it is too old to offer the interface version this build
    // was compiled for.
    const OrtApi* api = base != nullptr ? base->GetApi(ORT_API_VERSION) : nullptr;
    if (api == nullptr) return false;
    // With ORT_API_MANUAL_INIT the wrapper starts without an interface, so this must run before
    // any Ort object that calls the runtime is created.
    Ort::InitApi(api);
    return true;
  }();
  return loaded;
}

constexpr std::array<std::int64_t, 3> kInputShape{1, static_cast<std::int64_t>(kWindowFrames),
                                                  static_cast<std::int64_t>(kMelBins)};

// Built on the first call rather than at program start, since the environment can only be created
// after load_runtime has succeeded. Sessions refer to it, and as a static it outlives the models
// held by a session.
Ort::Env& runtime_env() {
  static Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "voices");
  return env;
}

// Input 0 must accept a float tensor of [1, 200, 80]: free dimensions are fine, fixed ones must match.
bool accepts_feature_window(Ort::Session& session) {
  // Only input 0 and output 0 are used later. A model that needs further inputs gets past this
  // check and fails in the warm-up run instead.
  if (session.GetInputCount() < 1 || session.GetOutputCount() < 1) {
    return false;
  }
  const Ort::TypeInfo info = session.GetInputTypeInfo(0);
  if (info.GetONNXType() != ONNX_TYPE_TENSOR) {
    return false;
  }
  const auto tensor = info.GetTensorTypeAndShapeInfo();
  if (tensor.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return false;
  }
  const auto dims = tensor.GetShape();
  if (dims.size() != kInputShape.size()) {
    return false;
  }
  for (std::size_t i = 0; i < dims.size(); ++i) {
    // The runtime reports a free dimension as a negative number. So [-1, 200, 80] passes, while
    // [1, 80, 200] is refused at the second dimension.
    if (dims[i] >= 0 && dims[i] != kInputShape[i]) {
      return false;
    }
  }
  return true;
}

// Nothing changes after construction and the runtime allows concurrent Run calls on one session,
// so the const methods need no lock.
class FbankEmbedder final : public SpeakerEmbedder {
 public:
  FbankEmbedder(FeatureTables tables, std::unique_ptr<Ort::Session> plan, std::string input, std::string output)
      : tables_(std::move(tables)), plan_(std::move(plan)), input_(std::move(input)), output_(std::move(output)) {}

  std::optional<Embedding> run_embedding_model(std::span<const float> window) const {
    if (window.size() != kWindowFrames * kMelBins) {
      return std::nullopt;
    }
    try {
      const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
      // The runtime reads the buffer only; it wants a mutable pointer all the same.
      std::vector<float> buffer(window.begin(), window.end());
      // The tensor borrows the buffer instead of copying it, so the buffer has to stay alive and
      // unresized until Run returns.
      const Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, buffer.data(), buffer.size(),
                                                                kInputShape.data(), kInputShape.size());
      const char* input_names[] = {input_.c_str()};
      const char* output_names[] = {output_.c_str()};
      auto outputs = plan_->Run(Ort::RunOptions{nullptr}, input_names, &tensor, 1, output_names, 1);
      if (outputs.empty() || !outputs[0].IsTensor()) {
        return std::nullopt;
      }
      const auto info = outputs[0].GetTensorTypeAndShapeInfo();
      if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
        return std::nullopt;
      }
      const float* data = outputs[0].GetTensorData<float>();
      // The output is flattened whatever its shape: a [1, 256] result becomes 256 floats.
      Embedding v(data, data + info.GetElementCount());
      if (!normalise_embedding(v)) {
        return std::nullopt;
      }
      return v;
    } catch (const Ort::Exception&) {
      return std::nullopt;
    }
  }

  // Adds up the unit-length embeddings of the turn's windows and scales the sum back to unit
  // length, which gives the direction of their average without dividing by the count. One failed
  // window rejects the whole turn rather than giving an embedding of part of it.
  std::optional<Embedding> embed_samples(std::span<const float> samples) const override {
    const auto matrix = compute_fbank(tables_, samples);
    if (!matrix) {
      return std::nullopt;
    }
    std::optional<Embedding> sum;
    for (const auto& window : feature_windows(*matrix)) {
      auto e = run_embedding_model(window);
      if (!e) {
        return std::nullopt;
      }
      if (!sum) {
        sum = std::move(*e);
        continue;
      }
      const std::size_t n = std::min(sum->size(), e->size());
      for (std::size_t i = 0; i < n; ++i) {
        (*sum)[i] += (*e)[i];
      }
    }
    // No window leaves the sum empty, and windows that cancel each other out leave a norm too
    // small to scale; both give none.
    if (!sum || !normalise_embedding(*sum)) {
      return std::nullopt;
    }
    return sum;
  }

 private:
  FeatureTables tables_;
  std::unique_ptr<Ort::Session> plan_;
  std::string input_;
  std::string output_;
};

}  // namespace

bool embedding_runtime_available() { return load_runtime(); }

tl::expected<std::shared_ptr<SpeakerEmbedder>, std::string_view> load_embedding_model(const std::filesystem::path& path) {
  if (!load_runtime()) return tl::unexpected(kModelUnreadable);
  std::unique_ptr<Ort::Session> session;
  try {
    Ort::SessionOptions options;
    // One thread per run keeps the work on the calling thread instead of starting a pool inside
    // the runtime.
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    session = std::make_unique<Ort::Session>(runtime_env(), path.c_str(), options);
  } catch (const Ort::Exception&) {
    // A missing file and a file the runtime cannot parse both end here with the same tag.
    return tl::unexpected(kModelUnreadable);
  }
  std::string input;
  std::string output;
  try {
    if (!accepts_feature_window(*session)) {
      return tl::unexpected(kModelInvalid);
    }
    Ort::AllocatorWithDefaultOptions allocator;
    // The returned name is freed at the end of this statement, so it is copied into a string that
    // the embedder can keep.
    input = session->GetInputNameAllocated(0, allocator).get();
    output = session->GetOutputNameAllocated(0, allocator).get();
  } catch (const Ort::Exception&) {
    return tl::unexpected(kModelInvalid);
  }
  auto model = std::make_shared<FbankEmbedder>(build_feature_tables(), std::move(session), std::move(input),
                                               std::move(output));
  // The warm-up pushes a window of zeros through the same path as real audio. It turns away a
  // model that loads but fails to run, gives a non-float output, or yields a vector that cannot be
  // normalised.
  if (!model->run_embedding_model(std::vector<float>(kWindowFrames * kMelBins, 0.0F))) {
    return tl::unexpected(kModelUnrunnable);
  }
  return model;
}

}  // namespace olvarn::voices
