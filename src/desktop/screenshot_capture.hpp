// Taking a screenshot of the monitor the overlay is on, for chat: the checks, the grab with the
// overlay (a window of the capture exclusion model) hidden for its moment, once the X server
// reports it off the screen, and put back as it stood; the encoding on the blocking pool, and the
// store of the last eight pictures. A picture is never taken while the overlay may be in it.
//
//   auto shot = co_await capture_screenshot(app, "button");   // Screenshot or ScreenshotError
//
// Thread safety: `capture_screenshot` is a task on any executor; its window requests wait for the
// main thread and its picture work runs on the blocking pool. The other functions take the
// store's lock only for their change.
#pragma once

#include "runtime/asio.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "screenshot/screenshot_state.hpp"
#include "shell/ipc.hpp"

namespace olvarn::desktop {

inline constexpr std::string_view kTarget = "vyr_lib::screenshot";

struct Screenshot {
  std::string id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string thumbnail;
};

struct ScreenshotError {
  std::string_view kind;
  std::string_view sentence;
};

[[nodiscard]] ScreenshotError screenshot_error(std::string_view kind);

boost::asio::awaitable<tl::expected<Screenshot, ScreenshotError>> capture_screenshot(shell::AppHandle& app,
                                                                                     std::string_view trigger);

// {"id","width","height","thumbnail"} in that order.
[[nodiscard]] std::string screenshot_json(const Screenshot& shot);
// {"supported":true,"shortcut":"off"|"registered"|"unavailable"}
[[nodiscard]] std::string screenshot_status_json(screenshot::ScreenshotState& state);
void discard_screenshot(screenshot::ScreenshotState& state, std::string_view id);
// The PNG bytes of each id that is kept, in the order asked.
[[nodiscard]] std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> resolve_screenshots(
    screenshot::ScreenshotState& state, const std::vector<std::string>& ids);

}  // namespace olvarn::desktop
