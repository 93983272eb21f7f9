/*
 * Makes sure the target's folder exists, then hands the replacement to the platform's atomic
 * write, stopping at the first error.
 */
#include "settings/atomic_write.hpp"

#include "platform/atomic_file.hpp"

namespace olvarn::settings {

namespace fs = std::filesystem;

tl::expected<void, std::error_code> write_settings_file(const fs::path& target, std::string_view content) {
  // A bare file name has an empty parent and needs no folder. One that already exists is not an
  // error.
  if (const fs::path folder = target.parent_path(); !folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return tl::make_unexpected(ec);
  }
  return platform::write_file_atomically(target, content, {.follow_links = true});
}

}  // namespace olvarn::settings
