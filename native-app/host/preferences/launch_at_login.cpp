/*
 * Builds the quoted start command, keeps it registered or unregistered through a
 * `StartupRegistry`, and remembers in the local store that the first-run default was decided.
 * `read_startup_initialized` gathers command, registry and saved flag into one context through
 * `make_context`. The host's later calls pass through `run_locked`, which holds the settings lock
 * while the registry is read or changed. A change by the switch saves the flag first, then writes
 * the entry, then reads it back, so the answer reflects what the registry holds and not what was
 * asked for.
 */
#include "native-app/host/preferences/launch_at_login.hpp"

#include <unistd.h>

#include <array>
#include <limits>
#include <utility>
#include <vector>

#include "native-core/base/text.hpp"
#include "native-core/local_store/local_store.hpp"
#include "native-core/operations.hpp"

namespace launch_at_login {
namespace {

using platform::KeyAccess;
using platform::RegistryAnswer;
using platform::RegistryValueType;
using platform::StartupKey;

constexpr std::string_view kArguments = " --installed-identity --autostart";
// The eleven elements not listed are zero, which gives the full 12 bytes `decode_approval` insists
// on, with a first byte it reads as enabled.
constexpr std::array<std::uint8_t, kApprovalBytes> kApprovalEnabled = {2};

// A value's bytes, or nothing when there is no such value.
using ValueBytes = std::optional<std::vector<std::uint8_t>>;

// The size first, then the bytes; a value that changes type or grows in
// between is refused rather than read short.
base::Result<ValueBytes> read_value(platform::StartupRegistryKey& key, RegistryValueType expected) {
    // The empty buffer makes this a query for type and size. A missing value is an ordinary
    // answer, an empty optional, which callers must tell apart from a failure.
    const platform::ValueQuery sized = key.query_value(kValueName, {});
    if (sized.answer == RegistryAnswer::Missing)
        return ValueBytes();
    if (sized.answer != RegistryAnswer::Ok || sized.type != expected || sized.size > kMaxValueBytes)
        return base::fail(std::string(kRegistrationUnreadable));
    std::vector<std::uint8_t> bytes(sized.size);
    const platform::ValueQuery read = key.query_value(kValueName, bytes);
    // A value that shrank in between is accepted: if 24 bytes were announced and 20 read, the
    // resize below drops the 4 unused ones.
    if (read.answer != RegistryAnswer::Ok || read.type != sized.type || read.size > sized.size)
        return base::fail(std::string(kRegistrationUnreadable));
    bytes.resize(read.size);
    return ValueBytes(std::move(bytes));
}

// Runs `run` on the guarded settings while the lock is held, so two callers cannot mix their
// registry steps. The return type follows the callable, which lets one helper serve both `Status`
// and `Result<bool>`. A null context or a poisoned lock is refused before the measurement begins,
// so those refusals are not timed.
template <class Run>
auto run_locked(const StartupRecord& context, Run run)
    -> decltype(run(std::declval<StartupSettings&>())) {
    if (!context)
        return base::fail(std::string(kUnavailable));
    auto settings = context->settings.lock();
    if (settings.poisoned())
        return base::fail(std::string(kUnavailable));
    auto measurement = operations::begin_operation(operations::Operation::StartupPreference);
    auto result = run(*settings);
    // This tests whether the call succeeded, not the bool inside it: a read that answers "not
    // enabled" still counts as a Success.
    operations::finish_operation(std::move(measurement), result ? operations::Outcome::Success
                                                                : operations::Outcome::Failure);
    return result;
}

}  // namespace

base::Result<std::string> locate_executable() {
    std::array<char, 4096> buffer{};
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    // `readlink` adds no NUL and cuts a long target without an error. A result of exactly 4096
    // bytes may therefore be a shortened path and is refused; 4095 is the longest accepted.
    if (n <= 0 || static_cast<std::size_t>(n) == buffer.size())
        return base::fail(std::string(kNoExecutable));
    return startup_command(std::filesystem::path(std::string(buffer.data(), n)));
}

base::Result<std::string> startup_command(const std::filesystem::path& executable) {
    const std::string& path = executable.native();
    // The path is placed between double quotes below, so a quote inside it would end the quoted
    // part early. With the quotes, /opt/my app/run becomes "/opt/my app/run" followed by the two
    // arguments, and its space does not split it.
    if (!base::is_valid_utf8(path) || path.find('\0') != std::string::npos ||
        path.find('"') != std::string::npos)
        return base::fail(std::string(kPathNotRegistrable));
    if (!executable.is_absolute())
        return base::fail(std::string(kPathNotAbsolute));
    return "\"" + path + "\"" + std::string(kArguments);
}

StartupRecord make_context(std::string command, std::shared_ptr<local_store::LocalStore> store,
                           std::shared_ptr<platform::StartupRegistry> registry) {
    StartupSettings settings;
    if (store) {
        auto initialized = store->read_setting(local_store::setting_keys::kStartupInitialized);
        // A row that does not exist counts as false, meaning the first run is still to be handled.
        // A failed read is kept as an error instead: taking it for false would run the default
        // again and could switch on what the user had switched off.
        if (initialized)
            settings.startup_initialized = initialized->value_or(false);
        else
            settings.settings_error = std::move(initialized.error());
    } else {
        settings.settings_error = std::string(kUnavailable);
    }
    settings.store = std::move(store);
    return std::make_shared<LaunchAtLogin>(std::move(command), std::move(registry),
                                           std::move(settings));
}

base::Result<StartupRecord> read_startup_initialized(
    const std::shared_ptr<local_store::LocalStore>& store) {
    auto command = locate_executable();
    if (!command)
        return base::fail(std::move(command.error()));
    // Without a configuration folder every read finds nothing and every
    // write fails, each with its own sentence.
    auto registry =
        platform::desktop_startup_registry(platform::user_autostart_folder().value_or(""));
    return make_context(std::move(*command), store, std::move(registry));
}

base::Result<bool> decode_approval(std::span<const std::uint8_t> bytes) {
    // The length must match exactly before the first byte is looked at, so an empty or shortened
    // value cannot be indexed out of range. Any other first byte is an error and not "disabled",
    // which keeps an unknown state from being reported as a user's choice.
    if (bytes.size() == kApprovalBytes) {
        switch (bytes[0]) {
            case 2:
            case 6:
                return true;
            case 3:
            case 7:
                return false;
            default:
                break;
        }
    }
    return base::fail(std::string(kApprovalUnsupported));
}

// Answers true when the Run value equals `command` exactly and no approval value says otherwise. A
// missing key or value is a plain answer, while an unreadable one is a failure.
base::Result<bool> read_registration(platform::StartupRegistry& registry,
                                     std::string_view command) {
    {
        // The inner block lets go of the Run key before the approval key is opened.
        auto run = registry.open_key(StartupKey::Run, KeyAccess::QueryValue);
        if (run.answer == RegistryAnswer::Missing)
            return false;
        if (run.answer != RegistryAnswer::Ok)
            return base::fail(std::string(kSettingUnreadable));
        auto value = read_value(*run.key, RegistryValueType::String);
        if (!value)
            return base::fail(std::move(value.error()));
        if (!*value)
            return false;
        const auto text = platform::string_value_text(**value);
        if (!text)
            return base::fail(std::string(kRegistrationUnreadable));
        // Another installation's command, or one edited by hand, is not ours.
        if (*text != command)
            return false;
    }
    auto approval = registry.open_key(StartupKey::Approval, KeyAccess::QueryValue);
    // The approval can only veto: with no key, or no value in it, a matching Run value is enough
    // to count as enabled.
    if (approval.answer == RegistryAnswer::Missing)
        return true;
    if (approval.answer != RegistryAnswer::Ok)
        return base::fail(std::string(kSettingUnreadable));
    auto value = read_value(*approval.key, RegistryValueType::Binary);
    if (!value)
        return base::fail(std::move(value.error()));
    if (!*value)
        return true;
    return decode_approval(**value);
}

base::Status write_registration(platform::StartupRegistry& registry, std::string_view command,
                                bool enabled) {
    if (!enabled) {
        // Disabling opens the key without creating it, because a missing Run key already means
        // nothing is registered. Deleting a value that is not there also passes, since just
        // `Failed` is refused, so disabling twice succeeds both times.
        auto run = registry.open_key(StartupKey::Run, KeyAccess::SetValue);
        if (run.answer == RegistryAnswer::Missing)
            return base::ok();
        if (run.answer != RegistryAnswer::Ok ||
            run.key->delete_value(kValueName) == RegistryAnswer::Failed)
            return base::fail(std::string(kSettingNotChanged));
        return base::ok();
    }
    // The command is encoded and measured before any key is created, so a command that is too long
    // leaves the registry untouched.
    const std::vector<std::uint8_t> bytes = platform::string_value_bytes(command);
    // The units with their NUL, as a signed 32-bit count.
    if (bytes.size() / 2 > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return base::fail(std::string(kCommandTooLong));
    {
        auto run = registry.create_key(StartupKey::Run);
        if (!run || !run->set_value(kValueName, RegistryValueType::String, bytes))
            return base::fail(std::string(kSettingNotChanged));
    }
    // The approval has to be rewritten too. If an old one starting with 3 stayed behind,
    // `read_registration` would still answer false although the Run value is right.
    auto approval = registry.create_key(StartupKey::Approval);
    if (!approval || !approval->set_value(kValueName, RegistryValueType::Binary, kApprovalEnabled))
        return base::fail(std::string(kSettingNotChanged));
    return base::ok();
}

base::Status mark_initialized(local_store::LocalStore& store) {
    return store.write_setting(local_store::setting_keys::kStartupInitialized, true);
}

namespace {

// Records that the first-run default was decided; false when that could
// not be saved.
bool record_initialized(StartupSettings& settings) {
    // The row is saved before the flag in memory changes. After a failed save the flag stays
    // false, so a later call tries again instead of believing the decision was stored.
    if (!settings.store || !mark_initialized(*settings.store))
        return false;
    settings.startup_initialized = true;
    return true;
}

}  // namespace

base::Result<bool> set_enabled(StartupSettings& settings, const LaunchAtLogin& context,
                               bool enabled) {
    if (settings.settings_error)
        return base::fail(*settings.settings_error);
    // A choice made before the first-run default ran replaces it for good.
    if (!settings.startup_initialized && !record_initialized(settings))
        return base::fail(std::string(kInitializedNotSaved));
    if (auto written = write_registration(*context.registry, context.command, enabled); !written)
        return base::fail(std::move(written.error()));
    // The entry is read back because a successful write does not prove the wanted state. Should
    // the entry still read as enabled after a request to disable it, the caller gets `kNotApplied`
    // and not a false success.
    auto state = read_registration(*context.registry, context.command);
    if (!state)
        return state;
    if (*state != enabled)
        return base::fail(std::string(kNotApplied));
    return state;
}

base::Status apply_first_run_default(StartupSettings& settings, const LaunchAtLogin& context,
                                     bool register_by_default) {
    if (settings.settings_error)
        return base::fail(*settings.settings_error);
    if (settings.startup_initialized)
        return base::ok();
    // Decided once, even when registering below fails: a user who turned
    // the switch off must never find it on again after a restart.
    if (!record_initialized(settings))
        return base::fail(std::string(kInitializedNotSaved));
    // Without registration by default the decision is still on record, so a later start that
    // passes true does not register the program either.
    if (!register_by_default)
        return base::ok();
    auto state = read_registration(*context.registry, context.command);
    if (!state)
        return base::fail(std::move(state.error()));
    // An entry that already reads as enabled is left alone, which avoids rewriting both values.
    if (*state)
        return base::ok();
    return write_registration(*context.registry, context.command, true);
}

base::Status sync_on_startup(const StartupRecord& context, const services::Handle& /*services*/,
                             bool register_by_default) {
    return run_locked(context, [&](StartupSettings& settings) {
        return apply_first_run_default(settings, *context, register_by_default);
    });
}

base::Result<bool> read_state(const StartupRecord& context) {
    return run_locked(context, [&](StartupSettings& settings) -> base::Result<bool> {
        // `read_registration` does not look at the settings, so the stored start-up error has to
        // be checked here for reads to fail like the other operations.
        if (settings.settings_error)
            return base::fail(*settings.settings_error);
        return read_registration(*context->registry, context->command);
    });
}

base::Result<bool> set_from_command(const StartupRecord& context, bool enabled) {
    return run_locked(context, [&](StartupSettings& settings) {
        return set_enabled(settings, *context, enabled);
    });
}

}  // namespace launch_at_login
