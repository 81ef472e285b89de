// Feeds arbitrary bytes to every reader of the service's replies: the client
// configuration, a workouts page (with and without a request cursor), the
// error body and its sentence, the acknowledgement, the stored credential
// and the Set-Cookie reading. None may crash, hang or read out of bounds,
// and each either yields a value or a sentence.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "native-core/auth/credentials/session_credential.hpp"
#include "native-core/auth/transport/transport.hpp"
#include "native-core/backend.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    if (auto config = backend::parse_app_config(body)) {
        if (!backend::parse_version(config->min_version))
            __builtin_trap();
    }
    if (auto page = transport::read_workouts_page(body, 500)) {
        if (page->next_cursor && (*page->next_cursor == 0 || *page->next_cursor >= 500))
            __builtin_trap();
    }
    (void)transport::read_workouts_page(body, std::nullopt);

    transport::TransportResponse response;
    response.status = size > 0 ? static_cast<std::uint16_t>(400 + data[0] % 40) : 429;
    response.body = std::string(body);
    if (transport::describe_otp_failure(response).empty())
        __builtin_trap();
    (void)transport::read_acknowledgement(body);

    if (auto credential = auth::SessionCredential::from_json(body)) {
        // Whatever form was read writes back and reads again as itself.
        if (auth::SessionCredential::from_json(credential->to_json().dump()) != credential)
            __builtin_trap();
    }

    // The same bytes as a sequence of Set-Cookie values, split at line feeds.
    std::vector<std::string> headers;
    std::size_t start = 0;
    while (start <= body.size()) {
        const auto end = body.find('\n', start);
        headers.emplace_back(body.substr(start, end - start));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    auth::SessionCredential credential{auth::SessionCookie{"v", 10}};
    if (auto changed = transport::absorb_set_cookie(credential, headers, 5, "api.example.test")) {
        if (auto header = credential.header_value(5);
            header && header->find('\n') != std::string::npos) {
            __builtin_trap();
        }
    }
    return 0;
}
