/*
 * Turns libpulse's asynchronous calls into blocking ones for capture threads. A request starts its
 * operation under the main-loop lock, releases the lock and waits on signal_ until a callback on
 * the loop thread finishes its Completion or the context breaks. The loop lock guards context_ and
 * signal_.mutex guards the flags and known defaults; where both are held, the loop lock is taken
 * first. ensure_connected() has to succeed before the queries can, since without a context they
 * return PA_ERR_BADSTATE. Subscription events raise change flags that the take_ methods read and
 * clear. Code on the loop thread must not call the blocking methods, because it would wait for
 * itself.
 */
#include "platform/pulse/pulse_connection.hpp"

#include <charconv>
#include <cstring>
#include <string_view>
#include <utility>

namespace olvarn::platform::pulse {

namespace {

// libpulse passes null for a missing string, and building a std::string from null is undefined.
// The copy also lets the result outlive the callback that owned the text.
std::string text_or_empty(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

}  // namespace

ServerDefaults describe(const pa_server_info& info) {
  return {text_or_empty(info.default_sink_name), text_or_empty(info.default_source_name)};
}

SourceDesc describe(const pa_source_info& i) {
  SourceDesc d;
  d.name = text_or_empty(i.name);
  d.index = i.index;
  // PA_INVALID_INDEX here means the source is not a monitor.
  d.monitor_of_sink = i.monitor_of_sink;
  d.owner_module = i.owner_module;
  d.driver = text_or_empty(i.driver);
  d.spec = i.sample_spec;
  d.map = i.channel_map;
  return d;
}

SinkDesc describe(const pa_sink_info& i) {
  SinkDesc d;
  d.name = text_or_empty(i.name);
  d.index = i.index;
  d.monitor_source = text_or_empty(i.monitor_source_name);
  d.owner_module = i.owner_module;
  d.spec = i.sample_spec;
  d.map = i.channel_map;
  return d;
}

// A first observation is not a move: with nothing known the answer is false, with "a" known and
// "a" now it is false, and with "a" known and "b" now it is true.
bool default_moved(const std::optional<std::string>& known, std::string_view now) {
  return known.has_value() && *known != now;
}

// The driver text is checked first because it needs no lookup. A source without an owner module,
// or whose module name can't be fetched, counts as an ordinary source.
bool is_echo_canceller(const SourceDesc& source, const ModuleNameLookup& module_name) {
  if (source.driver.find("echo-cancel") != std::string::npos) return true;
  if (source.owner_module == PA_INVALID_INDEX) return false;
  const auto name = module_name(source.owner_module);
  return name && *name == "module-echo-cancel";
}

namespace {

// A query that answers with one item of a list (libpulse's info-by-name/index callbacks).
template <class Desc>
struct ItemQuery : PulseConnection::Completion {
  // Stays empty until the first item arrives, which is how an empty answer is told from a found
  // one.
  std::optional<Desc> item;
};

// libpulse calls this with eol 0 for an item, then once more with a positive eol at the end, or
// with a negative one on failure. Only the closing call finishes the query, so the waiter never
// sees a half-filled result. The item is copied because info is valid only during the call.
template <class Info, class Desc>
void on_item(pa_context* c, const Info* info, int eol, void* u) {
  auto* q = static_cast<ItemQuery<Desc>*>(u);
  if (eol < 0) {
    q->finish(pa_context_errno(c));
  } else if (eol > 0) {
    // An empty list becomes an error, so success guarantees that item holds a value.
    q->finish(q->item ? 0 : PA_ERR_NOENTITY);
  } else if (info != nullptr && !q->item) {
    q->item = describe(*info);
  }
}

}  // namespace

// The whole text must be a decimal number that fits 32 bits and is not zero. "1234" gives 1234;
// "12a" fails because parsing stops before the end, "4294967296" because it overflows, and "0" is
// refused.
std::optional<std::uint32_t> client_process_id(const pa_proplist* props) {
  const char* text = props != nullptr ? pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
  if (text == nullptr) return std::nullopt;
  const std::string_view digits(text);
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid == 0) return std::nullopt;
  return pid;
}

// Runs on the loop thread with the loop lock held. The result is written under the mutex so a
// waiter can't miss it between testing its condition and going to sleep. The Completion stays
// alive through the notify because await() needs the loop lock before it can return.
void PulseConnection::Completion::finish(int err) {
  {
    std::lock_guard lock(conn->signal_.mutex);
    done = true;
    error = err;
  }
  conn->signal_.changed.notify_all();
}

// Starts the loop thread without a context; connecting is left to ensure_connected(). Returns null
// on failure after freeing the loop, which otherwise belongs to the new connection.
std::shared_ptr<PulseConnection> PulseConnection::start(const std::string& loop_name) {
  pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
  if (loop == nullptr) return nullptr;
  pa_threaded_mainloop_set_name(loop, loop_name.c_str());
  if (pa_threaded_mainloop_start(loop) < 0) {
    pa_threaded_mainloop_free(loop);
    return nullptr;
  }
  return std::shared_ptr<PulseConnection>(new PulseConnection(loop));
}

PulseConnection::PulseConnection(pa_threaded_mainloop* loop) : loop_(loop) {}

PulseConnection::~PulseConnection() {
  {
    // The lock must be released before the stop below, which joins the loop thread: joining while
    // holding the lock that thread needs would deadlock.
    Lock lock(loop_);
    drop_context();
  }
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

// The caller must hold the loop lock. The callbacks are removed first so that disconnecting
// doesn't call back into this object. Calling it without a context does nothing.
void PulseConnection::drop_context() {
  if (context_ == nullptr) return;
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  // Disconnecting cancels every operation still pending, so no callback runs after this.
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
  std::lock_guard lock(signal_.mutex);
  signal_.context_ready = false;
  signal_.context_broken = true;
}

void PulseConnection::notify() { signal_.changed.notify_all(); }

bool PulseConnection::connected() {
  Lock lock(loop_);
  return context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

// Returns at once when the context is ready; otherwise builds a new one, waits for it and renews
// the subscription and the known defaults. The loop lock is not held during the wait, because the
// loop thread needs it to deliver the state change.
tl::expected<void, int> PulseConnection::ensure_connected() {
  {
    Lock lock(loop_);
    if (context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY) return {};
    // A context that failed or was terminated can't be connected again, so it is replaced.
    drop_context();
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Olvarn");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, "olvarn");
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Olvarn", props);
    pa_proplist_free(props);
    if (context_ == nullptr) return tl::unexpected(PA_ERR_INTERNAL);
    {
      // Cleared before connecting: drop_context() leaves context_broken set, and the wait below
      // would end immediately on that old value.
      std::lock_guard sl(signal_.mutex);
      signal_.context_ready = false;
      signal_.context_broken = false;
    }
    pa_context_set_state_callback(context_, &PulseConnection::on_context_state, this);
    pa_context_set_subscribe_callback(context_, &PulseConnection::on_event, this);
    // Never spawn a server of our own: the desktop's server is the one the user hears.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      // Read before drop_context(), which releases the context that holds the error.
      const int error = pa_context_errno(context_);
      drop_context();
      return tl::unexpected(error != 0 ? error : PA_ERR_CONNECTIONREFUSED);
    }
  }
  {
    std::unique_lock sl(signal_.mutex);
    signal_.changed.wait_for(sl, kOperationLimit, [&] { return signal_.context_ready || signal_.context_broken; });
  }
  {
    Lock lock(loop_);
    // The wait may have ended by timeout, so the context's own state decides, not the flags.
    const pa_context_state_t state = pa_context_get_state(context_);
    if (state != PA_CONTEXT_READY) {
      // A context still connecting when the limit passes gives kTimedOut; one that failed gives
      // its own error. A zero error is replaced below so that a failure never carries the code for
      // success.
      int error = state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED ? pa_context_errno(context_) : kTimedOut;
      if (error == 0) error = PA_ERR_CONNECTIONREFUSED;
      drop_context();
      return tl::unexpected(error);
    }
  }
  // A subscription belongs to one context, so a new context needs its own; a failure here doesn't
  // fail the connection. Subscribing before reading the defaults means that a change after the
  // reading still produces an event.
  if (watch_wanted_) (void)subscribe();
  (void)server_defaults();  // what later changes are compared with
  return {};
}

// The wish is remembered across reconnects. Without a connection the result is true although
// nothing is subscribed yet.
bool PulseConnection::watch_changes() {
  watch_wanted_ = true;
  if (!connected()) return true;  // subscribed when the connection comes up
  return subscribe();
}

bool PulseConnection::subscribe() {
  // Lives on this stack while libpulse holds a pointer to it; await() returns only once the
  // callback has run or the operation is cancelled.
  Completion done{this};
  pa_operation* op = nullptr;
  {
    Lock lock(loop_);
    if (context_ == nullptr) return false;
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK |
                                                          PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK_INPUT);
    op = pa_context_subscribe(
        context_, mask,
        [](pa_context* c, int ok, void* u) { static_cast<Completion*>(u)->finish(ok != 0 ? 0 : pa_context_errno(c)); },
        &done);
    if (op == nullptr) return false;
  }
  return await(op, done).has_value();
}

// Takes over the caller's reference to op and releases it. The caller must not hold the loop lock,
// or the callback being waited for could not run.
tl::expected<void, int> PulseConnection::await(pa_operation* op, Completion& completion) {
  bool broken = false;
  {
    std::unique_lock sl(signal_.mutex);
    signal_.changed.wait_for(sl, kOperationLimit, [&] { return completion.done || signal_.context_broken; });
  }
  bool done = false;
  int error = 0;
  {
    // Callbacks run under this lock, so none can be halfway through when done is read. An answer
    // that arrived just after the timeout still counts.
    Lock lock(loop_);
    {
      std::lock_guard sl(signal_.mutex);
      done = completion.done;
      error = completion.error;
      broken = signal_.context_broken;
    }
    // Without the cancel, a late callback would write into a Completion that its owner has already
    // destroyed.
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
  }
  // A finished operation wins over a broken context. Unfinished, it reports
  // PA_ERR_CONNECTIONTERMINATED if the context broke and kTimedOut if the server just didn't
  // answer.
  if (!done) return tl::unexpected(broken ? PA_ERR_CONNECTIONTERMINATED : kTimedOut);
  if (error != 0) return tl::unexpected(error);
  return {};
}

// Reading and clearing happen in one step, so a change is reported once, and several changes
// between two calls merge into one.
bool PulseConnection::take_render_changed() {
  std::lock_guard lock(signal_.mutex);
  return std::exchange(signal_.render_changed, false);
}

bool PulseConnection::take_capture_changed() {
  std::lock_guard lock(signal_.mutex);
  return std::exchange(signal_.capture_changed, false);
}

bool PulseConnection::take_sink_inputs_changed() {
  std::lock_guard lock(signal_.mutex);
  return std::exchange(signal_.sink_inputs_changed, false);
}

// With "a" known, an event reporting "b" sets the flag and stores "b", so a second event with "b"
// raises nothing. With raise_flags false the names are only stored as the new point of comparison.
void PulseConnection::observe_defaults(const pa_server_info* info, bool raise_flags) {
  ServerDefaults now = describe(*info);
  bool raised = false;
  {
    std::lock_guard lock(signal_.mutex);
    if (raise_flags && default_moved(signal_.known_sink, now.sink)) raised = signal_.render_changed = true;
    if (raise_flags && default_moved(signal_.known_source, now.source)) raised = signal_.capture_changed = true;
    signal_.known_sink = std::move(now.sink);
    signal_.known_source = std::move(now.source);
  }
  if (raised) notify();
}

// Intermediate states such as connecting leave both flags false, so ensure_connected() goes on
// waiting. A failure also ends a pending await().
void PulseConnection::on_context_state(pa_context* c, void* self) {
  auto* conn = static_cast<PulseConnection*>(self);
  const pa_context_state_t state = pa_context_get_state(c);
  {
    std::lock_guard lock(conn->signal_.mutex);
    conn->signal_.context_ready = state == PA_CONTEXT_READY;
    conn->signal_.context_broken = state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
  }
  conn->notify();
}

// Runs on the loop thread, so it can't wait for an answer; the server query it starts reports to
// on_event_defaults() later.
void PulseConnection::on_event(pa_context* c, pa_subscription_event_type_t t, std::uint32_t, void* self) {
  auto* conn = static_cast<PulseConnection*>(self);
  const auto facility = static_cast<unsigned>(t) & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
    {
      std::lock_guard lock(conn->signal_.mutex);
      // Set for any sink-input event, be it a new, changed or removed stream, so the flag only
      // says that the list is worth reading again.
      conn->signal_.sink_inputs_changed = true;
    }
    conn->notify();
    return;
  }
  // A server, sink or source event may have moved a default device: look again.
  if (pa_operation* op = pa_context_get_server_info(c, &PulseConnection::on_event_defaults, self)) {
    // Gives up only this reference; the operation goes on and its callback still runs.
    pa_operation_unref(op);
  }
}

