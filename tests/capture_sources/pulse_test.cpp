// The sound server's streams on a private PulseAudio daemon: a playing application is listed as
// playing, a suspended device or a paused stream is not playing, and a server that is missing or
// never answers gives no streams.
#include "listening/sources/capture_sources.hpp"
#include "listening/sources/pulse_sessions.hpp"

#include "audio/pulse_daemon.hpp"
#include "detached_process.hpp"
#include "entry_lookup.hpp"
#include "platform/pulse/pulse_connection.hpp"

#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace olvarn::listening::sources {
namespace {

using namespace std::chrono_literals;
using audio::testing::PulseDaemon;
using olvarn::listening::testing::DetachedProcess;
using platform::pulse::PulseConnection;

// Waits, bounded, until the server has a stream for each of `pids`, woken by its change events.
bool wait_for_streams(PulseConnection& conn, const std::vector<std::uint32_t>& pids) {
  // One deadline covers the whole loop, so a run of unrelated changes cannot extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    // A failed query counts as "not there yet" and is tried again after the next change.
    if (const auto inputs = conn.sink_inputs()) {
      const bool all = std::all_of(pids.begin(), pids.end(), [&](std::uint32_t pid) {
        return std::any_of(inputs->begin(), inputs->end(), [&](const auto& i) { return i.process_id == pid; });
      });
      if (all) return true;
    }
    auto& signal = conn.signal();
    std::unique_lock lock(signal.mutex);
    // A change that arrives between the query and this wait has already set the flag, so the wait
    // returns at once instead of missing it.
    if (!signal.changed.wait_until(lock, deadline, [&] { return signal.sink_inputs_changed; })) return false;
    // Cleared under the mutex and before the next query, so a change during that query sets it
    // again.
    signal.sink_inputs_changed = false;
  }
}

// The id expected for a process, made from its executable's file name. It is empty when the path
// cannot be read or the name gives no valid id.
std::string exe_id(pid_t pid) {
  const auto path = process_image_path(static_cast<std::uint32_t>(pid));
  if (!path) return {};
  return normalize_app_id(std::filesystem::path(*path).filename().string()).value_or("");
}

TEST(CaptureSourcesPulse, APlayingApplicationIsListedAsPlayingUntilItsDeviceIsSuspended) {
  PulseDaemon pulse;
  ASSERT_TRUE(pulse.ready()) << pulse.failure();
  ASSERT_TRUE(pulse.load_module({"module-null-sink", "sink_name=speakers"}).has_value()) << pulse.log();

  // Our own paused stream: reported as not playing, and never listed (it is this program).
  auto conn = PulseConnection::start("test-pulse");
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->ensure_connected().has_value());
  // Without this subscription wait_for_streams would have no events to wake it.
  ASSERT_TRUE(conn->watch_changes());
  pa_stream* own = nullptr;
  {
    // libpulse objects may only be touched with the loop locked. The block ends the lock before
    // the waiting below, which needs the loop to run.
    PulseConnection::Lock lock(conn->loop());
    const pa_sample_spec spec{PA_SAMPLE_S16LE, 8000, 1};
    own = pa_stream_new(conn->context(), "paused", &spec, nullptr);
    ASSERT_NE(own, nullptr);
    // Corked means the stream exists on the server but is paused. This call only begins
    // connecting; wait_for_streams confirms that the stream has arrived.
    ASSERT_EQ(pa_stream_connect_playback(own, "speakers", nullptr, PA_STREAM_START_CORKED, nullptr, nullptr), 0);
  }

  // exec replaces the shell, so the pid we hold is pacat's own. The input is endless silence: a
  // stream counts as playing by its state, not by its sound.
  auto player = DetachedProcess::start(
      {"sh", "-c", "exec pacat --playback --device=speakers --raw --format=s16le --rate=8000 --channels=1 </dev/zero"});
  ASSERT_TRUE(player.running());
  const auto self = static_cast<std::uint32_t>(getpid());
  const auto player_pid = static_cast<std::uint32_t>(player.pid());
  // Both streams must be on the server before listing, or the checks below would race with their
  // start.
  ASSERT_TRUE(wait_for_streams(*conn, {self, player_pid})) << pulse.log();

  const auto sessions = list_audio_sessions(2000ms);
  EXPECT_NE(std::find(sessions.begin(), sessions.end(), AudioSession{self, false}), sessions.end());
  EXPECT_NE(std::find(sessions.begin(), sessions.end(), AudioSession{player_pid, true}), sessions.end());

  const std::string id = exe_id(player.pid());
  ASSERT_EQ(id, "pacat");
  auto list = enumerate_capture_sources();
  const auto* entry = find_id(list, id);
  ASSERT_NE(entry, nullptr) << capture_sources_json(list);
  EXPECT_TRUE(entry->playing);
  EXPECT_EQ(entry->name, "Pacat");
  EXPECT_EQ(list.front().id, id);  // playing sources come first
  EXPECT_EQ(find_id(list, exe_id(getpid())), nullptr);

  // Suspends the device and leaves the stream alone: the application stays in the list and only
  // its playing flag changes.
  ASSERT_TRUE(pulse.pactl({"suspend-sink", "speakers", "1"}).has_value());
  list = enumerate_capture_sources();
  entry = find_id(list, id);
  ASSERT_NE(entry, nullptr) << capture_sources_json(list);
  EXPECT_FALSE(entry->playing);

  {
    PulseConnection::Lock lock(conn->loop());
    pa_stream_disconnect(own);
    pa_stream_unref(own);
  }
}

TEST(CaptureSourcesPulse, NoServerOrASilentServerGivesNoStreams) {
  const char* old = std::getenv("PULSE_SERVER");
  // Copied into a string because setenv below may invalidate the pointer from getenv.
  const std::optional<std::string> saved = old != nullptr ? std::optional<std::string>(old) : std::nullopt;

  std::string templ = (std::filesystem::temp_directory_path() / "olvarn-silent-XXXXXX").string();
  // mkdtemp replaces the X characters inside templ, so the paths below can only be built after it.
  ASSERT_NE(mkdtemp(templ.data()), nullptr);
  const std::string socket_path = templ + "/native";

  // The folder is new and empty, so nothing can be listening at this path.
  setenv("PULSE_SERVER", ("unix:" + templ + "/missing").c_str(), 1);
  EXPECT_TRUE(list_audio_sessions(2000ms).empty());

  // A server that accepts the connection and then never says a word.
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zeroed and one byte is held back, so the path stays terminated.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  // Nothing calls accept: the kernel completes the connection from the backlog, so the client
  // connects and then waits for a reply until its 300 ms run out.
  ASSERT_EQ(listen(listener, 4), 0);
  setenv("PULSE_SERVER", ("unix:" + socket_path).c_str(), 1);
  EXPECT_TRUE(list_audio_sessions(300ms).empty());

  close(listener);
  std::error_code ec;
  std::filesystem::remove_all(templ, ec);
  // Later tests in this process must find the variable as it was, including not set at all.
  if (saved) {
    setenv("PULSE_SERVER", saved->c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
}

}  // namespace
}  // namespace olvarn::listening::sources
