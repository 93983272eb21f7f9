#include "platform/credentials/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>

#include "logging/log.hpp"

namespace olvarn::credentials {
namespace {

// Items are tagged with this schema name as well as the two names, so an item of another program
// that happens to use "service" and "account" attributes is never read or replaced.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.vyr.app.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "service";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[1].name = "account";
    s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using AttributesPtr = std::unique_ptr<GHashTable, HashUnref>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// The bus answers these when nothing provides the Secret Service, or the bus went away.
bool service_unreachable(const GError* error) {
  if (error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
    case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
      return true;
    default:
      return false;
  }
}

CredentialError to_error(ErrorPtr error, CredentialErrorKind kind) {
  if (!error) return {kind, "The Secret Service failed without saying why."};
  g_dbus_error_strip_remote_error(error.get());
  if (kind == CredentialErrorKind::Failed && service_unreachable(error.get())) kind = CredentialErrorKind::Unavailable;
  return {kind, error->message ? std::string(error->message) : std::string()};
}

// Attribute values are C strings that must be UTF-8; a name that cannot be one addresses no entry.
bool usable_name(const std::string& name) {
  return !name.empty() && std::memchr(name.data(), '\0', name.size()) == nullptr &&
         g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr);
}

using Clock = std::chrono::steady_clock;

// After the deadline cancels an operation, an operation that still has not ended is left behind
// after this much longer.
constexpr std::chrono::milliseconds kWindDown{500};

CredentialError out_of_time(std::string message) {
  return {CredentialErrorKind::Unavailable, std::move(message), true};
}

CredentialError no_answer() {
  return out_of_time("The Secret Service did not answer in time; the keyring may be locked and waiting for an "
                     "unlock prompt that nobody answers.");
}

struct ResultUnref {
  void operator()(GAsyncResult* r) const { g_object_unref(r); }
};
using ResultPtr = std::unique_ptr<GAsyncResult, ResultUnref>;

// One call's exchanges with the service, all bounded by the call's deadline. The calling thread
// runs a main context of its own until each operation's callback arrives; a timeout source in that
// context cancels the operations at the deadline, and a second one gives up on an operation that
// still has not finished shortly after. None of these operations unlocks anything (unlocking runs
// apart, never cancelled), so no cancellation here dismisses a prompt.
// Both sources are gone before the call returns; no other thread is involved.
class BoundedCall {
 public:
  explicit BoundedCall(Clock::time_point deadline)
      : context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_);
    cancel_source_ = add_timeout(deadline, &BoundedCall::on_deadline);
    give_up_source_ = add_timeout(deadline + kWindDown, &BoundedCall::on_give_up);
  }
  ~BoundedCall() {
    g_source_destroy(cancel_source_);
    g_source_unref(cancel_source_);
    g_source_destroy(give_up_source_);
    g_source_unref(give_up_source_);
    // Lets finished operations release what they hold; never waits.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
    g_object_unref(cancellable_);
  }
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;

  // Starts an operation through `start(cancellable, callback, user_data)` and waits for it. The
  // finished result, or null when the service did not answer in time.
  template <typename Start>
  ResultPtr run(Start&& start) {
    if (given_up_) return nullptr;
    // Heap-held: an operation left behind may still answer into it, so then it is not freed.
    auto* slot = new GAsyncResult*(nullptr);
    start(cancellable_, &BoundedCall::on_ready, static_cast<gpointer>(slot));
    while (*slot == nullptr && !given_up_) g_main_context_iteration(context_, TRUE);
    if (*slot == nullptr) return nullptr;
    ResultPtr result(*slot);
    delete slot;
    return result;
  }

  // Whether the deadline passed and cancelled the operations.
  [[nodiscard]] bool timed_out() const { return timed_out_; }

  // Whether an answer said the connection names a daemon that is gone.
  [[nodiscard]] bool stale_connection() const { return stale_connection_; }
  void saw_stale_connection() { stale_connection_ = true; }

 private:
  GSource* add_timeout(Clock::time_point when, GSourceFunc callback) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now());
    GSource* source = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(0, left.count())));
    g_source_set_callback(source, callback, this, nullptr);
    g_source_attach(source, context_);
    return source;
  }
  static gboolean on_deadline(gpointer self) {
    auto* call = static_cast<BoundedCall*>(self);
    call->timed_out_ = true;
    g_cancellable_cancel(call->cancellable_);
    return G_SOURCE_REMOVE;
  }
  static gboolean on_give_up(gpointer self) {
    static_cast<BoundedCall*>(self)->given_up_ = true;
    return G_SOURCE_REMOVE;
  }
  static void on_ready(GObject*, GAsyncResult* result, gpointer slot) {
    *static_cast<GAsyncResult**>(slot) = G_ASYNC_RESULT(g_object_ref(result));
  }

  GMainContext* context_;
  GCancellable* cancellable_;
  GSource* cancel_source_ = nullptr;
  GSource* give_up_source_ = nullptr;
  bool timed_out_ = false;
  bool given_up_ = false;
  bool stale_connection_ = false;
};

