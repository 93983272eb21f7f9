// The echo processor on the WebRTC audio-processing module (AEC3).
#include "audio/echo.hpp"

#include <api/audio/echo_canceller3_config.h>
#include <api/audio/echo_canceller3_factory.h>
#include <modules/audio_processing/include/audio_processing.h>
#include <rtc_base/logging.h>
#include <system_wrappers/include/cpu_features_wrapper.h>

#include <cpuid.h>

#include <algorithm>
#include <cassert>
#include <memory>
#include <mutex>

// The module chooses its vector kernels by asking these two functions about the processor. The
// distribution's build of the library compiles its own answer without the AVX2 check, so it
// never says yes to AVX2 and AEC3 runs its SSE2 kernels although the AVX2 ones are in the
// library. This answer, linked in place of the library's own, adds the check: AVX2 and FMA (the
// AVX2 kernels are compiled with both) on a processor and a kernel that save the AVX registers.
namespace webrtc {

int GetCPUInfo(CPUFeature feature) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return 0;
  switch (feature) {
    case kSSE2:
      return (d & bit_SSE2) != 0 ? 1 : 0;
    case kSSE3:
      return (c & bit_SSE3) != 0 ? 1 : 0;
    case kAVX2: {
      const bool avx = (c & bit_AVX) != 0 && (c & bit_OSXSAVE) != 0 && (c & bit_FMA) != 0;
      if (!avx) return 0;
      unsigned xcr_low = 0, xcr_high = 0;
      __asm__("xgetbv" : "=a"(xcr_low), "=d"(xcr_high) : "c"(0));
      if ((xcr_low & 0x6U) != 0x6U) return 0;  // the kernel saves the SSE and AVX state
      unsigned a7 = 0, b7 = 0, c7 = 0, d7 = 0;
      if (__get_cpuid_count(7, 0, &a7, &b7, &c7, &d7) == 0) return 0;
      return (b7 & bit_AVX2) != 0 ? 1 : 0;
    }
  }
  return 0;
}

int GetCPUInfoNoASM(CPUFeature) { return 0; }

}  // namespace webrtc

namespace olvarn::audio {

namespace {

constexpr int kRate = 16'000;

// AEC3's own configuration. What differs from its defaults, and why:
webrtc::EchoCanceller3Config echo_canceller_config() {
  webrtc::EchoCanceller3Config config;
  // Both streams reach the module already aligned by their capture instants, so its delay
  // estimator only has to find what is left: the room's own path and what the devices add
  // beyond their timestamps. Two matched filters (about 220 ms of lag, against about 500 ms for
  // the default five) cover that, and the estimator was more than half the module's time.
  config.delay.num_filters = 2;
  // The user's own speech during double talk. The suppressor enters its near-end state after
  // 4 blocks (16 ms) of the user dominating instead of 12, so the start of a word is not taken
  // off; in that state its gain may rise up to 16-fold from one block to the next instead of
  // 2-fold, so the voice comes back within a block or two of the echo it was suppressing
  // instead of fading in over a syllable; and there the upper bands count as masked by the
  // voice sooner (masking thresholds 0.3 and 0.6 instead of 0.1 and 0.3), where consonants carry
  // the words. Echo alone goes through the normal tuning, which stays as it is.
  config.suppressor.dominant_nearend_detection.trigger_threshold = 4;
  config.suppressor.nearend_tuning.max_inc_factor = 16.0F;
  config.suppressor.nearend_tuning.mask_hf.enr_transparent = 0.3F;
  config.suppressor.nearend_tuning.mask_hf.enr_suppress = 0.6F;
  const bool within_ranges = webrtc::EchoCanceller3Config::Validate(&config);
  assert(within_ranges && "the values above lie inside the module's accepted ranges");
  (void)within_ranges;
  return config;
}

class Aec3EchoProcessor final : public EchoProcessor {
 public:
  Aec3EchoProcessor() {
    webrtc::AudioProcessing::Config config;
    config.high_pass_filter.enabled = true;
    config.high_pass_filter.apply_in_full_band = true;
    config.echo_canceller.enabled = true;
    config.echo_canceller.mobile_mode = false;
    config.noise_suppression.enabled = false;
    config.gain_controller1.enabled = false;
    config.gain_controller2.enabled = false;
    config.pre_amplifier.enabled = false;
    config.capture_level_adjustment.enabled = false;
    module_ = webrtc::AudioProcessingBuilder()
                  .SetConfig(config)
                  .SetEchoControlFactory(std::make_unique<webrtc::EchoCanceller3Factory>(echo_canceller_config()))
                  .Create();
    assert(module_ && "the module is only refused memory");
  }

  void process_render_frame(const EchoSamples& frame) override {
    render_ = frame;
    module_->ProcessReverseStream(render_.data(), stream_, stream_, render_.data());
  }

  void process_capture_frame(EchoSamples& frame) override {
    capture_ = frame;
    // Frames are aligned by capture instants before they get here, so no further delay applies.
    module_->set_stream_delay_ms(0);
    if (module_->ProcessStream(capture_.data(), stream_, stream_, capture_.data()) == webrtc::AudioProcessing::kNoError) {
      frame = capture_;
    }
  }

  EchoStats echo_stats() override {
    const webrtc::AudioProcessingStats stats = module_->GetStatistics();
    EchoStats out;
    if (stats.echo_return_loss_enhancement) out.erle_db = *stats.echo_return_loss_enhancement;
    if (stats.delay_ms) out.delay_ms = *stats.delay_ms;
    return out;
  }

 private:
  rtc::scoped_refptr<webrtc::AudioProcessing> module_;
  webrtc::StreamConfig stream_{kRate, 1};
  EchoSamples render_{};
  EchoSamples capture_{};
};

}  // namespace

std::unique_ptr<EchoProcessor> create_echo_processor() {
  // The module writes its own diagnostics to standard error; the program has a log of its own.
  static std::once_flag quiet;
  std::call_once(quiet, [] { rtc::LogMessage::LogToDebug(rtc::LS_NONE); });
  return std::make_unique<Aec3EchoProcessor>();
}

}  // namespace olvarn::audio
