/*
 * Runs the card loop of one listening session. Small feeder coroutines move the stop flag,
 * commands, transcript events and request events into one inbox, and a single loop takes them out
 * one at a time. Each item becomes an input to the orchestrator, and the effects it returns are
 * carried out at once: requests started or aborted, cards and statuses emitted, replies sent. With
 * the inbox empty, the loop sleeps until a feeder signals or the orchestrator's next deadline
 * comes. When the session ends, the remaining commands are answered and the final cards handed to
 * the shared state under its lock.
 */
#include "vyrs/vyr_task.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <unordered_map>

#include "runtime/child_tasks.hpp"
#include "server_stream/server_client.hpp"
#include "logging/log.hpp"
#include "metrics/recorder.hpp"
#include "runtime/timeout.hpp"
#include "shell/ipc.hpp"
#include "vyrs/commands.hpp"
#include "vyrs/lifecycle.hpp"
#include "vyrs/meeting_mirror.hpp"

namespace olvarn::vyrs {

namespace {

constexpr const char* kTarget = "vyr_lib::vyrs";
// The least time between two deadline ticks. Without it, a deadline that is still past after its
// tick would keep the loop spinning without ever suspending.
constexpr std::uint64_t kMinTickGapMs = 5;
// How many recent turns are read back from the store after the bus subscriber has lost events.
constexpr std::size_t kResyncTurns = 40;

using Clock = runtime::Clock;
using BusItem = tl::expected<transcript::SessionEvent, runtime::RecvError>;

std::uint64_t epoch_ms_now() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A system clock set before 1970 gives a negative count, which would turn into a huge number
  // when cast.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t add_ms(std::uint64_t a, std::uint64_t b) {
  // Saturates instead of wrapping; comparing with max - a keeps the test itself from overflowing.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// What the feeders took from the sources, waiting on the task's strand to be handled in order.
struct Inbox {
  bool stop = false;
  std::deque<VyrCommand> commands;
  std::deque<BusItem> bus;
  std::deque<std::pair<std::uint64_t, std::optional<VyrTransportEvent>>> request;  // none: channel closed
  runtime::Wakeup signal;
};

asio::awaitable<void> feed_stop(runtime::WatchReader<bool> stop, std::shared_ptr<Inbox> inbox) {
  for (;;) {
    auto value = co_await stop.changed();
    // A watch that ends without a value counts as a stop as well; a value of false only goes on
    // waiting.
    if (!value || *value) {
      inbox->stop = true;
      inbox->signal.poke();
      co_return;
    }
  }
}

asio::awaitable<void> feed_commands(VyrCommandQueue commands, std::shared_ptr<Inbox> inbox) {
  for (;;) {
    auto command = co_await commands.pop();
    if (!command) co_return;  // closed and empty: no longer a source
    inbox->commands.push_back(std::move(*command));
    inbox->signal.poke();
  }
}

asio::awaitable<void> feed_bus(transcript::SessionReceiver bus, std::shared_ptr<Inbox> inbox) {
  for (;;) {
    auto event = co_await bus.recv();
    // Worked out before the event is moved away. A lag error is passed on like an event and the
    // feeder goes on; only a closed bus ends it.
    const bool closed = !event && std::holds_alternative<runtime::Closed>(event.error());
    inbox->bus.push_back(std::move(event));
    inbox->signal.poke();
    if (closed) co_return;
  }
}

asio::awaitable<void> feed_request(std::uint64_t request_id, VyrEventReceiver events, std::shared_ptr<Inbox> inbox) {
  for (;;) {
    auto event = co_await events.next();
    // The end of the channel is queued too, as an empty event, so that the loop learns of a
    // request that stopped without a terminal event.
    const bool last = !event || is_terminal(*event);
    // The id travels with each event because events of a replaced request can still be waiting
    // when the next one has begun.
    inbox->request.emplace_back(request_id, std::move(event));
    inbox->signal.poke();
    if (last) co_return;
  }
}

struct CurrentRequest {
  std::uint64_t id = 0;
  VyrRequestHandle handle;
};

// The task's own state besides the orchestrator.
class CardTask {
 public:
  CardTask(VyrTaskStart start, asio::any_io_executor executor)
      : start_(std::move(start)),
        children_(std::move(executor)),
        inbox_(std::make_shared<Inbox>()),
        orchestrator_(start_.config, epoch_ms_now(), start_.generation, start_.mode),
        started_at_(start_.clock->now()) {}