void PulseConnection::on_event_defaults(pa_context*, const pa_server_info* info, void* self) {
  // Null means the query failed; the known defaults then stay as they were.
  if (info != nullptr) static_cast<PulseConnection*>(self)->observe_defaults(info, true);
}

tl::expected<ServerDefaults, int> PulseConnection::server_defaults() {
  struct Query : Completion {
    ServerDefaults defaults;
  };
  Query q;
  q.conn = this;
  pa_operation* op = nullptr;
  {
    Lock lock(loop_);
    if (context_ == nullptr) return tl::unexpected(PA_ERR_BADSTATE);
    op = pa_context_get_server_info(
        context_,
        [](pa_context* c, const pa_server_info* info, void* u) {
          auto* query = static_cast<Query*>(u);
          if (info == nullptr) {
            // Zero would read as success in await(), so a failure without an error code becomes
            // PA_ERR_UNKNOWN.
            query->finish(pa_context_errno(c) != 0 ? pa_context_errno(c) : PA_ERR_UNKNOWN);
            return;
          }
          query->defaults = describe(*info);
          query->conn->observe_defaults(info, false);
          // Comes last, since the waiter may read defaults as soon as the query is done.
          query->finish(0);
        },
        &q);
    if (op == nullptr) return tl::unexpected(pa_context_errno(context_));
  }
  if (auto r = await(op, q); !r) return tl::unexpected(r.error());
  return q.defaults;
}

