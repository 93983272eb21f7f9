// The update flow: the check, the background schedule, the download and the install.
#include "updater/updater.hpp"

#include <atomic>
#include <charconv>
#include <cstddef>
#include <vector>

#include "http/http.hpp"
#include "logging/log.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "shell/ipc.hpp"
#include "updater/feed.hpp"
#include "updater/minisign.hpp"
#include "updater/package.hpp"

namespace olvarn::updater {
namespace {

using namespace std::chrono_literals;
// Runs an update from the feed check to the replaced program, one detached task for each long
// step. A check fills `pending.available`, a download turns that into verified bytes in
// `pending.downloaded`, and an install consumes those bytes. The start functions decide under
// `pending_mutex` and raise the `downloading` or `installing` flag before they spawn a task; the
// task reports its result through `apply_update_event`. A check leaves the record and `pending`
// alone while either flag is set. Checks queue on `check_lock`, so one runs at a time, and the
// time of the last one steers both repeated requests and the background schedule.
constexpr std::string_view kTarget = "vyr_lib::updater";

// Without services this gives an empty set, so callers need no null test: the clock falls back to
// the system clock and each missing callback counts as "no" in `ask`. The reference stays good
// only as long as `state` does, which is why the coroutines below take the state as a shared
// pointer.
const UpdateServices& services_of(const UpdateState& state) {
  static const UpdateServices none;
  return state.services ? *state.services : none;
}

runtime::Clock& clock_of(const UpdateServices& s) { return s.clock ? *s.clock : runtime::system_clock(); }

// A callback that was never set answers false, so a missing `is_overlay` or `listening_busy` never
// blocks an update.
bool ask(const std::function<bool(shell::AppHandle&)>& f, shell::AppHandle& app) { return f && f(app); }

// ----- The check lock: first come, first served, without holding a thread while waiting.

asio::awaitable<void> lock_checks(CheckLock& lock) {
  // Runs once the awaiting coroutine is suspended. The handler can only be moved, while
  // `std::function` in the waiter queue needs something copyable, so it lives behind a shared
  // pointer. `resume` moves the handler out and may therefore be called once only.
  auto initiate = [&lock](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [shared] {
          auto executor = asio::get_associated_executor(*shared);
          // Posting lets the waiter continue on its own executor. A direct call would run the next
          // check inside the previous holder's `unlock_checks`, deep in a destructor.
          asio::post(executor, std::move(*shared));
        };
        std::unique_lock guard(lock.mutex);
        if (!lock.held) {
          lock.held = true;
          guard.unlock();
          resume();
          return;
        }
        // Still under the mutex: if it were released between the test of `held` and this push, the
        // holder could unlock in the gap, find no waiter, and leave this one asleep.
        lock.waiters.emplace_back(std::move(resume));
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(initiate, asio::use_awaitable);
}

// Call only while holding the lock. With waiters queued, `held` stays true and ownership moves to
// the front one, so a newcomer arriving in between joins the back of the queue instead of
// overtaking it.
void unlock_checks(CheckLock& lock) {
  std::function<void()> next;
  {
    std::lock_guard guard(lock.mutex);
    if (lock.waiters.empty()) {
      lock.held = false;
      return;
    }
    next = std::move(lock.waiters.front());
    lock.waiters.pop_front();
  }
  next();  // the lock passes straight to the next waiter
}

// Releases a lock that is already taken; it does not take it. Create it directly after
// `lock_checks` returns, so that each later `co_return` or exception still wakes the next waiter.
struct CheckGuard {
  explicit CheckGuard(CheckLock& l) : lock(l) {}
  CheckLock& lock;
  CheckGuard(const CheckGuard&) = delete;
  CheckGuard& operator=(const CheckGuard&) = delete;
  ~CheckGuard() { unlock_checks(lock); }
};

}  // namespace

// The word goes into the `trigger=` field of the check's log lines. A value outside the enum reads
// as "manual".
std::string_view trigger_word(UpdateCheckTrigger trigger) {
  switch (trigger) {
    case UpdateCheckTrigger::Launch: return "launch";
    case UpdateCheckTrigger::Periodic: return "periodic";
    case UpdateCheckTrigger::Manual: return "manual";
  }
  return "manual";
}

UpdateStatus snapshot_update_status(const UpdateState& state) { return state.snapshot(); }

// Ties the general version to the window's event channel. Several callers hold `pending_mutex`
// across this call, so nothing that `emit_text` runs on the same thread may lock that mutex again.
UpdateStatus apply_update_event(shell::AppHandle& app, UpdateState& state, const UpdateEvent& event) {
  return apply_update_event(state, event,
                            [&app](std::string text) { app.emit_text(kUpdateStatusEvent, std::move(text)); });
}

// ----- The check.

asio::awaitable<UpdateStatus> run_update_check(shell::AppHandle& app, std::shared_ptr<UpdateState> state,
                                               UpdateCheckTrigger trigger) {
  const auto* endpoint = std::get_if<std::string>(&state->endpoint);
  if (!endpoint) co_return state->snapshot();
  // A running download or install owns the record, so the request is answered with the record as
  // it stands. The test is repeated after the wait for the lock, because either can begin
  // meanwhile.
  if (state->downloading.load() || state->installing.load()) co_return state->snapshot();
  const auto& services = services_of(*state);
  auto& clock = clock_of(services);
  // Taken before queueing, so that the test below can tell whether another check finished while
  // this request waited. It uses the steady clock, like `last_finished`, so a change of the wall
  // clock cannot disturb the comparison.
  const auto requested = std::chrono::steady_clock::now();
  co_await lock_checks(state->check_lock);
  CheckGuard guard{state->check_lock};
  {
    std::lock_guard lock(state->last_mutex);
    if (state->last_finished) {
      // Decides whether the last result answers this request too. A request made at second 1 that
      // waits for a check ending at second 3 reuses it, since 3 >= 1. A manual request also
      // accepts a result up to 5 s old: after a check ending at second 100, a click at 104 reuses
      // it and one at 106 asks the feed again. `last_finished` is empty before the first check,
      // which then goes ahead.
      const bool recent = trigger == UpdateCheckTrigger::Manual ? *state->last_finished + 5s >= requested
                                                                : *state->last_finished >= requested;
      if (recent) co_return state->snapshot();
    }
  }
  if (state->downloading.load() || state->installing.load()) co_return state->snapshot();
  apply_update_event(app, *state, events::CheckStarted{});
  const auto started = clock.now();
  const std::string current = state->snapshot().currentVersion;
  // No mutex is held across this wait, only the check lock, so a download or an install may start
  // before the feed answers.
  auto outcome = co_await ask_feed(services.component, *endpoint, current, clock);
  const auto ms = runtime::ms_since(clock, started);
  if (outcome.failure) {
    OLVARN_WARN(kTarget, "update.check trigger={} status={} current={} latest=- ms={}", trigger_word(trigger),
                failure_word(*outcome.failure), current, ms);
  } else if (outcome.release) {
    OLVARN_INFO(kTarget, "update.check trigger={} status=available current={} latest={} ms={}", trigger_word(trigger),
                current, outcome.release->version, ms);
  } else {
    OLVARN_INFO(kTarget, "update.check trigger={} status=up-to-date current={} latest=- ms={}", trigger_word(trigger),
                current, ms);
  }
  {
    std::lock_guard lock(state->pending_mutex);
    // Tested under `pending_mutex`, where the start functions raise the flags, so neither can
    // start between this test and the changes below. If one has started, the answer is dropped:
    // applying it would overwrite the progress on show or swap the release being fetched.
    if (!state->downloading.load() && !state->installing.load()) {
      auto& pending = state->pending;
      // A failed check leaves `pending` as it was, so a release found or fetched earlier can still
      // be downloaded or installed.
      if (outcome.failure) {
        apply_update_event(app, *state, events::CheckFailed{*outcome.failure});
      } else if (!outcome.release) {
        pending.downloaded.reset();
        pending.available.reset();
        apply_update_event(app, *state, events::UpToDate{});
      } else {
        // Fetched bytes are kept when the feed offers the same version again, and
        // `start_update_download` then skips the transfer. With 1.6.0 fetched and 1.7.0 offered
        // they are dropped, so an install cannot pick the older package.
        if (pending.downloaded && pending.downloaded->first->version != outcome.release->version) {
          pending.downloaded.reset();
        }
        auto handle = std::make_shared<const UpdateRelease>(std::move(*outcome.release));
        pending.available = handle;
        apply_update_event(app, *state, events::Available{AvailableUpdate{handle->version, handle->notes, handle->date}});
      }
    }
  }
  {
    // Written before `guard` releases the check lock, so the next waiter sees this finish time and
    // can reuse the result. It is also written when the answer was dropped above, because the feed
    // was asked all the same.
    std::lock_guard lock(state->last_mutex);
    state->last_finished = std::chrono::steady_clock::now();
    // Wall time here, unlike the line above, because the background schedule measures its hours
    // against `wall_clock_ms`.
    state->last_outcome = std::pair{wall_clock_ms(), !outcome.failure.has_value()};
    state->last_retry_after_secs = outcome.retry_after_secs;
  }
  co_return state->snapshot();
}

// ----- The background schedule.

namespace {

constexpr std::chrono::nanoseconds kAfterSuccess = std::chrono::hours(6);
constexpr std::chrono::nanoseconds kAfterFailure = std::chrono::hours(1);

// Wakes at each `wake_interval` and decides anew whether a check is due, so a due check starts at
// the first wake after its time rather than exactly on it. A false result from a sleep ends the
// task.
asio::awaitable<void> run_update_checks(shell::AppHandle& app, std::shared_ptr<UpdateState> state) {
  const auto& services = services_of(*state);
  auto& clock = clock_of(services);
  const auto waited = co_await clock.sleep_for(services.component.first_wait);
  if (!waited) co_return;
  auto trigger = UpdateCheckTrigger::Launch;
  for (;;) {
    bool skip = false;
    {
      std::lock_guard lock(state->last_mutex);
      const auto now = wall_clock_ms();
      // The second test guards the unsigned subtraction below: with the wall clock set back, `now
      // - first` would wrap to a huge number. In that case, and before any outcome exists, the
      // check counts as due.
      if (state->last_outcome && now >= state->last_outcome->first) {
        // A success holds the next check back 6 h, a failure 1 h, or as long as the feed asked, up to 6 h.
        const auto limit = state->last_outcome->second
                               ? kAfterSuccess
                               : runtime::wait_before_retry(kAfterFailure, state->last_retry_after_secs, kAfterSuccess);
        // After a success at 1,000,000 ms the limit is 21,600,000 ms, so wakes before 22,600,000
        // skip. Manual checks write `last_outcome` as well and so push the next background check
        // back.
        skip = now - state->last_outcome->first <
               static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
      }
    }
    // An overlay only postpones a due check: nothing is recorded, and the next wake tries again.
    if (!skip) skip = ask(services.is_overlay, app);
    if (!skip) {
      co_await run_update_check(app, state, trigger);
      // Changed only after a check was called for, so the first one is logged as "launch" even
      // when earlier wakes were skipped.
      trigger = UpdateCheckTrigger::Periodic;
    }
    const auto slept = co_await clock.sleep_for(services.component.wake_interval);
    if (!slept) co_return;
  }
}

}  // namespace

// Does nothing when the state is not registered or updates are off. The task shares ownership of
// the state but holds `app` by reference, so `app` must outlive it.
void start_update_checks(shell::AppHandle& app) {
  auto state = app.states().try_get<UpdateState>();
  if (!state || !state->enabled()) return;
  app.runtime().spawn_detached(run_update_checks(app, state), "update-checks");
}

// ----- The download.

namespace {

// An empty `failure` means success, and only then is `bytes` set. `received` and `total` are
// filled on the way, so a failed transfer can still be logged with how far it came.
struct DownloadResult {
  std::optional<UpdateDownloadFailure> failure;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  PackageBytes bytes;
  std::string detail;
};

// Fetches the package, following redirects by hand, and verifies it before handing out any bytes.
// Expected failures come back in the result; exceptions are left to `run_update_download`. `start`
// is the zero point for the progress timing.
asio::awaitable<DownloadResult> fetch_package(shell::AppHandle& app, std::shared_ptr<UpdateState> state,
                                              ReleaseHandle release, runtime::Clock::time_point start) {
  const auto& config = services_of(*state).component;
  auto& clock = clock_of(services_of(*state));
  DownloadResult result;
  auto client = make_client(config);
  if (!client) {
    result.failure = UpdateDownloadFailure::Failed;
    co_return result;
  }
  http::Request request;
  request.url = release->url;
  request.headers.push_back({"Accept", "application/octet-stream"});
  auto sending = client->send(request);
  auto reply = co_await std::move(sending);
  // `hops` counts the redirects already followed. With a limit of 5, five are followed and a sixth
  // redirect reply fails. A failed send also ends the loop and is sorted into timeout or network
  // error after it.
  for (int hops = 0; reply && is_redirect(reply->status()); ++hops) {
    auto next = redirect_target(request.url, reply->headers());
    if (hops == kMaxRedirects || next.hop != Hop::Next) {
      result.failure = UpdateDownloadFailure::Network;
      result.detail = hops == kMaxRedirects        ? "More than " + std::to_string(kMaxRedirects) + " redirects."
                      : next.hop == Hop::Insecure ? "A redirect left https for " + next.url + "."
                                                  : std::string("A redirect named no usable address.");
      co_return result;
    }
    request.url = std::move(next.url);
    reply = tl::unexpected(http::Error{});  // the redirect's reply ends before the next request
    auto resending = client->send(request);
    reply = co_await std::move(resending);
  }
  if (!reply) {
    result.failure = reply.error().kind == http::ErrorKind::TimedOut ? UpdateDownloadFailure::Timeout
                                                                     : UpdateDownloadFailure::Network;
    result.detail = reply.error().detail;
    co_return result;
  }
  if (reply->status() < 200 || reply->status() > 299) {
    result.failure = UpdateDownloadFailure::Network;
    result.detail = "Download request failed with status: " + std::to_string(reply->status());
    co_return result;
  }
  if (const auto* length = http::find_header(reply->headers(), "Content-Length")) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    // The whole text must be a number that fits: "1200" is taken, while "1200x", an empty text or
    // an overflowing value leaves `total` empty. The download then goes on without a known size.
    if (ec == std::errc() && end == length->data() + length->size()) result.total = n;
  }
  // The buffer grows with the bytes that arrive: the announced length is the server's word only,
  // and reserving it would hold up to kMaxPackageBytes for a reply that may bring a few bytes.
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  std::optional<std::uint64_t> last_progress;
  // Hashing as the bytes arrive keeps the check after the download down to the signatures.
  auto hasher = std::make_shared<PackageHasher>();
  for (;;) {
    auto chunk = co_await reply->next_chunk();
    if (!chunk) {
      result.failure = chunk.error().kind == http::ErrorKind::TimedOut ? UpdateDownloadFailure::Timeout
                                                                       : UpdateDownloadFailure::Network;
      result.detail = chunk.error().detail;
      co_return result;
    }
    // A chunk without a value marks the end of the body.
    if (!*chunk) break;
    const auto n = static_cast<std::uint64_t>((*chunk)->size());
    // Adds without wrapping. With `received` 10 below the maximum and 20 more bytes, a plain sum
    // would come out as 9 and pass the size limit; this stays at the maximum and fails it.
    result.received = result.received > UINT64_MAX - n ? UINT64_MAX : result.received + n;
    // Comes before the insert, so the buffer never grows past `kMaxPackageBytes`. An announced
    // length over the limit fails at the first chunk, without waiting for that many bytes.
    if (result.received > kMaxPackageBytes || (result.total && *result.total > kMaxPackageBytes)) {
      result.failure = UpdateDownloadFailure::TooLarge;
      co_return result;  // dropping the reply ends the transfer
    }
    bytes->insert(bytes->end(), (*chunk)->begin(), (*chunk)->end());
    hasher->update(**chunk);
    const auto now = runtime::ms_since(clock, start);
    const bool reached = result.total && result.received >= *result.total;
    // Reports the first chunk, then at most one per interval, plus the chunk that reaches the
    // announced total. With an interval of 200 ms, chunks at 0, 50 and 210 ms give reports at 0
    // and 210. Without `reached`, a last chunk at 250 ms would go unreported and the display would
    // stop short of the end.
    if (!last_progress || reached ||
        now - *last_progress >= static_cast<std::uint64_t>(config.progress_interval.count())) {
      last_progress = now;
      apply_update_event(app, *state, events::DownloadProgress{result.received, result.total});
    }
  }
  const auto hash = hasher->finish();
  // Captures a copy of the configuration and shares the release and the bytes, so the blocking job
  // has valid data even if the time limit ends this coroutine first.
  auto verify = [config, release, bytes, hash] { return verify_release(config, *release, *bytes, hash); };
  auto verifying = app.runtime().run_blocking(std::move(verify));
  auto verified = co_await std::move(verifying);
  if (!verified) {
    result.failure = UpdateDownloadFailure::BadSignature;
    result.detail = verified.error();
    co_return result;
  }
  // The only place where bytes leave this function, after verification succeeded;
  // `pending.downloaded` relies on that.
  result.bytes = std::move(bytes);
  co_return result;
}

// Expects `downloading` to be set already and clears it on every way out that it handles. Until
// then checks leave `pending` alone and no second download can start, so `release` is still the
// one on offer when the result is stored.
asio::awaitable<void> run_update_download(shell::AppHandle& app, std::shared_ptr<UpdateState> state,
                                          ReleaseHandle release) {
  auto& clock = clock_of(services_of(*state));
  const auto start = clock.now();
  DownloadResult result;
  try {
    auto fetching = runtime::with_timeout(clock, services_of(*state).component.download_limit,
                                          fetch_package(app, state, release, start));
    auto fetched = co_await std::move(fetching);
    // A missing value means the time limit struck. The inner result is lost with it, so the log
    // line shows bytes=0 and total=-.
    if (fetched) result = std::move(*fetched);
    else result.failure = UpdateDownloadFailure::Timeout;
  } catch (const boost::system::system_error& e) {
    // Cancellation is no download failure: the flag is cleared, the record stays as it is and the
    // exception travels on. This handler must stand before the `std::exception` one, which would
    // otherwise catch it as well.
    if (e.code() == asio::error::operation_aborted) {
      std::lock_guard lock(state->pending_mutex);
      state->downloading.store(false);
      throw;
    }
    result.failure = UpdateDownloadFailure::Failed;
    result.detail = e.what();
  } catch (const std::exception& e) {
    result.failure = UpdateDownloadFailure::Failed;
    result.detail = e.what();
  }
  const auto ms = runtime::ms_since(clock, start);
  const std::string total = result.total ? std::to_string(*result.total) : "-";
  if (result.failure) {
    OLVARN_WARN(kTarget, "update.download status={} version={} bytes={} total={} ms={}", failure_word(*result.failure),
                release->version, result.received, total, ms);
    if (!result.detail.empty()) OLVARN_WARN(kTarget, "update.download detail={}", result.detail);
  } else {
    OLVARN_INFO(kTarget, "update.download status=ok version={} bytes={} total={} ms={}", release->version,
                result.received, total, ms);
  }
  std::lock_guard lock(state->pending_mutex);
  // The record changes before the flag clears, so whoever sees the flag clear sees the outcome.
  if (result.failure) {
    apply_update_event(app, *state, events::DownloadFailed{*result.failure});
  } else {
    // Stores the release together with its own bytes, so the install takes version and package
    // from one pair.
    state->pending.downloaded = std::pair{release, result.bytes};
    apply_update_event(app, *state, events::Downloaded{});
  }
  state->downloading.store(false);
}

std::string disabled_sentence(const UpdateStatus& status) {
  return status.message.value_or(std::string(kUpdatesOffSentence));
}

}  // namespace

// Returns the record at once while the transfer runs in its own task. An error text means nothing
// was started; a call during a running download or install is no error and gets the current
// record.
tl::expected<UpdateStatus, std::string> start_update_download(shell::AppHandle& app,
                                                              const std::shared_ptr<UpdateState>& state) {
  const auto snapshot = state->snapshot();
  if (snapshot.state == UpdatePhase::Disabled) return tl::unexpected(disabled_sentence(snapshot));
  if (ask(services_of(*state).is_overlay, app)) return tl::unexpected(std::string(kFinishSessionSentence));
  // Held from the flag test to the spawn, so of two simultaneous calls one starts the task and the
  // other sees the flag and returns.
  std::lock_guard lock(state->pending_mutex);
  if (state->downloading.load() || state->installing.load()) return state->snapshot();
  auto& pending = state->pending;
  if (!pending.available) return tl::unexpected(std::string("There's no update to download. Check for updates first."));
  // The offered version is already here and verified, so the record goes straight to the
  // downloaded event without a transfer.
  if (pending.downloaded && pending.downloaded->first->version == pending.available->version) {
    return apply_update_event(app, *state, events::Downloaded{});
  }
  // Lets go of the older package before the new one is fetched. It also means
  // `start_update_install` finds nothing to install while a download runs.
  pending.downloaded.reset();
  state->downloading.store(true);
  auto record = apply_update_event(app, *state, events::DownloadStarted{});
  app.runtime().spawn_detached(run_update_download(app, state, pending.available), "update-download");
  return record;
}

// ----- The install.

namespace {

// Ends an install attempt before the program was touched. The event comes before the flag is
// cleared, both under the lock, so whoever sees the flag clear sees the refusal too. `pending` is
// not changed, so the fetched package can be installed later without a new download.
void refuse_update_install(shell::AppHandle& app, UpdateState& state, UpdateInstallRefusal reason, std::uint64_t drain_ms,
                           const std::string& from, const std::string& to) {
  OLVARN_INFO(kTarget, "update.install status=refused reason={} from={} to={} drain_ms={}", refusal_word(reason), from,
              to, drain_ms);
  std::lock_guard lock(state.pending_mutex);
  apply_update_event(app, state, events::InstallRefused{reason});
  state.installing.store(false);
}

void restart_for_update(shell::AppHandle& app, const UpdateServices& services) {
  if (services.end_session) (void)services.end_session(app);  // the drain has waited already
  OLVARN_INFO(kTarget, "update.install status=restarting");
}

// Expects `installing` to be set by `start_update_install`. It refuses during an overlay, lets
// running work finish, asks again, and only then replaces the program file on a blocking thread.
asio::awaitable<void> run_update_install(shell::AppHandle& app, std::shared_ptr<UpdateState> state,
                                         ReleaseHandle release, PackageBytes bytes) {
  const auto& services = services_of(*state);
  auto& clock = clock_of(services);
  const std::string from = state->snapshot().currentVersion;
  const std::string to = release->version;
  if (ask(services.is_overlay, app)) {
    refuse_update_install(app, *state, UpdateInstallRefusal::Session, 0, from, to);
    co_return;
  }
  const auto drain_start = clock.now();
  // Waits only when there is something to finish. Without an `end_session` callback the wait is
  // skipped, and busy work leads to the "saving" refusal below.
  if ((ask(services.listening_busy, app) || ask(services.meetings_pending, app)) && services.end_session) {
    auto draining = services.end_session(app);
    co_await std::move(draining);
  }
  const auto drain_ms = runtime::ms_since(clock, drain_start);
  // Asked again because the drain may have taken a while and the earlier answers may no longer
  // hold.
  if (ask(services.is_overlay, app)) {
    refuse_update_install(app, *state, UpdateInstallRefusal::Session, drain_ms, from, to);
    co_return;
  }
  if (ask(services.listening_busy, app) || ask(services.meetings_pending, app)) {
    refuse_update_install(app, *state, UpdateInstallRefusal::Saving, drain_ms, from, to);
    co_return;
  }
  OLVARN_INFO(kTarget, "update.install status=starting from={} to={} drain_ms={}", from, to, drain_ms);
  // The job owns copies of what it needs: when it outlasts its limit it finishes on its own.
  const auto program = services.component.program;
  auto replace = [program, bytes] { return install_program(program, *bytes); };
  auto job = app.runtime().run_blocking(std::move(replace));
  std::optional<InstallFailure> failure;
  bool hung = false;
  try {
    auto installing = runtime::with_timeout(clock, services.component.install_limit, std::move(job));
    auto done = co_await std::move(installing);
    // Two layers: no value at all means the time limit passed, while a value holding an error
    // means the installer itself reported a failure.
    if (!done) hung = true;
    else if (!*done) failure = done->error();
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    failure = InstallFailure{InstallFailureKind::Io, e.what()};
  }
  // On success `installing` stays set and no event is sent: the restart follows, and clearing the
  // flag would let an overlay or another update begin just before it.
  if (!hung && !failure) {
    restart_for_update(app, services);
    if (services.restart) services.restart(app);
    co_return;
  }
  OLVARN_ERROR(kTarget, "update.install status=failed reason={} from={} to={}",
               hung ? std::string_view("hung") : install_failure_word(failure->kind), from, to);
  if (failure) OLVARN_ERROR(kTarget, "update.install detail={}", failure->detail);
  app.present_window("main");
  std::lock_guard lock(state->pending_mutex);
  apply_update_event(app, *state,
                     events::InstallFailed{hung, failure && failure->kind == InstallFailureKind::Format});
  state->installing.store(false);
}

}  // namespace

// Checks and claims the install under `pending_mutex`, then leaves the work to a task. A second
// call while one runs gets the current record, not an error.
tl::expected<UpdateStatus, std::string> start_update_install(shell::AppHandle& app,
                                                             const std::shared_ptr<UpdateState>& state) {
  const auto snapshot = state->snapshot();
  if (snapshot.state == UpdatePhase::Disabled) return tl::unexpected(disabled_sentence(snapshot));
  std::lock_guard lock(state->pending_mutex);
  if (state->installing.load()) return state->snapshot();
  auto& pending = state->pending;
  if (!pending.downloaded) return tl::unexpected(std::string("Download the update first."));
  // Set before asking about the overlay, because the window refuses overlay mode while this is
  // set. An overlay opened earlier is seen by the question below, and a later one meets the flag;
  // asking first would leave a gap between the two.
  state->installing.store(true);
  if (ask(services_of(*state).is_overlay, app)) {
    state->installing.store(false);
    OLVARN_INFO(kTarget, "update.install status=refused reason=session from={} to={} drain_ms=0", snapshot.currentVersion,
                pending.downloaded->first->version);
    return tl::unexpected(std::string(kFinishSessionSentence));
  }
  // The record can have moved on while the package stayed, for example when a later check failed.
  // Stepping back to the downloaded phase first lets the install start from there.
  if (state->snapshot().state != UpdatePhase::Downloaded) apply_update_event(app, *state, events::Downloaded{});
  auto record = apply_update_event(app, *state, events::InstallStarted{});
  // If the transition did not lead to the installing phase, the flag is taken back; left set, it
  // would block checks, downloads and later installs.
  if (record.state != UpdatePhase::Installing) {
    state->installing.store(false);
    return tl::unexpected(std::string("Download the update first."));
  }
  // The task gets its own shares of the release and the bytes, so it does not depend on what
  // `pending` holds later.
  app.runtime().spawn_detached(
      run_update_install(app, state, pending.downloaded->first, pending.downloaded->second), "update-install");
  return record;
}

}  // namespace olvarn::updater
