// The folder picker of the desktop: GTK's native file chooser in folder mode, owned by the
// calling window.
//
//   library_state->picker = shell::gtk::make_folder_picker(shell);
//
// Thread safety: the picker may be called from any thread; the dialog is created, shown and
// answered on the main thread, which it never blocks.
#pragma once

#include "shell/folder_picker.hpp"
#include "shell/gtk/shell.hpp"

namespace olvarn::shell::gtk {

// A picker that posts each request to `shell`'s main thread. `shell` must outlive it.
[[nodiscard]] shell::FolderPicker make_folder_picker(Shell& shell);

}  // namespace olvarn::shell::gtk
