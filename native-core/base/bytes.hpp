// Byte helpers shared by every subsystem: hexadecimal text, SHA-256, strict
// base64 forms, the system's random source, UUID version 4 text, SipHash-1-3
// with zero keys and Ed25519 signature checks.
//
// Called from any thread; nothing here blocks for long or takes a lock of
// ours (libsodium is initialised once, behind a function-local static).
// Randomness comes from getrandom(2); a failing random source is a broken
// system, so it ends the process instead of handing out weak bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, without copying.
inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Two lower-case hexadecimal digits per byte, in byte order, no separator;
// the empty input gives the empty text.
std::string to_lower_hex(ByteView bytes);
std::string to_lower_hex(std::string_view bytes);

// ---- SHA-256 ---------------------------------------------------------------

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(ByteView bytes);
Sha256Digest sha256(std::string_view bytes);

// A digest fed in pieces; the result equals sha256 of the concatenation.
class Sha256 {
  public:
    Sha256();
    void update(ByteView bytes);
    void update(std::string_view bytes) { update(as_bytes(bytes)); }
    // Ends the digest; the hasher starts over afterwards.
    Sha256Digest finish();

  private:
    // Holds libsodium's crypto_hash_sha256_state (104 bytes, 8-aligned)
    // without pulling sodium.h into every includer.
    alignas(8) std::array<std::uint8_t, 112> state_;
};

// ---- base64 ----------------------------------------------------------------
// Encoders write canonical text. Decoders accept only canonical text: the
// right alphabet, no white space, padding exactly as the form demands, and
// zero in the bits the last character carries beyond the data. Anything else
// gives nullopt.

// Standard alphabet ("+", "/"), always padded with "=".
std::string base64_encode(ByteView bytes);
std::optional<Bytes> base64_decode(std::string_view text);

// URL-safe alphabet ("-", "_") with "=" padding to a multiple of 4.
std::string base64url_encode_padded(ByteView bytes);
std::optional<Bytes> base64url_decode_padded(std::string_view text);

// URL-safe alphabet without any "=".
std::string base64url_encode_unpadded(ByteView bytes);
std::optional<Bytes> base64url_decode_unpadded(std::string_view text);

// ---- randomness ------------------------------------------------------------

// Fills `out` from the system's cryptographically secure random source.
void fill_random(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t count);

// 16 random bytes with the version-4 and variant bits set, written as
// lower-case hexadecimal in groups of 8-4-4-4-12 joined by "-" (36 characters).
std::string uuid_v4();

// ---- SipHash-1-3 with both keys zero ---------------------------------------

// Streams bytes into SipHash-1-3; writing in pieces hashes the concatenation.
class SipHasher13 {
  public:
    void write(ByteView bytes);
    void write(std::string_view bytes) { write(as_bytes(bytes)); }
    // Writes the value as 8 little-endian bytes.
    void write_u64_le(std::uint64_t value);
    // The hash of everything written so far; the hasher is left unchanged.
    std::uint64_t finish() const;

  private:
    void compress(std::uint64_t word);
    std::uint64_t v0_ = 0x736f6d6570736575ULL;
    std::uint64_t v1_ = 0x646f72616e646f6dULL;
    std::uint64_t v2_ = 0x6c7967656e657261ULL;
    std::uint64_t v3_ = 0x7465646279746573ULL;
    std::uint64_t tail_ = 0;       // bytes not yet forming a whole word, little-endian
    std::size_t tail_length_ = 0;  // 0..7
    std::uint64_t length_ = 0;     // total bytes written
};

std::uint64_t siphash13_zero_keys(ByteView bytes);

// ---- Ed25519 ---------------------------------------------------------------

// True when `signature` (64 bytes) is a valid Ed25519 signature of `message`
// under `public_key` (32 bytes); wrong sizes give false. Strict: a
// non-canonical scalar, a small-order point R and a small-order or
// non-canonical key are refused.
bool verify_ed25519(ByteView message, ByteView signature, ByteView public_key);

// True when `public_key` is 32 bytes encoding a canonical point of the
// prime-order subgroup other than a small-order one: the form every honest
// key pair has, and the only form a verifier should be built with.
bool is_valid_ed25519_public_key(ByteView public_key);

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// The public key of the key pair made from a 32-byte secret seed.
Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed);
// A signature of `message` by the key pair made from `seed`. For the
// developer tool that signs release feeds and for tests; the program only
// verifies.
Ed25519Signature sign_ed25519(ByteView message, const Ed25519Seed& seed);

}  // namespace base