tl::expected<SourceDesc, int> PulseConnection::source_by_name(const std::string& name) {
  ItemQuery<SourceDesc> q;
  q.conn = this;
  pa_operation* op = nullptr;
  {
    Lock lock(loop_);
    if (context_ == nullptr) return tl::unexpected(PA_ERR_BADSTATE);
    op = pa_context_get_source_info_by_name(context_, name.c_str(), &on_item<pa_source_info, SourceDesc>, &q);
    if (op == nullptr) return tl::unexpected(pa_context_errno(context_));
  }
  if (auto r = await(op, q); !r) return tl::unexpected(r.error());
  // item is set here, because on_item() reports an empty answer as PA_ERR_NOENTITY.
  return *q.item;
}

tl::expected<SinkDesc, int> PulseConnection::sink_by_name(const std::string& name) {
  ItemQuery<SinkDesc> q;
  q.conn = this;
  pa_operation* op = nullptr;
  {
    Lock lock(loop_);
    if (context_ == nullptr) return tl::unexpected(PA_ERR_BADSTATE);
    op = pa_context_get_sink_info_by_name(context_, name.c_str(), &on_item<pa_sink_info, SinkDesc>, &q);
    if (op == nullptr) return tl::unexpected(pa_context_errno(context_));
  }
  if (auto r = await(op, q); !r) return tl::unexpected(r.error());
  return *q.item;
}

