// The seam between the library and the desktop's folder picker: the library asks through it, the
// GTK shell answers with its native chooser.
//
//   state->picker = shell::gtk::make_folder_picker(shell);           // at start-up
//   state->picker = [](FolderPickRequest r, FolderPicked done) {      // in tests: no dialog
//     done(std::filesystem::path("/tmp/x"));
//     return true;
//   };
//
// Thread safety: a picker may be called from any thread; it shows the dialog from the main
// thread without blocking it and calls `done` at most once, from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace olvarn::shell {

struct FolderPickRequest {
  std::string title;                           // "Choose a folder for your notes"
  std::string owner_window;                    // label of the calling window ("main")
  std::optional<std::filesystem::path> start;  // the folder to start in, when there is one
};

// The picked folder, or none when the user cancelled. Dropping it uncalled means the picker failed.
using FolderPicked = std::function<void(std::optional<std::filesystem::path>)>;

// Hands the request to the main thread; false when that cannot be done.
using FolderPicker = std::function<bool(FolderPickRequest, FolderPicked)>;

}  // namespace olvarn::shell
