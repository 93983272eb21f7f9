/*
 * Hands the path to GIO's blocking trash call and turns its GError into the returned message,
 * copying the text before the error that owns it is freed.
 */
#include "platform/trash.hpp"

#include <gio/gio.h>

namespace olvarn::platform {

tl::expected<void, std::string> move_to_trash(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  const gboolean moved = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (moved) return {};
  std::string message = error != nullptr ? error->message : "The file could not be moved to the trash.";
  if (error != nullptr) g_error_free(error);
  return tl::make_unexpected(std::move(message));
}

}  // namespace olvarn::platform
