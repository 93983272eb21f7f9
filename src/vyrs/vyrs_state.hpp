// The managed state of the cards: the detection mode saved in "question-detection.json", the
// card client (5 s to connect, 30 s between reads), and the card loop's stop flag. Created by
// setup with the saved mode, no override for a single session and no card loop running.
//
// Thread safety: the fields below `mutex` sit behind it, held only to read or swap values.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "http/http.hpp"
#include "settings/settings.hpp"

namespace olvarn::vyrs {

struct VyrsState {
  VyrsState(std::filesystem::path settings_file_, settings::DetectionMode mode_, http::Client client_)
      : settings_file(std::move(settings_file_)), client(std::move(client_)), mode(mode_) {}

  const std::filesystem::path settings_file;
  const std::string save_error = "Could not save question detection mode. Please retry.";
  http::Client client;
  std::atomic<bool> stop_requested{false};  // set to stop a running card loop

  std::mutex mutex;
  settings::DetectionMode mode;                             // the saved mode
  std::optional<settings::DetectionMode> session_override;  // for one listening session
  bool loop_running = false;
};

}  // namespace olvarn::vyrs
