/*
 * Builds a picker that posts each request to the shell's main thread, shows a native dialog there
 * and returns to the loop without waiting. The caller's callback travels in a heap-allocated
 * `Pending` tied to the dialog's "response" signal; `on_response` takes it back, turns the answer
 * into a path or nothing, and calls it.
 */
#include "shell/gtk/folder_picker.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <utility>

namespace olvarn::shell::gtk {

namespace {

struct Pending {
  shell::FolderPicked done;
  GtkFileChooserNative* dialog = nullptr;
};

// The toplevel GTK window that carries this window's title, or null.
GtkWindow* toplevel_titled(const std::string& title) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it != nullptr && found == nullptr; it = it->next) {
    auto* window = GTK_WINDOW(it->data);
    const char* t = gtk_window_get_title(window);
    if (t != nullptr && title == t) found = window;
  }
  g_list_free(all);
  return found;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes back the `Pending` allocated when the dialog was shown, so it is freed on every way out
  // of here.
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  std::optional<std::filesystem::path> picked;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      picked = std::filesystem::path(name);
      g_free(name);
    } else {
      picked = std::filesystem::path();  // a location that is not on this computer
    }
  }
  // The callback is moved out first and called last, when the dialog's reference has already been
  // released.
  auto done = std::move(pending->done);
  g_object_unref(pending->dialog);
  done(std::move(picked));
}

}  // namespace

shell::FolderPicker make_folder_picker(Shell& shell) {
  return [&shell](shell::FolderPickRequest request, shell::FolderPicked done) {
    shell.post([&shell, request = std::move(request), done = std::move(done)]() mutable {
      GtkWindow* owner = nullptr;
      // An unknown label or an unmatched title leaves the owner null, and the dialog opens without
      // a parent.
      if (Window* window = shell.window(request.owner_window)) owner = toplevel_titled(window->title());
      GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
          request.title.c_str(), owner, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
      if (dialog == nullptr) return;  // `done` is dropped uncalled: the picker failed
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
      gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
      if (request.start) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), request.start->c_str());
      auto* pending = new Pending{std::move(done), dialog};
      g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
    return true;
  };
}

}  // namespace olvarn::shell::gtk
