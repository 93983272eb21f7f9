// The echo processor on the WebRTC audio-processing module (AEC3).
#include "audio/echo.hpp"

#include <modules/audio_processing/include/audio_processing.h>
#include <rtc_base/logging.h>

#include <algorithm>
#include <cassert>
#include <mutex>

namespace olvarn::audio {

namespace {

constexpr int kRate = 16'000;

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
    module_ = webrtc::AudioProcessingBuilder().SetConfig(config).Create();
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
