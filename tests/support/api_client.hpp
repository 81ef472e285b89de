// The settings of an API client that talks to a local test server the way
// the program talks to the service: the server's origin, the program's user
// agent and connect time-out, and the server's throwaway CA (none for an
// HTTP server).
#pragma once

#include <chrono>
#include <string>

#include "native-core/backend.hpp"
#include "native-core/https/client.hpp"
#include "support/http_server.hpp"

namespace test_support {

inline https::ClientSettings api_client_settings(
    const HttpServer& server,
    std::chrono::milliseconds request_timeout = std::chrono::seconds(10)) {
    https::ClientSettings settings;
    settings.origin = server.origin();
    settings.user_agent = std::string(backend::kUserAgent);
    settings.connect_timeout = backend::kApiConnectTimeout;
    settings.request_timeout = request_timeout;
    settings.ca_file = server.ca_file().string();
    return settings;
}

}  // namespace test_support
