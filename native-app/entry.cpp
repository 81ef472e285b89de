// The process entry of every build flavour. WALKORA_BUILD_KIND is set per
// executable: 1 installed, 2 local sign-in, 3 offline preview. The stand-in
// client of test and development builds is the installed flavour with the
// service's endpoints replaced by the local stand-in's.
#include "native-app/main/process_entry.hpp"

#ifdef WALKORA_STAND_IN_ORIGIN
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include "native-core/build_settings.hpp"

namespace {

// The stand-in's origin. The client takes the port from the environment
// variable WALKORA_STAND_IN_PORT_VARIABLE names, when it holds one: the
// tests' and scripts/run's stand-ins serve on a port the system chose, so
// that two checkouts or two users on one machine never meet on a fixed port.
std::string stand_in_origin() {
#ifdef WALKORA_STAND_IN_PORT_VARIABLE
    // Read before any thread exists.
    const char* value =
        std::getenv(WALKORA_STAND_IN_PORT_VARIABLE);  // NOLINT(concurrency-mt-unsafe)
    const std::string_view text = value != nullptr ? value : "";
    unsigned port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error == std::errc() && end == text.data() + text.size() && port >= 1 && port <= 65535)
        return "https://127.0.0.1:" + std::to_string(port);
#endif
    return WALKORA_STAND_IN_ORIGIN;
}

}  // namespace
#endif

int main(int argc, char** argv) {
#ifdef WALKORA_STAND_IN_ORIGIN
    build_settings::Settings settings = build_settings::built_in();
    const std::string origin = stand_in_origin();
    settings.api_origin = origin;
    settings.sign_in_origin = origin;
    settings.artwork_client_origin = origin;
    settings.update_feed_host = origin.substr(8);
    settings.update_key = WALKORA_STAND_IN_UPDATE_KEY;
    settings.ca_file = WALKORA_STAND_IN_CA_FILE;
    settings.simulated_devices = true;
    settings.program_file_name = "walkora-stand-in-client";
    build_settings::use(std::move(settings));
#endif
    return process_entry::run(WALKORA_BUILD_KIND, argc, argv);
}
