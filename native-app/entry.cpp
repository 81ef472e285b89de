// The process entry of every build flavour. WALKORA_BUILD_KIND is set per
// executable: 1 installed, 2 local sign-in, 3 offline preview. The stand-in
// client of test and development builds is the installed flavour with the
// service's endpoints replaced by the local stand-in's.
#include "native-app/main/process_entry.hpp"

#ifdef WALKORA_STAND_IN_ORIGIN
#include "native-core/build_settings.hpp"
#endif

int main(int argc, char** argv) {
#ifdef WALKORA_STAND_IN_ORIGIN
    build_settings::Settings settings = build_settings::built_in();
    settings.api_origin = WALKORA_STAND_IN_ORIGIN;
    settings.sign_in_origin = WALKORA_STAND_IN_ORIGIN;
    settings.artwork_client_origin = WALKORA_STAND_IN_ORIGIN;
    settings.update_feed_host = std::string(WALKORA_STAND_IN_ORIGIN).substr(8);
    settings.update_key = WALKORA_STAND_IN_UPDATE_KEY;
    settings.ca_file = WALKORA_STAND_IN_CA_FILE;
    settings.simulated_devices = true;
    settings.program_file_name = "walkora-stand-in-client";
    build_settings::use(std::move(settings));
#endif
    return process_entry::run(WALKORA_BUILD_KIND, argc, argv);
}