// An index whose sink has since been removed comes back as an error, so callers need to handle
// failure even for an index they just read.
tl::expected<SinkDesc, int> PulseConnection::sink_by_index(std::uint32_t index) {
  ItemQuery<SinkDesc> q;
  q.conn = this;
  pa_operation* op = nullptr;
  {
    Lock lock(loop_);
    if (context_ == nullptr) return tl::unexpected(PA_ERR_BADSTATE);
    op = pa_context_get_sink_info_by_index(context_, index, &on_item<pa_sink_info, SinkDesc>, &q);
    if (op == nullptr) return tl::unexpected(pa_context_errno(context_));
  }
  if (auto r = await(op, q); !r) return tl::unexpected(r.error());
  return *q.item;
}

tl::expected<std::string, int> PulseConnection::module_name(std::uint32_t index) {
  struct Query : Completion {
    std::optional<std::string> name;
  };
  Query q;
  q.conn = this;
  pa_operation* op = nullptr;
  {
    Lock lock(loop_);
    if (context_ == nullptr) return tl::unexpected(PA_ERR_BADSTATE);
    op = pa_context_get_module_info(
        context_, index,
        [](pa_context* c, const pa_module_info* info, int eol, void* u) {
          auto* query = static_cast<Query*>(u);
          if (eol < 0) {
            query->finish(pa_context_errno(c));
          } else if (eol > 0) {
            // A module with an empty name still counts as found, because the optional is set even
            // then.
            query->finish(query->name ? 0 : PA_ERR_NOENTITY);
          } else if (info != nullptr) {
            query->name = text_or_empty(info->name);
          }
        },
        &q);
    if (op == nullptr) return tl::unexpected(pa_context_errno(context_));
  }
  if (auto r = await(op, q); !r) return tl::unexpected(r.error());
  return *q.name;
}

