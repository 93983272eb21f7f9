// The speaker-embedding loader and runs on models generated for the test with onnx.helper: the
// three failure tags, output shapes, the shared slot, agreement with a direct computation of the
// same linear network, and runs from several threads at once.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "python_support.hpp"
#include "voices/embedder.hpp"

namespace {

using namespace olvarn::voices;

// Generates the models once for the whole suite, since each run of the script starts Python. The
// directory is static because the suite's setup and teardown are, and the tests share its files,
// so none of them may change one.
class Embedder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = voices_test::scratch_dir("voice_models");
    voices_test::run_script(OLVARN_MAKE_MODELS, {dir_.string()});
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  // Only builds the path and doesn't check that the file exists; the "absent" case depends on
  // that.
  static std::filesystem::path model(const char* name) { return dir_ / (std::string(name) + ".onnx"); }
  static inline std::filesystem::path dir_;
};

// A rising tone at 16 kHz under a slow amplitude swing, plus noise. The phase (150 + 30t)·t gives
// a pitch of 150 + 60t Hz, so 210 Hz after one second. The seed fixes the noise, which makes a
// repeated call return the same samples.
std::vector<float> speech(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0F, 0.05F);
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float t = static_cast<float>(i) / 16000.0F;
    x[i] = 0.3F * std::sin(6.2831855F * (150.0F + 30.0F * t) * t) * std::sin(3.0F * t) + noise(rng);
  }
  return x;
}

float norm(const std::vector<float>& v) {
  float s = 0.0F;
  for (const float x : v) s += x * x;
  return std::sqrt(s);
}

TEST_F(Embedder, LoadOutcomes) {
  ASSERT_TRUE(embedding_runtime_available());
  struct Case {
    const char* name;
    std::string_view tag;  // empty: loads
  };
  // Three different causes, "unknown_op", "text" and "absent", expect the same tag, so the tag
  // alone doesn't tell a missing file from an unreadable one.
  for (const Case& c : {Case{"bias_1x192", ""}, Case{"flat_192", ""}, Case{"zero_warmup", kModelUnrunnable},
                        Case{"unknown_op", kModelUnreadable}, Case{"text", kModelUnreadable},
                        Case{"absent", kModelUnreadable}, Case{"int_input", kModelInvalid},
                        Case{"short_input", kModelInvalid}}) {
    SCOPED_TRACE(c.name);
    const auto loaded = load_embedding_model(model(c.name));
    if (c.tag.empty()) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error();
    } else {
      // Must stop the test here, because error() may only be read when there is no value.
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error(), c.tag);
    }
  }
}