// The bus answers these to a call on a connection that still names a keyring daemon that is gone
// (restarted, or ended): the shared connection is dropped and made again.
bool stale_connection(const GError* error) {
  if (!error || error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_UNKNOWN_OBJECT:
    case G_DBUS_ERROR_DISCONNECTED:
      return true;
    default:
      return false;
  }
}

// What a failed operation means. Past the deadline every failure is the deadline's; a keyring
// that is still locked shows as "is locked".
CredentialError failure(BoundedCall& call, GError* raw, CredentialErrorKind kind) {
  ErrorPtr error(raw);
  if (call.timed_out()) return no_answer();
  if (stale_connection(error.get())) call.saw_stale_connection();
  if (error && g_error_matches(error.get(), SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
    g_dbus_error_strip_remote_error(error.get());
    return {CredentialErrorKind::Locked, error->message ? std::string(error->message) : std::string()};
  }
  return to_error(std::move(error), kind);
}

CredentialError stayed_locked() {
  return {CredentialErrorKind::Locked,
          "The keyring stayed locked: its unlock prompt was dismissed or could not be shown."};
}

CredentialError awaiting_unlock() {
  CredentialError error{CredentialErrorKind::Locked, "The keyring's unlock prompt is waiting for an answer."};
  error.awaiting_unlock = true;
  return error;
}

std::string_view kind_word(CredentialErrorKind kind) {
  switch (kind) {
    case CredentialErrorKind::NoEntry:
      return "no-entry";
    case CredentialErrorKind::Unavailable:
      return "unavailable";
    case CredentialErrorKind::Failed:
      return "failed";
    case CredentialErrorKind::Locked:
      return "locked";
  }
  return "failed";
}

// A failure of `operation`, in the log: the kind and the service's own words. NoEntry is an
// answer, not a failure.
template <class T>
tl::expected<T, CredentialError> logged(std::string_view operation, tl::expected<T, CredentialError> result) {
  if (result || result.error().kind == CredentialErrorKind::NoEntry) return result;
  const CredentialError& error = result.error();
  const std::string_view status = error.awaiting_unlock ? std::string_view("awaiting-unlock")
                                  : error.timed_out     ? std::string_view("timed-out")
                                                        : kind_word(error.kind);
  OLVARN_WARN("vyr_lib::keyring", "keyring.{} status={} detail={}", operation, status, error.message);
  return result;
}

// The one unlock in progress, shared by the thread that waits for its prompt and the calls that
// wait on it.
struct PendingUnlock {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool unlocked = false;  // the service unlocked everything it was asked to
  std::string message;    // why not, when done and not unlocked
};

// Asks the service to unlock `objects` (items or collections) and waits for the answer on a thread of its own, never
// cancelled: the prompt stays up until the person answers it (or the daemon goes away, which
// ends the wait too).
using ObjectRef = std::unique_ptr<GObject, ObjectUnref>;

std::shared_ptr<PendingUnlock> start_unlock(SecretService* service, std::vector<ObjectRef> objects) {
  auto pending = std::make_shared<PendingUnlock>();
  std::thread([pending, service = ServicePtr(SECRET_SERVICE(g_object_ref(service))), objects = std::move(objects)] {
    pthread_setname_np(pthread_self(), "vyr-keyring");
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GList* list = nullptr;
    for (const auto& object : objects) list = g_list_prepend(list, object.get());
    GAsyncResult* result = nullptr;
    secret_service_unlock(
        service.get(), list, nullptr,
        [](GObject*, GAsyncResult* answer, gpointer slot) {
          *static_cast<GAsyncResult**>(slot) = G_ASYNC_RESULT(g_object_ref(answer));
        },
        &result);
    while (result == nullptr) g_main_context_iteration(context, TRUE);
    g_list_free(list);
    GError* raw = nullptr;
    const gint count = secret_service_unlock_finish(service.get(), result, nullptr, &raw);
    ErrorPtr error(raw);
    g_object_unref(result);
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    {
      std::lock_guard lock(pending->mutex);
      pending->done = true;
      pending->unlocked = !error && count >= static_cast<gint>(objects.size());
      if (error) {
        g_dbus_error_strip_remote_error(error.get());
        pending->message = error->message ? std::string(error->message) : std::string();
      }
    }
    pending->finished.notify_all();
  }).detach();
  return pending;
}

struct ItemsFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using ItemsPtr = std::unique_ptr<GList, ItemsFree>;

// What a search found: the secret of the first unlocked item that has one, and the locked items.
struct Found {
  bool any = false;
  std::optional<std::string> secret;
  std::vector<ObjectRef> locked;
};

Found sort_items(GList* items) {
  Found found;
  for (GList* at = items; at; at = at->next) {
    auto* item = SECRET_ITEM(at->data);
    found.any = true;
    if (secret_item_get_locked(item)) {
      found.locked.emplace_back(G_OBJECT(g_object_ref(item)));
      continue;
    }
    if (found.secret) continue;
    if (SecretValue* value = secret_item_get_secret(item)) {
      gsize length = 0;
      const gchar* data = secret_value_get(value, &length);
      found.secret = data && length > 0 ? std::string(data, length) : std::string();
      secret_value_unref(value);
    }
  }
  return found;
}

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds limit) : limit_(limit) {}

  [[nodiscard]] std::string_view name() const override { return kSystemKeyringName; }

  [[nodiscard]] tl::expected<std::string, CredentialError> read(const CredentialKey& key) override {
    return logged("read", with_service<std::string>(key, [&](BoundedCall& call, SecretService* service,
                                                             GHashTable* attributes,
                                                             Clock::time_point deadline)
                                                             -> tl::expected<std::string, CredentialError> {
      for (int look = 0; look < 2; ++look) {
        auto found = search(call, service, attributes);
        if (!found) return tl::make_unexpected(std::move(found.error()));
        if (found->secret) return std::move(*found->secret);
        if (!found->any) return tl::make_unexpected(CredentialError{CredentialErrorKind::NoEntry, {}});
        if (found->locked.empty() || look > 0) break;
        auto unlocked = unlock(service, std::move(found->locked), deadline);
        if (!unlocked) return tl::make_unexpected(std::move(unlocked.error()));
      }
      return tl::make_unexpected(stayed_locked());
    }));
  }

  [[nodiscard]] tl::expected<void, CredentialError> write(const CredentialKey& key, std::string_view secret) override {
    return logged("write", with_service<void>(key, [&](BoundedCall& call, SecretService* service,
                                                       GHashTable* attributes, Clock::time_point deadline)
                                                       -> tl::expected<void, CredentialError> {
      auto locked = locked_default_collection(call, service);
      if (!locked) return tl::make_unexpected(std::move(locked.error()));
      if (*locked) {
        std::vector<ObjectRef> objects;
        objects.push_back(std::move(**locked));
        auto unlocked = unlock(service, std::move(objects), deadline);
        if (!unlocked) return tl::make_unexpected(std::move(unlocked.error()));
      }
      const char* bytes = secret.empty() ? "" : secret.data();
      ValuePtr value(secret_value_new(bytes, static_cast<gssize>(secret.size()), "text/plain"));
      const std::string label = key.service + " " + key.account;
      auto done = call.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        secret_service_store(service, credential_schema(), attributes, SECRET_COLLECTION_DEFAULT,
                             label.c_str(), value.get(), c, cb, data);
      });
      if (!done) return tl::make_unexpected(no_answer());
      GError* raw = nullptr;
      const gboolean stored = secret_service_store_finish(service, done.get(), &raw);
      if (!stored || raw) return tl::make_unexpected(failure(call, raw, CredentialErrorKind::Failed));
      return {};
    }));
  }

  [[nodiscard]] tl::expected<void, CredentialError> remove(const CredentialKey& key) override {
    return logged("remove", with_service<void>(key, [&](BoundedCall& call, SecretService* service,
                                                        GHashTable* attributes, Clock::time_point deadline)
                                                        -> tl::expected<void, CredentialError> {
      auto found = search(call, service, attributes);
      if (!found) return tl::make_unexpected(std::move(found.error()));
      if (!found->any) return tl::make_unexpected(CredentialError{CredentialErrorKind::NoEntry, {}});
      if (!found->locked.empty()) {
        auto unlocked = unlock(service, std::move(found->locked), deadline);
        if (!unlocked) return tl::make_unexpected(std::move(unlocked.error()));
      }
      auto done = call.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        secret_service_clear(service, credential_schema(), attributes, c, cb, data);
      });
      if (!done) return tl::make_unexpected(no_answer());
      GError* raw = nullptr;
      const gboolean removed = secret_service_clear_finish(service, done.get(), &raw);
      if (raw || call.timed_out()) return tl::make_unexpected(failure(call, raw, CredentialErrorKind::Failed));
      // Nothing removed: the entry is in a keyring locked again meanwhile.
      if (!removed) return tl::make_unexpected(stayed_locked());
      return {};
    }));
  }

 private:
  // Runs `op` with the service reached within this call's deadline, once the call in flight (if
  // any) has ended, and the entry's attributes. A connection that names a daemon that is gone is
  // dropped and `op` runs once more on a new one, within the same deadline.
  template <class T, class Op>
  tl::expected<T, CredentialError> with_service(const CredentialKey& key, Op op) {
    auto attributes = attributes_of(key);
    if (!attributes) return tl::make_unexpected(std::move(attributes.error()));
    const auto deadline = Clock::now() + limit_;
    Turn turn(*this, deadline);
    if (!turn) return tl::make_unexpected(earlier_call_pending());
    for (int attempt = 0;; ++attempt) {
      std::optional<tl::expected<T, CredentialError>> result;
      bool stale = false;
      {
        BoundedCall call(deadline);
        auto service = connect(call);
        if (service) {
          result.emplace(op(call, service->get(), attributes->get(), deadline));
        } else {
          result.emplace(tl::make_unexpected(std::move(service.error())));
        }
        stale = call.stale_connection() && !call.timed_out();
      }
      if (*result || !stale || attempt > 0 || Clock::now() >= deadline) return std::move(*result);
      secret_service_disconnect();
    }
  }

  // Every item with these attributes, the unlocked ones with their secrets; unlocks nothing.
  static tl::expected<Found, CredentialError> search(BoundedCall& call, SecretService* service,
                                                     GHashTable* attributes) {
    auto done = call.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_service_search(service, credential_schema(), attributes,
                            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), c, cb,
                            data);
    });
    if (!done) return tl::make_unexpected(no_answer());
    GError* raw = nullptr;
    ItemsPtr items(secret_service_search_finish(service, done.get(), &raw));
    if (raw || call.timed_out()) return tl::make_unexpected(failure(call, raw, CredentialErrorKind::Failed));
    return sort_items(items.get());
  }

  // The default collection when it is locked; none when it is unlocked or
  // there is none yet (the service then makes one without a prompt of ours to wait for).
  static tl::expected<std::optional<ObjectRef>, CredentialError> locked_default_collection(BoundedCall& call,
                                                                                         SecretService* service) {
    auto done = call.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, cb, data);
    });
    if (!done) return tl::make_unexpected(no_answer());
    GError* raw = nullptr;
    std::unique_ptr<SecretCollection, ObjectUnref> collection(secret_collection_for_alias_finish(done.get(), &raw));
    if (raw || call.timed_out()) return tl::make_unexpected(failure(call, raw, CredentialErrorKind::Failed));
    if (!collection || !secret_collection_get_locked(collection.get())) return std::optional<ObjectRef>();
    return std::optional<ObjectRef>(ObjectRef(G_OBJECT(collection.release())));
  }

  // Has the service unlock `objects` through the one unlock in progress, started here when there is
  // none, and waits for it until `deadline`. Its prompt is never cancelled: a call that runs out
  // of time leaves it up and fails as awaiting the unlock.
  tl::expected<void, CredentialError> unlock(SecretService* service, std::vector<ObjectRef> objects,
                                             Clock::time_point deadline) {
    std::shared_ptr<PendingUnlock> pending;
    {
      std::lock_guard lock(mutex_);
      if (!unlock_ || unlock_->done) unlock_ = start_unlock(service, std::move(objects));
      pending = unlock_;
    }
    std::unique_lock wait(pending->mutex);
    if (!pending->finished.wait_until(wait, deadline, [&] { return pending->done; })) {
      return tl::make_unexpected(awaiting_unlock());
    }
    const bool unlocked = pending->unlocked;
    std::string message = pending->message;
    wait.unlock();
    {
      std::lock_guard lock(mutex_);
      if (unlock_ == pending) unlock_.reset();
    }
    if (unlocked) return {};
    CredentialError error = stayed_locked();
    if (!message.empty()) error.message += " " + message;
    return tl::make_unexpected(std::move(error));
  }

  // Whether an unlock started by an earlier call is still waiting for its prompt.
  bool unlock_waiting() {
    std::lock_guard lock(mutex_);
    if (!unlock_) return false;
    std::lock_guard state(unlock_->mutex);
    return !unlock_->done;
  }

  // The right to reach the service, one call at a time. Waits for the call in flight until
  // `deadline` at most; false when it did not end in time. The lock guards only the flag.
  class Turn {
   public:
    Turn(SecretServiceStore& store, Clock::time_point deadline) : store_(store) {
      std::unique_lock lock(store_.mutex_);
      held_ = store_.turn_free_.wait_until(lock, deadline, [this] { return !store_.busy_; });
      if (held_) store_.busy_ = true;
    }
    ~Turn() {
      if (!held_) return;
      {
        std::lock_guard lock(store_.mutex_);
        store_.busy_ = false;
      }
      store_.turn_free_.notify_one();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    explicit operator bool() const { return held_; }

   private:
    SecretServiceStore& store_;
    bool held_ = false;
  };

  CredentialError earlier_call_pending() {
    if (unlock_waiting()) return awaiting_unlock();
    return out_of_time("The Secret Service did not answer in time; an earlier request to it is still waiting.");
  }

  // The entry's attributes; a name that cannot be one means the entry cannot be addressed at all.
  static tl::expected<AttributesPtr, CredentialError> attributes_of(const CredentialKey& key) {
    if (!usable_name(key.service) || !usable_name(key.account)) {
      return tl::make_unexpected(CredentialError{CredentialErrorKind::Unavailable,
                                                 "The entry's service or account name is empty or not UTF-8."});
    }
    AttributesPtr attributes(secret_attributes_build(credential_schema(), "service", key.service.c_str(), "account",
                                                     key.account.c_str(), nullptr));
    if (!attributes) {
      return tl::make_unexpected(
          CredentialError{CredentialErrorKind::Unavailable, "The entry's attributes could not be built."});
    }
    return attributes;
  }

  // Connects to the service (libsecret keeps one shared connection) with a session for secrets.
  static tl::expected<ServicePtr, CredentialError> connect(BoundedCall& call) {
    auto done = call.run([](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_service_get(SECRET_SERVICE_OPEN_SESSION, c, cb, data);
    });
    if (!done) return tl::make_unexpected(no_answer());
    GError* raw = nullptr;
    ServicePtr service(secret_service_get_finish(done.get(), &raw));
    if (!service) {
      ErrorPtr error(raw);
      if (call.timed_out()) return tl::make_unexpected(no_answer());
      if (stale_connection(error.get())) call.saw_stale_connection();
      return tl::make_unexpected(to_error(std::move(error), CredentialErrorKind::Unavailable));
    }
    if (raw) g_error_free(raw);
    return service;
  }

  const std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::condition_variable turn_free_;
  bool busy_ = false;                      // a call is reaching the service
  std::shared_ptr<PendingUnlock> unlock_;  // the unlock in progress, or the last one until it is seen
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store(std::chrono::milliseconds limit) {
  return std::make_unique<SecretServiceStore>(limit);
}

std::shared_ptr<CredentialStore> system_credential_store() {
  static const std::shared_ptr<CredentialStore> store = make_secret_service_store();
  return store;
}

}  // namespace olvarn::credentials
