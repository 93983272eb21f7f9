#include "platform/credentials/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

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

// After the deadline cancels an operation, libsecret dismisses a pending prompt and waits for the
// service to confirm; a service that does not confirm is left behind after this much longer.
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
// context cancels the operations at the deadline (so libsecret dismisses its prompt from this
// thread), and a second one gives up on an operation that still has not finished shortly after.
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
};

// What a failed operation means. Past the deadline every failure is the deadline's; an unlock the
// service or the person refused shows as "is locked", and a cancellation that was not ours is
// libsecret giving up on a prompt.
CredentialError failure(const BoundedCall& call, GError* raw, CredentialErrorKind kind) {
  ErrorPtr error(raw);
  if (call.timed_out()) return no_answer();
  if (error && (g_error_matches(error.get(), SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
                g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))) {
    g_dbus_error_strip_remote_error(error.get());
    return {CredentialErrorKind::Locked, error->message ? std::string(error->message) : std::string()};
  }
  return to_error(std::move(error), kind);
}

CredentialError stayed_locked() {
  return {CredentialErrorKind::Locked, "The entry is in a locked keyring that was not unlocked."};
}

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds limit) : limit_(limit) {}

  [[nodiscard]] std::string_view name() const override { return kSystemKeyringName; }

  [[nodiscard]] tl::expected<std::string, CredentialError> read(const CredentialKey& key) override {
    return with_service<std::string>(key, [&](BoundedCall& call, SecretService* service, GHashTable* attributes)
                                              -> tl::expected<std::string, CredentialError> {
      auto done = call.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        secret_service_lookup(service, credential_schema(), attributes, c, cb, data);
      });
      if (!done) return tl::make_unexpected(no_answer());
      GError* raw = nullptr;
      ValuePtr value(secret_service_lookup_finish(service, done.get(), &raw));
      if (value) {
        gsize length = 0;
        const gchar* data = secret_value_get(value.get(), &length);
        return data && length > 0 ? std::string(data, length) : std::string();
      }
      if (raw || call.timed_out()) return tl::make_unexpected(failure(call, raw, CredentialErrorKind::Failed));
      // No value and no error: nothing matches, or the match is locked and its unlock prompt was
      // dismissed (libsecret reports both the same way).
      return missing_or_locked(call, service, attributes);
    });
  }

  [[nodiscard]] tl::expected<void, CredentialError> write(const CredentialKey& key, std::string_view secret) override {
    return with_service<void>(key, [&](BoundedCall& call, SecretService* service, GHashTable* attributes)
                                       -> tl::expected<void, CredentialError> {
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
    });
  }

  [[nodiscard]] tl::expected<void, CredentialError> remove(const CredentialKey& key) override {
    return with_service<void>(key, [&](BoundedCall& call, SecretService* service, GHashTable* attributes)
                                       -> tl::expected<void, CredentialError> {
      auto done = call.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
        secret_service_clear(service, credential_schema(), attributes, c, cb, data);
      });
      if (!done) return tl::make_unexpected(no_answer());
      GError* raw = nullptr;
      const gboolean removed = secret_service_clear_finish(service, done.get(), &raw);
      if (raw || call.timed_out()) return tl::make_unexpected(failure(call, raw, CredentialErrorKind::Failed));
      if (removed) return {};
      // A locked entry is not deleted and not reported either.
      return missing_or_locked(call, service, attributes);
    });
  }

 private:
  // Runs `op` with the service reached within this call's deadline, once the call in flight (if
  // any) has ended, and the entry's attributes.
  template <class T, class Op>
  tl::expected<T, CredentialError> with_service(const CredentialKey& key, Op op) {
    auto attributes = attributes_of(key);
    if (!attributes) return tl::make_unexpected(std::move(attributes.error()));
    const auto deadline = Clock::now() + limit_;
    Turn turn(*this, deadline);
    if (!turn) return tl::make_unexpected(earlier_call_pending());
    BoundedCall call(deadline);
    auto service = connect(call);
    if (!service) return tl::make_unexpected(std::move(service.error()));
    return op(call, service->get(), attributes->get());
  }

  // What an operation that found nothing meant: no entry, or one in a keyring left locked.
  static tl::unexpected<CredentialError> missing_or_locked(BoundedCall& call, SecretService* service,
                                                         GHashTable* attributes) {
    auto locked = holds_locked_entry(call, service, attributes);
    if (!locked) return tl::make_unexpected(std::move(locked.error()));
    return tl::make_unexpected(*locked ? stayed_locked() : CredentialError{CredentialErrorKind::NoEntry, {}});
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

  static CredentialError earlier_call_pending() {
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

  // Connects to the service (libsecret keeps one shared connection).
  static tl::expected<ServicePtr, CredentialError> connect(BoundedCall& call) {
    auto done = call.run([](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_service_get(SECRET_SERVICE_NONE, c, cb, data);
    });
    if (!done) return tl::make_unexpected(no_answer());
    GError* raw = nullptr;
    ServicePtr service(secret_service_get_finish(done.get(), &raw));
    if (!service) {
      ErrorPtr error(raw);
      if (call.timed_out()) return tl::make_unexpected(no_answer());
      return tl::make_unexpected(to_error(std::move(error), CredentialErrorKind::Unavailable));
    }
    if (raw) g_error_free(raw);
    return service;
  }

  // Whether an item with these attributes exists and is locked. Looks without unlocking anything.
  static tl::expected<bool, CredentialError> holds_locked_entry(BoundedCall& call, SecretService* service,
                                                                GHashTable* attributes) {
    auto done = call.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_service_search(service, credential_schema(), attributes, SECRET_SEARCH_ALL, c, cb, data);
    });
    if (!done) return tl::make_unexpected(no_answer());
    GError* raw = nullptr;
    GList* items = secret_service_search_finish(service, done.get(), &raw);
    bool locked = false;
    for (GList* at = items; at; at = at->next) locked = locked || secret_item_get_locked(SECRET_ITEM(at->data));
    g_list_free_full(items, g_object_unref);
    if (raw || call.timed_out()) return tl::make_unexpected(failure(call, raw, CredentialErrorKind::Failed));
    return locked;
  }

  const std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::condition_variable turn_free_;
  bool busy_ = false;  // a call is reaching the service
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
