// The settings of an https client that talks to a local test server: the
// server's origin, and the server's throwaway CA as the only trusted
// authority (none for an HTTP server).
#pragma once

#include <chrono>
#include <string>

#include "native-core/backend.hpp"
#include "native-core/https/client.hpp"
#include "support/http_server.hpp"

namespace test_support {

// `settings` pointed at `server` (an `HttpServer` or the service stand-in):
// a client of the program's own kind (an https client, or the artwork
// client) that reaches the local server instead of the service.
template <class Server, class Settings = https::ClientSettings>
Settings pointed_at(const Server& server, Settings settings = {}) {
    settings.origin = server.origin();
    settings.ca_file = server.ca_file().string();
    return settings;
}

// An API client the way the program talks to the service: its user agent
// and connect time-out.
inline https::ClientSettings api_client_settings(
    const HttpServer& server,
    std::chrono::milliseconds request_timeout = std::chrono::seconds(10)) {
    return pointed_at(server, {.user_agent = std::string(backend::kUserAgent),
                               .connect_timeout = backend::kApiConnectTimeout,
                               .request_timeout = request_timeout});
}

}  // namespace test_support
