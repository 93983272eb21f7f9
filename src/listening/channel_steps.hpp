// Carrying out planned channel steps inside a running session: switch messages to the channel
// supervisors, capture starts and stops on the blocking pool, hand-over of a started capture's
// queues, pause and resume records, and the handling of captures that do not start.
//
//   auto failure = co_await run_channel_steps(state, rt, generation, steps);   // listening lock held
//   if (failure) reply_error(*failure);
//
// Every access to the session re-checks, under the session lock, that the session of
// `generation` is still there: a stop or a newer session turns the remaining steps into nothing,
// and captures that finish starting afterwards are stopped again instead of attached.
//
// Thread safety: the caller holds the listening lock for the whole call; the session lock is held
// only for the short apply, attach and failure sections, never across a wait.
#pragma once

#include "runtime/asio.hpp"

#include "listening/listening_state.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace olvarn::listening {

// Runs the steps and the follow-ups of failed starts; returns the first failure that undid a
// channel switch, if any.
boost::asio::awaitable<std::optional<std::string>> run_channel_steps(std::shared_ptr<ListeningState> state,
                                                                     runtime::Runtime& rt, std::uint64_t generation,
                                                                     std::vector<ChannelStep> steps);

// Sets the activity clock to now.
void touch_activity(RunningSession& session);

}  // namespace olvarn::listening