TEST_F(Embedder, MatchesTheSameLinearNetworkComputedDirectly) {
  const auto W = voices_test::read_f32(dir_ / "W.f32");
  const auto b = voices_test::read_f32(dir_ / "b.f32");
  ASSERT_EQ(W.size(), 80U * 192U);
  const auto with_bias = load_embedding_model(model("bias_1x192"));
  const auto flat = load_embedding_model(model("flat_192"));
  ASSERT_TRUE(with_bias && flat);
  const FeatureTables tables = build_feature_tables();
  // These lengths give 100, 400 and 623 frames, hence one, two and three windows.
  for (const std::size_t n : {16'240U, 64'240U, 100'000U}) {
    SCOPED_TRACE(n);
    const auto x = speech(n, static_cast<unsigned>(n));
    const auto e = (*with_bias)->embed_samples(x);
    ASSERT_TRUE(e.has_value());
    ASSERT_EQ(e->size(), 192U);
    EXPECT_NEAR(norm(*e), 1.0F, 1e-5F);
    // Exact equality: the shape of the model's output must not alter a single bit of the
    // embedding.
    EXPECT_EQ((*flat)->embed_samples(x), e);

    // Expected: per window, mean over frames, W·mean + b, unit length; summed; unit length.
    std::vector<float> expected(192, 0.0F);
    for (const auto& window : feature_windows(*compute_fbank(tables, x))) {
      // Sums in double so that the rounding of this direct computation stays well below the 1e-4
      // tolerance.
      std::vector<double> pooled(80, 0.0);
      for (std::size_t t = 0; t < 200; ++t)
        for (std::size_t k = 0; k < 80; ++k) pooled[k] += static_cast<double>(window[t * 80 + k]) / 200.0;
      std::vector<float> y(192);
      for (std::size_t j = 0; j < 192; ++j) {
        double s = static_cast<double>(b[j]);
        // W is stored by input bin: the weight from bin k to output j lies at k · 192 + j.
        for (std::size_t k = 0; k < 80; ++k) s += pooled[k] * static_cast<double>(W[k * 192 + j]);
        y[j] = static_cast<float>(s);
      }
      const float ny = norm(y);
      // Scaling each window to unit length first gives all windows equal weight, however large
      // their raw outputs are.
      for (std::size_t j = 0; j < 192; ++j) expected[j] += y[j] / ny;
    }
    // The sum needs no division by the window count, since scaling to unit length cancels any
    // common factor.
    const float ne = norm(expected);
    for (std::size_t j = 0; j < 192; ++j) {
      EXPECT_NEAR((*e)[j], expected[j] / ne, 1e-4F) << j;
    }
  }
  // 1 + (16000 − 400) / 160 rounds down to 98, short of the 100 frames an embedding needs.
  EXPECT_FALSE((*with_bias)->embed_samples(speech(16'000, 1)).has_value());  // 98 frames
}

TEST_F(Embedder, SharedSlotKeepsOneInstancePerLivePath) {
  auto first = load_shared_embedding_model(model("bias_1x192"));
  ASSERT_TRUE(first);
  auto again = load_shared_embedding_model(model("bias_1x192"));
  ASSERT_TRUE(again);
  // Compares addresses: the second load must return the same instance, not an equal one.
  EXPECT_EQ(first->get(), again->get());
  // A failed load of another path leaves the entry in place.
  EXPECT_EQ(load_shared_embedding_model(model("text")).error(), kModelUnreadable);
  EXPECT_EQ(load_shared_embedding_model(model("bias_1x192"))->get(), first->get());
  // Once every holder lets go the slot no longer yields it: a new load works from the file.
  const std::weak_ptr<SpeakerEmbedder> weak = *first;
  // Both handles own the embedder, so both must let go. The weak pointer then expires only if the
  // slot itself holds no owning reference.
  first->reset();
  again->reset();
  EXPECT_TRUE(weak.expired());
  auto reloaded = load_shared_embedding_model(model("bias_1x192"));
  ASSERT_TRUE(reloaded);
  EXPECT_TRUE((*reloaded)->embed_samples(speech(20'000, 3)).has_value());
}

TEST_F(Embedder, RunsFromSeveralThreadsAtOnce) {
  const auto loaded = load_shared_embedding_model(model("bias_1x192"));
  ASSERT_TRUE(loaded);
  const std::shared_ptr<SpeakerEmbedder> embedder = *loaded;
  std::vector<std::vector<float>> inputs;
  std::vector<std::optional<Embedding>> alone;
  // The baseline is computed one at a time, and each input has its own seed so that results
  // swapped between threads would differ.
  for (unsigned i = 0; i < 4; ++i) {
    inputs.push_back(speech(40'000, 10 + i));
    alone.push_back(embedder->embed_samples(inputs.back()));
    // Without this, two missing embeddings would compare equal at the end.
    ASSERT_TRUE(alone.back());
  }
  // Sized before the threads start: each writes only its own element and nothing reallocates, so
  // no lock is needed.
  std::vector<std::optional<Embedding>> together(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      // Only the last round's result is kept; the repeats make the runs overlap for longer.
      for (int round = 0; round < 5; ++round) together[i] = embedder->embed_samples(inputs[i]);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(together, alone);
}

}  // namespace
