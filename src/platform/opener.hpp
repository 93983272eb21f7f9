// Opens addresses and files with the desktop's default handlers (browser, mail program, file manager).
//
// Goes through GIO's application registry with the address as one argument: never a shell string.
//
// Thread safety: any thread; the launch itself returns once the handler has been started.
#pragma once

#include <tl/expected.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace olvarn::platform {

// Opens a URL with the handler registered for its scheme. Fails with the system's message.
[[nodiscard]] tl::expected<void, std::string> open_url(std::string_view url);
// Opens a file or folder with its default handler. Fails with the system's message.
[[nodiscard]] tl::expected<void, std::string> open_path(const std::filesystem::path& path);

}  // namespace olvarn::platform