  asio::awaitable<void> run() {
    // The reader is taken before any feeder starts, so it is in place for their first signal.
    auto woken = inbox_->signal.reader();
    children_.spawn(feed_stop(start_.stop, inbox_));
    // The queue is copied here, not moved, because stop_sequence still pops from it and closes it.
    children_.spawn(feed_commands(start_.commands, inbox_));
    children_.spawn(feed_bus(std::move(start_.bus), inbox_));
    // A first tick at time 0 lets the orchestrator act before any event. It leaves last_tick_ms_
    // unset, so the first deadline is not held back by the minimum gap.
    step(TickInput{}, 0);
    for (;;) {
      // The order of these checks is the priority: stop, commands, transcript, request events,
      // then deadlines. Every handled item goes back to the top, so a waiting command is served
      // before the next transcript event.
      if (inbox_->stop) break;
      if (!inbox_->commands.empty()) {
        VyrCommand command = std::move(inbox_->commands.front());
        inbox_->commands.pop_front();
        serve(std::move(command), now_ms());
        continue;
      }
      if (!inbox_->bus.empty()) {
        BusItem item = std::move(inbox_->bus.front());
        inbox_->bus.pop_front();
        // Leaving the loop here drops the transcript and request events still in the inbox;
        // waiting commands are served by stop_sequence.
        if (!handle_bus(std::move(item))) break;
        continue;
      }
      if (!inbox_->request.empty()) {
        auto [id, event] = std::move(inbox_->request.front());
        inbox_->request.pop_front();
        handle_request_event(id, std::move(event));
        continue;
      }
      // Asked again on every pass, because any step may have moved or removed the deadline.
      const std::optional<std::uint64_t> wake = next_wakeup();
      const std::uint64_t now = now_ms();
      if (wake && now >= *wake) {
        // Noted before the step so that next_wakeup can keep the gap to this tick.
        last_tick_ms_ = now;
        step(TickInput{}, now);
        continue;
      }
      if (wake) {
        // Deadlines count from started_at_, as now_ms() does: with a wake-up at 1500 and 1200 ms
        // elapsed, the wait is 300 ms.
        const auto due = started_at_ + std::chrono::milliseconds(*wake);
        // Quietly: the wake-up loses this race whenever the deadline comes first.
        (void)co_await runtime::with_timeout(*start_.clock, due - start_.clock->now(), woken.changed_quietly());
      } else {
        (void)co_await woken.changed();
      }
    }
    stop_sequence();
  }

 private:
  std::uint64_t now_ms() const {
    const auto elapsed = start_.clock->now() - started_at_;
    if (elapsed.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  }

  std::optional<std::uint64_t> next_wakeup() const {
    auto due = next_vyr_deadline(orchestrator_);
    // Example: after a tick at 1000, a deadline of 990 is moved to 1005, while one of 1200 stays
    // as it is.
    if (due && last_tick_ms_) due = std::max(*due, add_ms(*last_tick_ms_, kMinTickGapMs));
    return due;
  }

  // The one way into the orchestrator: the effects of an input are carried out before the next
  // input is handled.
  void step(VyrInput input, std::uint64_t now) { apply(handle_vyr_input(orchestrator_, std::move(input), now)); }

  // Dropping the handle alone would let the request run on, so it is aborted first. Events its
  // feeder still queues carry the old id and are ignored by handle_request_event.
  void release_request() {
    if (!current_) return;
    current_->handle.abort();
    current_.reset();
  }

  void apply(std::vector<VyrEffect> effects) {
    for (auto& effect : effects) {
      std::visit(
          [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, StartRequest>) {
              auto started = start_vyr_request(start_.transport, std::move(e.request));
              // Has to come before current_ is set below; afterwards it would abort the new
              // request instead of the one being replaced.
              release_request();
              children_.spawn(feed_request(e.request_id, std::move(started.events), inbox_));
              current_.emplace(CurrentRequest{e.request_id, std::move(started.handle)});
            } else if constexpr (std::is_same_v<E, AbortRequest>) {
              // The id check keeps a late abort for an earlier request from stopping the one now
              // running.
              if (current_ && current_->id == e.request_id) release_request();
            } else if constexpr (std::is_same_v<E, EmitVyr>) {
              start_.sink.emit_vyr(e.vyr);
            } else if constexpr (std::is_same_v<E, EmitStatus>) {
              start_.sink.emit_vyr_status(e.status);
            } else if constexpr (std::is_same_v<E, LogRecord>) {
              if (start_.metrics) log_vyr_lifecycle(run_modes_, *start_.metrics, std::move(e.record));
            } else {
              static_assert(std::is_same_v<E, Reply>);
              const auto waiting = pending_replies_.find(e.reply_id);
              // An id that is unknown or already answered is passed over. The sender is erased
              // after use, so each waiting caller gets one answer at most.
              if (waiting == pending_replies_.end()) return;
              waiting->second.send(std::move(e.result));
              pending_replies_.erase(waiting);
            }
          },
          effect);
    }
  }

