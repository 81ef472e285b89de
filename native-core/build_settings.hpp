// What a build reaches in the outside world: the service's API origin, the
// browser sign-in origin, the artwork CDN, the signed release feed, the
// authority its HTTPS clients trust, and the form of its Bluetooth central.
//
// The library carries the values set when the program is built (CMake cache
// strings). An executable may replace them once, first thing in `main`,
// before anything reads them: the stand-in client of test and development
// builds points every endpoint at the local service stand-in and trusts the
// stand-in's throwaway authority. The installed program never replaces them.
//
// Threads: `current` is read from any thread; `use` runs before any other
// thread is started.
#pragma once

#include <string>

namespace build_settings {

struct Settings {
    // "https://host[:port]", no path.
    std::string api_origin;
    // Where the browser sign-in page lives (the authorize URL's origin).
    std::string sign_in_origin;
    // Where the artwork client sends the paths of checked CDN addresses
    // (which always name the CDN origin `artwork::kCdnOrigin`): the CDN
    // itself, or the stand-in.
    std::string artwork_client_origin;
    // The release feed's host, with an optional port, and the base64 text
    // of the Ed25519 key that signs it (empty: the updater stays disabled).
    std::string update_feed_host;
    std::string update_key;
    // A PEM file of the only authorities the HTTPS clients trust; empty: the
    // system's trust store. Only a stand-in build sets it.
    std::string ca_file;
    // The Bluetooth central is the simulated walking pad and strap instead
    // of BlueZ (the offline preview always simulates).
    bool simulated_devices = false;
    // The file name the program runs as where it is not its flavour's own
    // (the stand-in client is the installed flavour under another name);
    // empty: the flavour's. The update acknowledgement finds it by it.
    std::string program_file_name;
};

// The values compiled into the library.
Settings built_in();

// The process's settings: those given to `use`, else the built-in ones.
const Settings& current();

// Replaces the process's settings. Only before the first `current`: a later
// call ends the process, since clients built earlier would keep the old ones.
void use(Settings settings);

}  // namespace build_settings