// Unlike the single-item queries, an empty list is a success: nothing is playing.
tl::expected<std::vector<SinkInputDesc>, int> PulseConnection::sink_inputs() {
  struct Query : Completion {
    std::vector<SinkInputDesc> inputs;
  };
  Query q;
  q.conn = this;
  pa_operation* op = nullptr;
  {
    Lock lock(loop_);
    if (context_ == nullptr) return tl::unexpected(PA_ERR_BADSTATE);
    op = pa_context_get_sink_input_info_list(
        context_,
        [](pa_context* c, const pa_sink_input_info* info, int eol, void* u) {
          auto* query = static_cast<Query*>(u);
          if (eol < 0) {
            query->finish(pa_context_errno(c));
          } else if (eol > 0) {
            query->finish(0);
          } else if (info != nullptr) {
            // The process id is parsed here because the property list is valid only during the
            // callback. A stream without a usable id stays in the list with an empty one.
            query->inputs.push_back(SinkInputDesc{
                info->index, info->sink, client_process_id(info->proplist)});
          }
        },
        &q);
    if (op == nullptr) return tl::unexpected(pa_context_errno(context_));
  }
  if (auto r = await(op, q); !r) return tl::unexpected(r.error());
  // A member of a local is not moved implicitly on return, so without std::move the vector would
  // be copied.
  return std::move(q.inputs);
}

// Waits for the server to confirm the pause or resume. The stream must stay alive until this
// returns, since the callback reads its context.
tl::expected<void, int> PulseConnection::cork(pa_stream* stream, bool paused) {
  Completion done{this};
  pa_operation* op = nullptr;
  {
    Lock lock(loop_);
    op = pa_stream_cork(
        stream, paused ? 1 : 0,
        [](pa_stream* s, int ok, void* u) {
          static_cast<Completion*>(u)->finish(ok != 0 ? 0 : pa_context_errno(pa_stream_get_context(s)));
        },
        &done);
    // context_ is not checked before the call, so it may be null here and then has no error to ask
    // for.
    if (op == nullptr) return tl::unexpected(context_ != nullptr ? pa_context_errno(context_) : PA_ERR_BADSTATE);
  }
  return await(op, done);
}

}  // namespace olvarn::platform::pulse
