/*
 * Asks the sound server which processes have playback streams and whether each stream is audible,
 * within one deadline. It runs a private main loop on the calling thread: connect, wait for the
 * context, request sinks and streams together, then pump the loop until both listings end. The
 * callbacks only record into a shared Query, which is turned into sessions after the connection is
 * torn down. A failure or a stream listing that does not finish gives an empty result.
 */
#include "listening/sources/pulse_sessions.hpp"

#include <pulse/pulseaudio.h>

#include "platform/pulse/pulse_connection.hpp"

#include <optional>
#include <set>
#include <string_view>

namespace olvarn::listening::sources {

namespace {

struct Stream {
  std::uint32_t pid = 0;
  // Stays comparable with the suspended set: a stream with no valid sink matches no suspended
  // index.
  std::uint32_t sink = PA_INVALID_INDEX;
  bool corked = false;
};

// Everything the callbacks fill in; they all run on the calling thread inside `dispatch`.
struct Query {
  bool context_done = false;  // ready, failed or terminated
  bool sinks_done = false;
  bool streams_done = false;
  bool failed = false;
  std::set<std::uint32_t> suspended_sinks;
  std::vector<Stream> streams;
};

void on_state(pa_context* context, void* user) {
  auto* q = static_cast<Query*>(user);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
      q->context_done = true;
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      // Failure also counts as done, so the wait for the connection ends at once and the caller
      // then tests `failed`.
      q->context_done = true;
      q->failed = true;
      break;
    default:
      break;
  }
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* user) {
  auto* q = static_cast<Query*>(user);
  // A nonzero eol is the final call, positive at the end and negative on an error. Both finish the
  // wait; after an error, sinks not reported count as not suspended.
  if (eol != 0) {
    q->sinks_done = true;
    return;
  }
  if (info != nullptr && info->state == PA_SINK_SUSPENDED) q->suspended_sinks.insert(info->index);
}

void on_sink_input(pa_context*, const pa_sink_input_info* info, int eol, void* user) {
  auto* q = static_cast<Query*>(user);
  if (eol != 0) {
    // A failed listing (eol < 0) leaves what came so far; usually nothing.
    q->streams_done = true;
    return;
  }
  // A stream without a client belongs to no application, for instance one made by a server module.
  if (info == nullptr || info->client == PA_INVALID_INDEX) return;
  const auto pid = platform::pulse::client_process_id(info->proplist);
  if (!pid) return;
  q->streams.push_back(Stream{*pid, info->sink, info->corked != 0});
}

// Runs the loop until `done` or the deadline; false when time ran out or the loop broke.
template <class Done>
bool run_until(pa_mainloop* loop, std::chrono::steady_clock::time_point deadline, Done done) {
  while (!done()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Prepare, poll and dispatch must run in this order. The timeout is in microseconds and capped
    // at 100 ms, so with 2 s left an idle loop wakes about every 100 ms to check `done` and the
    // deadline, and the value fits an int.
    if (pa_mainloop_prepare(loop, static_cast<int>(std::min<std::int64_t>(left.count(), 100'000))) < 0 ||
        pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<AudioSession> list_audio_sessions(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pa_mainloop* loop = pa_mainloop_new();
  if (loop == nullptr) return {};
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Olvarn");
  pa_context* context = pa_context_new_with_proplist(pa_mainloop_get_api(loop), "Olvarn", props);
  pa_proplist_free(props);
  if (context == nullptr) {
    pa_mainloop_free(loop);
    return {};
  }

  Query q;
  // Set before connecting, so that no state change can be missed.
  pa_context_set_state_callback(context, &on_state, &q);
  pa_operation* sinks = nullptr;
  pa_operation* inputs = nullptr;
  // Never start a server: an application that plays has one already.
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
      run_until(loop, deadline, [&] { return q.context_done; }) && !q.failed) {
    sinks = pa_context_get_sink_info_list(context, &on_sink, &q);
    // Both requests are under way before the loop runs again, so their replies share the remaining
    // time.
    inputs = pa_context_get_sink_input_info_list(context, &on_sink_input, &q);
    // No callback will come for a request that could not be made; without this the wait would last
    // until the deadline.
    if (sinks == nullptr) q.sinks_done = true;
    if (inputs != nullptr) {
      (void)run_until(loop, deadline, [&] { return q.failed || (q.sinks_done && q.streams_done); });
    }
  }

  // Cancelling first guarantees no callback runs after `q` is gone.
  for (pa_operation* op : {sinks, inputs}) {
    if (op == nullptr) continue;
    pa_operation_cancel(op);
    pa_operation_unref(op);
  }
  // Disconnecting changes the state to terminated, which would otherwise call on_state once more.
  pa_context_set_state_callback(context, nullptr, nullptr);
  pa_context_disconnect(context);
  pa_context_unref(context);
  // Freed last, because the context works through this loop's API.
  pa_mainloop_free(loop);

  std::vector<AudioSession> sessions;
  // A partial listing is discarded. If just the sink listing was late, the streams are kept and
  // judged by the suspended sinks known so far.
  if (!q.streams_done) return sessions;
  sessions.reserve(q.streams.size());
  for (const auto& s : q.streams) {
    // One session per stream, so a process with two streams appears twice. An uncorked stream on a
    // suspended sink counts as not playing.
    sessions.push_back({s.pid, !s.corked && q.suspended_sinks.count(s.sink) == 0});
  }
  return sessions;
}

}  // namespace olvarn::listening::sources