  void serve(VyrCommand command, std::uint64_t now) {
    std::visit(
        [&](auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, RequestAnswerCommand>) {
            const std::uint64_t reply_id = ++next_reply_id_;
            // The sender is stored before the step, because the step may already return the Reply
            // effect that looks it up.
            pending_replies_.emplace(reply_id, std::move(c.reply));
            step(ManualInput{std::move(c.retry_of), reply_id}, now);
          } else if constexpr (std::is_same_v<C, DismissVyrCommand>) {
            step(DismissInput{std::move(c.vyr_id)}, now);
          } else if constexpr (std::is_same_v<C, SetDetectionModeCommand>) {
            step(SetModeInput{c.mode}, now);
            // Answered after the step, so the status sent back shows the new mode.
            c.reply.send(vyr_status(orchestrator_, now_ms()));
          } else if constexpr (std::is_same_v<C, ListVyrsCommand>) {
            c.reply.send(ListedVyrs{vyr_status(orchestrator_, now), list_cards(orchestrator_, now)});
          } else if constexpr (std::is_same_v<C, RefreshUsageLimitsCommand>) {
            step(RefreshLimitsInput{}, now);
          } else {
            static_assert(std::is_same_v<C, TranscriptClearedCommand>);
            // A cleared transcript is handed on as a replacement by an empty list of turns.
            step(TranscriptReplacedInput{{}}, now);
          }
        },
        command);
  }

  // False when the bus ended the session.
  bool handle_bus(BusItem item) {
    if (!item) {
      // Falling behind is not the end of the session: the turns are read again and the loop goes
      // on.
      if (const auto* lag = std::get_if<runtime::Lagged>(&item.error())) {
        resync(lag->missed);
        return true;
      }
      return false;  // closed
    }
    auto& event = *item;
    if (std::holds_alternative<transcript::End>(event)) return false;
    // Other kinds of bus events are taken off the queue and ignored without ending the session.
    if (std::holds_alternative<transcript::TurnClosed>(event) || std::holds_alternative<transcript::TurnUpdated>(event) ||
        std::holds_alternative<transcript::EchoSuppressed>(event))
      step(BusInput{std::move(event)}, now_ms());
    return true;
  }

  // Lost events cannot be replayed one by one, so the orchestrator gets the latest turns from the
  // store as a whole. With no store, or when it cannot be read, the list is empty. The reader is
  // let go before the step runs.
  void resync(std::uint64_t missed) {
    OLVARN_WARN(kTarget, "Vyrs: the transcript subscriber fell behind by {} events", missed);
    if (start_.metrics) start_.metrics->record_metric("bus.lagged", {{"subscriber", "vyrs"}, {"skipped", missed}});
    std::vector<transcript::TranscriptTurn> turns;
    if (start_.store) {
      if (auto reader = start_.store->read()) turns = (*reader)->recent_turns(kResyncTurns);
    }
    step(TranscriptReplacedInput{std::move(turns)}, now_ms());
  }

  void handle_request_event(std::uint64_t id, std::optional<VyrTransportEvent> event) {
    if (!current_ || current_->id != id) return;  // a request that was replaced or aborted
    // Released before the step below, so that a request started by that step does not meet the
    // finished one.
    if (!event || is_terminal(*event)) release_request();
    // The orchestrator may have given this request up already; its event then changes nothing and
    // its tokens are not counted.
    if (!orchestrator_.in_flight || orchestrator_.in_flight->request_id != id) return;
    // A channel that closed without a terminal event is reported as a transport failure, so the
    // orchestrator is not left waiting for an end.
    if (!event) event = VyrFailure{VyrFailureKind::Transport, std::nullopt, 0};
    // Points into event, so the counts must be taken before the event is moved into
    // request_update. Only done and skipped events carry usage.
    const RequestUsage* usage = nullptr;
    if (const auto* done = std::get_if<DoneData>(&*event)) usage = &done->usage;
    if (const auto* skipped = std::get_if<SkippedData>(&*event)) usage = &skipped->usage;
    if (usage && start_.metrics) {
      const RequestUsage counts = *usage;
      start_.metrics->with_stats([&](metrics::RecorderStats& s) {
        s.vyr_detect_input_tokens += counts.detect_input_tokens;
        s.vyr_detect_output_tokens += counts.detect_output_tokens;
        s.vyr_answer_input_tokens += counts.answer_input_tokens;
        s.vyr_answer_output_tokens += counts.answer_output_tokens;
      });
    }
    auto update = request_update(std::move(*event));
    // An accepted reply head gives no update, so no step is made for it.
    if (update) step(TransportInput{id, std::move(*update)}, now_ms());
  }

