/*
 * Holds the process's settings: the first `current` call fixes them for good, either as the
 * replacement stored by `use` or as the compiled-in values.
 */
#include "native-core/build_settings.hpp"

#include <atomic>
#include <optional>
#include <utility>

#include "native-core/base/panic.hpp"

namespace build_settings {
namespace {

std::optional<Settings>& replaced() {
    static std::optional<Settings> settings;
    return settings;
}

std::atomic<bool>& read_once() {
    static std::atomic<bool> read{false};
    return read;
}

}  // namespace

Settings built_in() {
    return Settings{.api_origin = WALKORA_API_ORIGIN,
                    .sign_in_origin = WALKORA_SIGN_IN_ORIGIN,
                    .artwork_client_origin = WALKORA_ARTWORK_ORIGIN,
                    .update_feed_host = WALKORA_UPDATE_FEED_HOST,
                    .update_key = WALKORA_UPDATE_KEY,
                    .ca_file = {},
                    .simulated_devices = false};
}

const Settings& current() {
    static const Settings settings = [] {
        // Raised inside the static's initialiser, so it marks the first read and makes any later
        // `use` fail its check. Calling `built_in` directly does not raise it.
        read_once().store(true);
        return replaced() ? *replaced() : built_in();
    }();
    return settings;
}

void use(Settings settings) {
    base::check(!read_once().load(), "the build settings are replaced before their first use");
    replaced() = std::move(settings);
}

}  // namespace build_settings
