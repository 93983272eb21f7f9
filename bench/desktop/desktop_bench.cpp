// The desktop side's two timed paths on a real X display:
// - a full-screen screenshot: grab of the whole 1600 px wide screen, scaling, PNG encoding and the
//   thumbnail, as a capture for chat does them;
// - a global shortcut: an XTest key press until the shortcut's handler runs on the service thread.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/x11/x11.hpp"
#include "screenshot/frame.hpp"

namespace {

using namespace olvarn;

// Times grab and encode together. The X connection opened here only reads the default screen's
// size and is closed before the loop, so connecting is not in the measured time.
void ScreenshotGrabScaleEncode(benchmark::State& state) {
  Display* probe = XOpenDisplay(nullptr);
  if (!probe) {
    state.SkipWithError("no X display");
    return;
  }
  const int width = DisplayWidth(probe, DefaultScreen(probe));
  const int height = DisplayHeight(probe, DefaultScreen(probe));
  XCloseDisplay(probe);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto frame = platform::x11::grab_screen({0, 0, width, height});
    if (!frame) {
      state.SkipWithError("grab failed");
      return;
    }
    auto picture = screenshot::encode_within_limits(frame->pixels, frame->width, frame->height);
    if (!picture) {
      state.SkipWithError("encode failed");
      return;
    }
    // Overwritten on each pass, so the png_bytes counter reports the last picture, not a sum or an
    // average.
    bytes = picture->png.size();
    benchmark::DoNotOptimize(picture);
  }
  state.counters["screen_width"] = width;
  state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(ScreenshotGrabScaleEncode)->Unit(benchmark::kMillisecond);

// The share of the screen grab alone.
void ScreenshotGrabOnly(benchmark::State& state) {
  for (auto _ : state) {
    // The rectangle is fixed, so no display is opened here to measure the screen.
    auto frame = platform::x11::grab_screen({0, 0, 1600, 1000});
    if (!frame) {
      state.SkipWithError("no X display");
      return;
    }
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(ScreenshotGrabOnly)->Unit(benchmark::kMillisecond);

void ShortcutPressToHandler(benchmark::State& state) {
  auto keys = platform::x11::GlobalKeys::start();
  Display* display = XOpenDisplay(nullptr);
  if (!keys || !display) {
    state.SkipWithError("no X display");
    return;
  }
  std::mutex mutex;
  std::condition_variable woke;
  bool pressed = false;
  // The handler holds mutex, woke and pressed by reference and runs on another thread, hence the
  // lock around the flag. unregister_all is called after the loop, while these locals still exist.
  if (!(*keys)->register_key("Ctrl+Alt+B", [&](bool down) {
        // Releases are reported too; counting one as a press could end a wait early.
        if (!down) return;
        std::lock_guard lock(mutex);
        pressed = true;
        woke.notify_one();
      })) {
    state.SkipWithError("the shortcut is taken");
    return;
  }
  const auto ctrl = XKeysymToKeycode(display, XK_Control_L);
  const auto alt = XKeysymToKeycode(display, XK_Alt_L);
  const auto b = XKeysymToKeycode(display, XK_b);
  for (auto _ : state) {
    {
      std::lock_guard lock(mutex);
      pressed = false;
    }
    const auto start = std::chrono::steady_clock::now();
    // The modifiers go down first, so that b arrives with Ctrl and Alt already held.
    XTestFakeKeyEvent(display, ctrl, True, CurrentTime);
    XTestFakeKeyEvent(display, alt, True, CurrentTime);
    XTestFakeKeyEvent(display, b, True, CurrentTime);
    // Xlib buffers requests. Without the flush the presses could stay in this process while the
    // thread waits below.
    XFlush(display);
    std::unique_lock lock(mutex);
    // The predicate covers a handler that ran before the wait began, as well as spurious wake-ups.
    if (!woke.wait_for(lock, std::chrono::seconds(2), [&] { return pressed; })) {
      state.SkipWithError("the press never arrived");
      break;
    }
    lock.unlock();
    // Taken before the releases, so their cost stays out of the result.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    XTestFakeKeyEvent(display, b, False, CurrentTime);
    XTestFakeKeyEvent(display, alt, False, CurrentTime);
    XTestFakeKeyEvent(display, ctrl, False, CurrentTime);
    // Waits until the server has processed the releases, so the next pass starts with the keys up.
    XSync(display, False);
  }
  (void)(*keys)->unregister_all();
  XCloseDisplay(display);
}
BENCHMARK(ShortcutPressToHandler)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