  void stop_sequence() {
    const std::uint64_t now = now_ms();
    // The orchestrator is told to stop before the leftover commands are served, so they are
    // handled in its stopped state.
    step(StopInput{}, now);
    // The inbox goes first because its commands left the queue earlier; the queue is drained after
    // it, which keeps arrival order.
    while (!inbox_->commands.empty()) {
      VyrCommand command = std::move(inbox_->commands.front());
      inbox_->commands.pop_front();
      serve(std::move(command), now);
    }
    while (auto command = start_.commands.try_pop()) serve(std::move(*command), now);
    release_request();
    // The list is made before the lock is taken and then moved into the hand-over below.
    std::vector<Vyr> final_cards = list_cards(orchestrator_, now);
    std::vector<Vyr> dismissed;
    {
      VyrsShared& shared = *start_.shared;
      std::lock_guard lock(shared.mutex);
      std::unique_ptr<RunningVyrLoop> ended = finish_vyr_loop_locked(shared, start_.generation, std::move(final_cards));
      const bool handed_over = ended != nullptr;
      // A command can still be queued between the drain above and this close. The loop below
      // answers those, and it runs under the lock together with the hand-over.
      start_.commands.close();
      while (auto queued = start_.commands.try_pop()) {
        std::visit(
            [&](auto& c) {
              using C = std::decay_t<decltype(c)>;
              if constexpr (std::is_same_v<C, RequestAnswerCommand>) {
                // No request can start any more, so the caller gets an error instead of a reply
                // that would never come.
                c.reply.send(tl::unexpected(std::string(kNoSystemAudio)));
              } else if constexpr (std::is_same_v<C, SetDetectionModeCommand>) {
                // This step and its effects run with shared.mutex held, so nothing they call may
                // lock that mutex again.
                step(SetModeInput{c.mode}, now);
                c.reply.send(vyr_status(orchestrator_, now));
              } else if constexpr (std::is_same_v<C, ListVyrsCommand>) {
                // The cards come from the shared list, which includes dismissals made earlier in
                // this same loop.
                c.reply.send(ListedVyrs{fallback_vyr_status(orchestrator_.detection_mode), shared.cards});
              } else if constexpr (std::is_same_v<C, DismissVyrCommand>) {
                // Without a hand-over from this loop the shared cards are left untouched.
                if (!handed_over) return;
                std::uint64_t highest = 0;
                for (const auto& card : shared.cards) highest = std::max(highest, card.revision);
                for (auto& card : shared.cards) {
                  if (card.vyr_id != c.vyr_id) continue;
                  if (card.status == VyrCardStatus::Dismissed) break;
                  card.status = VyrCardStatus::Dismissed;
                  // One above the highest revision of all cards: with revisions 4, 7 and 5, the
                  // dismissed card gets 8 and so counts as the newest change. A card already
                  // dismissed keeps its revision and is not emitted again.
                  card.revision = highest + 1;
                  card.emitted_at_ms = epoch_ms_now();
                  start_.sink.emit_vyr(card);
                  break;
                }
              }
            },
            *queued);
      }
    }
    OLVARN_DEBUG(kTarget, "Vyrs: session stopped");
    // Feeders may still be waiting on their sources and would otherwise not end with the session.
    children_.cancel_all();
  }

  // Must stay the first member: the constructor moves its argument in here, and later members are
  // initialised from it.
  VyrTaskStart start_;
  runtime::ChildTasks children_;
  std::shared_ptr<Inbox> inbox_;
  VyrOrchestrator orchestrator_;
  const Clock::time_point started_at_;
  RunModes run_modes_;
  // Callers waiting for the outcome of a manual request, by the reply id given in serve.
  std::unordered_map<std::uint64_t, runtime::OneShotSender<AnswerResult>> pending_replies_;
  std::optional<CurrentRequest> current_;
  std::uint64_t next_reply_id_ = 0;
  std::optional<std::uint64_t> last_tick_ms_;
};

// The server session of a request: the saved token and the device id, read per request.
SignInSource sign_in_source(shell::AppHandle& app) {
  auto session = app.states().try_get<server_stream::ServerSession>();
  // Captures only the session, not app, since it is called later, when a request's job starts. The
  // sign-in is looked up on each call, so a change between two requests is picked up.
  return [session]() -> tl::expected<server_stream::ServerAuth, std::string> {
    if (!session) return tl::unexpected(std::string(server_stream::kSignInRequired));
    return server_stream::require_server_session(*session, /*want_device=*/true);
  };
}

}  // namespace

