// The managed state of the notes and scripts library: its root, the path of
// "library-folders.json" (none when the settings folder could not be located at start-up), and
// the chosen folders.
//
// Thread safety: `choices` sits behind `mutex`, held only to read or swap it.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

#include "shell/folder_picker.hpp"
#include "settings/settings.hpp"

namespace olvarn::library {

struct LibraryState {
  LibraryState(std::filesystem::path root_, std::optional<std::filesystem::path> folders_file_,
               settings::FolderChoices choices_)
      : root(std::move(root_)), folders_file(std::move(folders_file_)), choices(std::move(choices_)) {}

  const std::filesystem::path root;
  const std::optional<std::filesystem::path> folders_file;
  std::mutex mutex;
  settings::FolderChoices choices;  // behind mutex
  // The platform's folder picker; set at start-up before any command runs, never changed after.
  shell::FolderPicker picker;
};

}  // namespace olvarn::library
