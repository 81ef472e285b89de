// The signed release feed reader. Each input is tried twice: as a feed body
// (which almost never carries a good signature) and as the payload of a
// feed signed here, so that the manifest checks past the signature are
// reached too. The trust record, URL and version readers get the bytes as
// well, and an allowed URL's sent form must stay allowed and unchanged when
// sent again. None may crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "native-app/updates/feed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    static const updates::UpdaterConfig config = [] {
        updates::UpdaterConfig c;
        const base::Ed25519Seed seed{1, 2, 3};
        c.verification_key = base::ed25519_public_key(seed);
        return c;
    }();
    static const base::Ed25519Seed seed{1, 2, 3};
    (void)updates::verify_feed(body, config, 1'700'000'000'000ULL);
    const updates::Envelope signed_feed{
        base::base64_encode(base::as_bytes(body)),
        base::base64_encode(base::sign_ed25519(base::as_bytes(body), seed))};
    (void)updates::verify_feed(updates::write_envelope(signed_feed), config, 1'700'000'000'000ULL);
    (void)updates::parse_accepted_trust(body);
    // The form a URL is sent in is itself allowed, and is its own sent form.
    if (updates::is_allowed_artifact_url(body, size % 2 == 0)) {
        const std::string sent = updates::request_url(body);
        if (!updates::is_allowed_artifact_url(sent, size % 2 == 0) ||
            updates::request_url(sent) != sent)
            __builtin_trap();
    }
    (void)updates::parse_semver(body);
    return 0;
}
