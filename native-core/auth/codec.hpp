// Byte helpers of the account module: base64url, SHA-256 and system
// randomness for the browser sign-in attempt. Pure functions, any thread.
// These stay private to the account module until the shared byte helpers
// of the base library replace them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace auth::codec {

// URL-safe base64 without padding.
std::string base64url_unpadded(std::span<const std::uint8_t> bytes);

// Strict URL-safe base64: canonical "=" padding when the text holds any "=",
// no padding otherwise, and the unused bits of the last character zero.
// Anything else gives none.
std::optional<std::vector<std::uint8_t>> decode_base64url(std::string_view text);

std::array<std::uint8_t, 32> sha256(std::string_view bytes);

// Fills `out` from the system's random source; false when the source fails.
bool random_bytes(std::span<std::uint8_t> out) noexcept;

}  // namespace auth::codec
