// The managed state of the focus shortcut's behaviour, saved in "focus-behavior.json".
//
// Thread safety: `behavior` sits behind `mutex`, held only to read or swap it.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include "settings/settings.hpp"

namespace olvarn::window {

struct FocusBehaviorState {
  FocusBehaviorState(std::filesystem::path file_, settings::FocusBehavior behavior_)
      : file(std::move(file_)), behavior(behavior_) {}

  const std::filesystem::path file;
  const std::string save_error = "Could not save the focus shortcut behavior. Please retry.";
  std::mutex mutex;
  settings::FocusBehavior behavior;  // behind mutex
};

}  // namespace olvarn::window
