/*
 * Wraps libsodium's base64 and SHA-256 and the kernel's random source behind owning C++ types. The
 * functions share no state, and failure comes back as an empty optional or false, never as a
 * partial result to be used.
 */
#include "auth/codec.hpp"

#include <sys/random.h>

#include <cerrno>

#include <sodium.h>

namespace auth::codec {

std::string base64url_unpadded(std::span<const std::uint8_t> bytes) {
    constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    // The encoded length counts a terminating NUL: 32 bytes need 43 characters, so 44 are
    // allocated and the last is cut off below.
    std::string text(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), variant);
    text.resize(text.size() - 1);  // the encoder's terminating NUL
    return text;
}

std::optional<std::vector<std::uint8_t>> decode_base64url(std::string_view text) {
    // The padded variant insists on exactly the canonical padding; the
    // unpadded one refuses "=" as a foreign character. Both refuse non-zero
    // leftover bits and trailing characters.
    const int variant = text.find('=') != std::string_view::npos
                            ? sodium_base64_VARIANT_URLSAFE
                            : sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    // Rounded up so that a short last group fits: 43 characters give 10 * 3 + 3 = 33 bytes of room
    // for 32 decoded ones.
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                          &end, variant) != 0)
        return std::nullopt;
    // Given an end pointer, sodium reports where it stopped instead of failing on leftover
    // characters, so they are refused here.
    if (end != text.data() + text.size()) return std::nullopt;
    bytes.resize(length);
    return bytes;
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
    std::array<std::uint8_t, 32> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size());
    return digest;
}

bool random_bytes(std::span<std::uint8_t> out) noexcept {
    std::size_t filled = 0;
    while (filled < out.size()) {
        // A call may deliver fewer bytes than asked, so each round requests only the rest.
        const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        filled += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace auth::codec
