// The Secret Service form of the credential vault. Items carry the
// attributes "service" and "user" under the generic schema, so other
// Secret Service tools see them as ordinary passwords. libsecret's
// synchronous calls run their own main-loop iteration, so they are safe
// on any blocking-pool thread.
//
// libsecret (and GIO with it) is opened by the first entry, on the blocking
// pool, not at start; without it, or without a session bus, there is no
// store, as when no Secret Service answers.
#include <libsecret/secret.h>

#include "native-core/auth/platform/credential_vault.hpp"
#include "native-core/platform/session_bus.hpp"
#include "native-core/platform/shared_library.hpp"

namespace auth::platform {
namespace {

constexpr const char* kSecret = "libsecret-1.so.0";

// libsecret's own functions, and those of GIO and GObject that it brings.
// clang-format off
#define WALKORA_SECRET_CALLS(X)            \
    X(secret_attributes_build)             \
    X(secret_service_lookup_sync)          \
    X(secret_value_get)                    \
    X(secret_value_unref)                  \
    X(secret_value_new)                    \
    X(secret_service_store_sync)           \
    X(secret_service_clear_sync)           \
    X(secret_service_open_sync)            \
    X(secret_service_get_type)             \
    X(g_bus_get_sync)                      \
    X(g_dbus_connection_set_exit_on_close) \
    X(g_object_unref)
// clang-format on

struct SecretCalls {
    WALKORA_SECRET_CALLS(WALKORA_TABLE_MEMBER)
};

const SecretCalls* load_secret() {
    static const SecretCalls* const calls = []() -> const SecretCalls* {
        static SecretCalls table;
        ::platform::wait_for_deferred_loads();
        void* library = ::platform::open_shared_library(kSecret);
        bool ok = library != nullptr;
        WALKORA_SECRET_CALLS(WALKORA_TABLE_BIND)
        return ok ? &table : nullptr;
    }();
    return calls;
}

// Only once an entry exists, which proves the table is there.
const SecretCalls& secret_lib() {
    return *load_secret();
}

const SecretSchema& session_schema() {
    static const SecretSchema schema = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    };
    return schema;
}

struct ErrorSlot {
    GError* error = nullptr;
    ~ErrorSlot() { g_clear_error(&error); }
};

class Attributes {
  public:
    Attributes(const std::string& service, const std::string& user)
        : table_(secret_lib().secret_attributes_build(&session_schema(), "service", service.c_str(),
                                                      "user", user.c_str(), nullptr)) {}
    ~Attributes() { g_hash_table_unref(table_); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    GHashTable* get() const { return table_; }

  private:
    GHashTable* table_;
};

class SecretServiceEntry final : public CredentialEntry {
  public:
    SecretServiceEntry(GDBusConnection* bus, SecretService* service, const EntryName& name)
        : bus_(bus),
          service_(service),
          service_name_(name.service),
          user_(name.user),
          label_(name.label) {}
    ~SecretServiceEntry() override {
        secret_lib().g_object_unref(service_);
        secret_lib().g_object_unref(bus_);
    }
    SecretServiceEntry(const SecretServiceEntry&) = delete;
    SecretServiceEntry& operator=(const SecretServiceEntry&) = delete;

    SecretRead read_secret() override {
        const Attributes attributes(service_name_, user_);
        ErrorSlot slot;
        SecretValue* value = secret_lib().secret_service_lookup_sync(
            service_, &session_schema(), attributes.get(), nullptr, &slot.error);
        if (slot.error != nullptr)
            return {ReadStatus::failed, {}};
        if (value == nullptr)
            return {ReadStatus::missing, {}};
        gsize length = 0;
        const gchar* bytes = secret_lib().secret_value_get(value, &length);
        SecretRead read{ReadStatus::found, SecretText(std::string(bytes, length))};
        secret_lib().secret_value_unref(value);  // libsecret wipes its own copy
        return read;
    }

    bool store_secret(std::string_view secret) override {
        const Attributes attributes(service_name_, user_);
        SecretValue* value = secret_lib().secret_value_new(
            secret.data(), static_cast<gssize>(secret.size()), "application/json");
        ErrorSlot slot;
        const gboolean stored = secret_lib().secret_service_store_sync(
            service_, &session_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
            label_.c_str(), value, nullptr, &slot.error);
        secret_lib().secret_value_unref(value);
        return stored && slot.error == nullptr;
    }

    RemoveStatus remove() override {
        const Attributes attributes(service_name_, user_);
        ErrorSlot slot;
        const gboolean removed = secret_lib().secret_service_clear_sync(
            service_, &session_schema(), attributes.get(), nullptr, &slot.error);
        if (slot.error != nullptr)
            return RemoveStatus::failed;
        return removed ? RemoveStatus::removed : RemoveStatus::missing;
    }

  private:
    GDBusConnection* bus_;
    SecretService* service_;
    std::string service_name_;
    std::string user_;
    std::string label_;
};

class SecretServiceVault final : public CredentialVault {
  public:
    std::unique_ptr<CredentialEntry> open_entry(const EntryName& name) override {
        if (!::platform::session_bus_available() || ::platform::shared_library_refused(kSecret) ||
            load_secret() == nullptr)
            return nullptr;
        ErrorSlot slot;
        // The session bus is the process-wide shared connection. By default
        // GLib ends the process when it closes; a vanished desktop session
        // must only make the vault unavailable.
        GDBusConnection* bus =
            secret_lib().g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &slot.error);
        if (bus == nullptr)
            return nullptr;
        secret_lib().g_dbus_connection_set_exit_on_close(bus, FALSE);
        // A fresh proxy with an open session: a round trip proves that a
        // Secret Service answers (the bus may start one on demand).
        SecretService* service = secret_lib().secret_service_open_sync(
            secret_lib().secret_service_get_type(), nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr,
            &slot.error);
        if (service == nullptr) {
            secret_lib().g_object_unref(bus);
            return nullptr;
        }
        return std::make_unique<SecretServiceEntry>(bus, service, name);
    }
};

}  // namespace

std::shared_ptr<CredentialVault> secret_service_vault() {
    return std::make_shared<SecretServiceVault>();
}

}  // namespace auth::platform
