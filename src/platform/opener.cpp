/*
 * Turns a URL or a path into the C string that GIO takes as a URI, launches the default handler
 * and copies any GIO error into a string.
 */
#include "platform/opener.hpp"

#include <gio/gio.h>

namespace olvarn::platform {
namespace {

tl::expected<void, std::string> launch(const char* uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri, nullptr, &error)) return {};
  std::string message = error ? error->message : "no handler";
  if (error) g_error_free(error);
  return tl::make_unexpected(message);
}

}  // namespace

tl::expected<void, std::string> open_url(std::string_view url) {
  // A string_view need not end in a NUL, which the C call needs, hence the copy.
  const std::string text(url);
  return launch(text.c_str());
}

tl::expected<void, std::string> open_path(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  auto result = launch(uri);
  g_free(uri);
  g_object_unref(file);
  return result;
}

}  // namespace olvarn::platform
