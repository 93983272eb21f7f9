#include "platform/credentials/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <cstring>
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

class SecretServiceStore final : public CredentialStore {
 public:
  [[nodiscard]] std::string_view name() const override { return kSystemKeyringName; }

  [[nodiscard]] tl::expected<std::string, CredentialError> read(const CredentialKey& key) override {
    auto opened = open(key);
    if (!opened) return tl::make_unexpected(std::move(opened.error()));
    auto& [service, attributes] = *opened;
    GError* raw = nullptr;
    ValuePtr value(secret_service_lookup_sync(service.get(), credential_schema(), attributes.get(), nullptr, &raw));
    if (raw) return tl::make_unexpected(to_error(ErrorPtr(raw), CredentialErrorKind::Failed));
    if (!value) return tl::make_unexpected(CredentialError{CredentialErrorKind::NoEntry, {}});
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    return data && length > 0 ? std::string(data, length) : std::string();
  }

  [[nodiscard]] tl::expected<void, CredentialError> write(const CredentialKey& key, std::string_view secret) override {
    auto opened = open(key);
    if (!opened) return tl::make_unexpected(std::move(opened.error()));
    auto& [service, attributes] = *opened;
    const char* bytes = secret.empty() ? "" : secret.data();
    ValuePtr value(secret_value_new(bytes, static_cast<gssize>(secret.size()), "text/plain"));
    const std::string label = key.service + " " + key.account;
    GError* raw = nullptr;
    const gboolean stored = secret_service_store_sync(service.get(), credential_schema(), attributes.get(),
                                                      SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                                                      nullptr, &raw);
    if (!stored || raw) return tl::make_unexpected(to_error(ErrorPtr(raw), CredentialErrorKind::Failed));
    return {};
  }

  [[nodiscard]] tl::expected<void, CredentialError> remove(const CredentialKey& key) override {
    auto opened = open(key);
    if (!opened) return tl::make_unexpected(std::move(opened.error()));
    auto& [service, attributes] = *opened;
    GError* raw = nullptr;
    const gboolean removed =
        secret_service_clear_sync(service.get(), credential_schema(), attributes.get(), nullptr, &raw);
    if (raw) return tl::make_unexpected(to_error(ErrorPtr(raw), CredentialErrorKind::Failed));
    if (!removed) return tl::make_unexpected(CredentialError{CredentialErrorKind::NoEntry, {}});
    return {};
  }

 private:
  // Connects to the service (libsecret keeps one shared connection) and builds the entry's
  // attributes. Any failure here means the entry cannot be addressed at all.
  static tl::expected<std::pair<ServicePtr, AttributesPtr>, CredentialError> open(const CredentialKey& key) {
    if (!usable_name(key.service) || !usable_name(key.account)) {
      return tl::make_unexpected(CredentialError{CredentialErrorKind::Unavailable,
                                                 "The entry's service or account name is empty or not UTF-8."});
    }
    GError* raw = nullptr;
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
    if (!service) return tl::make_unexpected(to_error(ErrorPtr(raw), CredentialErrorKind::Unavailable));
    if (raw) g_error_free(raw);
    AttributesPtr attributes(secret_attributes_build(credential_schema(), "service", key.service.c_str(), "account",
                                                     key.account.c_str(), nullptr));
    if (!attributes) {
      return tl::make_unexpected(
          CredentialError{CredentialErrorKind::Unavailable, "The entry's attributes could not be built."});
    }
    return std::pair{std::move(service), std::move(attributes)};
  }
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() { return std::make_unique<SecretServiceStore>(); }

std::shared_ptr<CredentialStore> system_credential_store() {
  static const std::shared_ptr<CredentialStore> store = make_secret_service_store();
  return store;
}

}  // namespace olvarn::credentials