void VyrSink::emit_vyr(const Vyr& card) const {
  // The window and the meeting record are independent targets, and either may be absent.
  if (app) vyrs::emit_vyr(*app, card);
  if (meetings) record_vyr_in_meeting(*meetings, slot, card);
}

void VyrSink::emit_vyr_status(const VyrStatus& status) const {
  if (app) announce_vyr_status(*app, status);
}

std::optional<std::uint64_t> whole_ms(std::optional<double> ms) {
  if (!ms || !std::isfinite(*ms) || *ms < 0) return std::nullopt;
  const double rounded = std::round(*ms);
  // The limit is 2^64, the first double too large for the type; casting it or anything above would
  // be undefined. Smaller values round to the nearest whole, so 12.5 becomes 13.
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

std::optional<RequestUpdate> request_update(VyrTransportEvent event) {
  return std::visit(
      [](auto&& e) -> std::optional<RequestUpdate> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, AcceptedEvent>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<E, Knowledge>) {
          return RequestKnowledge{std::move(e)};
        } else if constexpr (std::is_same_v<E, CitationsEvent>) {
          return RequestCitations{std::move(e.citations)};
        } else if constexpr (std::is_same_v<E, DetectedData>) {
          return RequestDetected{std::move(e.question), std::move(e.kind), std::move(e.turn_ids), e.detection,
                                 whole_ms(e.detect_ms)};
        } else if constexpr (std::is_same_v<E, DeltaData>) {
          return RequestDelta{std::move(e.text)};
        } else if constexpr (std::is_same_v<E, SkippedData>) {
          return RequestSkipped{e.reason};
        } else if constexpr (std::is_same_v<E, DoneData>) {
          return RequestDone{e.usage, RequestTiming{whole_ms(e.timing.detect_ms), whole_ms(e.timing.first_delta_ms),
                                                    whole_ms(e.timing.total_ms)}};
        } else {
          // The assertion makes the build fail when a new event type is added without a branch
          // here.
          static_assert(std::is_same_v<E, VyrFailure>);
          return RequestFailed{request_failure(e), std::string(word(e.kind)), std::string(user_text(e.kind))};
        }
      },
      std::move(event));
}

// Keeps the order of the ring and leaves out cards that are not visible.
std::vector<Vyr> list_cards(const VyrOrchestrator& state, std::uint64_t now_ms) {
  std::vector<Vyr> out;
  for (const auto& card : state.card_ring)
    if (card.visible) out.push_back(vyr_record(card, state.epoch_ms, state.emission_counter, now_ms));
  return out;
}

asio::awaitable<void> vyr_task(VyrTaskStart start) {
  auto executor = co_await asio::this_coro::executor;
  // The task object lives in this coroutine's frame, and its feeders get the same executor, which
  // the unlocked inbox depends on.
  CardTask task(std::move(start), executor);
  co_await task.run();
}

void start_vyr_loop(shell::AppHandle& app, transcript::SessionBus& bus,
                    std::shared_ptr<transcript::TranscriptStore> store,
                    std::shared_ptr<metrics::MetricsRecorder> recorder) {
  // Without the registered state no loop is installed or started.
  auto state = app.states().try_get<VyrsState>();
  if (!state) return;
  auto loop = install_vyr_loop(*state->shared, recorder);
  // The cards go to the meeting of the overlay session this listening session starts in.
  VyrSink sink{&app, current_meeting_handle(app), nullptr};
  if (sink.meetings) {
    // The slot is copied once under the lock, so a later change of the current meeting does not
    // redirect this session's cards.
    std::lock_guard lock(sink.meetings->mutex);
    sink.slot = sink.meetings->slot;
  }
  // Positional initialisation, so the order must follow the fields. The bus subscription is made
  // here, before the task is spawned, and not when the task first runs.
  VyrTaskStart start{
      VyrTransport{state->session_agent, state->vyr_http_client, sign_in_source(app), VyrTransportConfig{},
                   &app.runtime()},
      sink,
      std::move(recorder),
      std::move(store),
      bus.subscribe(),
      VyrConfig{},
      std::move(loop.commands),
      std::move(loop.stop),
      state->shared,
      loop.generation,
      effective_detection_mode(*state),
  };
  // Nobody waits for the task; it ends through the stop signal, the end event or the closing of
  // the bus.
  app.runtime().spawn_detached(vyr_task(std::move(start)), "vyr-task");
}

}  // namespace olvarn::vyrs
