/*
 * Converts bytes to hex and base64 text and back, and provides SHA-256, SipHash-1-3, Ed25519
 * signatures, random bytes and random UUIDs. The public base64 functions are thin choices of
 * alphabet and padding over one encode and decode pair. SHA-256 and Ed25519 come from libsodium,
 * which must be initialised before use, while randomness is read straight from the kernel.
 * Malformed base64 or a bad signature is an ordinary negative result, but a failing library or
 * random source stops the program.
 */
#include "native-core/base/bytes.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <bit>
#include <cerrno>

#include "native-core/base/panic.hpp"

namespace base {
namespace {

// Sha256 casts its state_ bytes to this libsodium struct, so the build must stop if a library
// release makes the struct larger than 112 bytes or more strictly aligned than 8.
static_assert(sizeof(crypto_hash_sha256_state) <= sizeof(std::array<std::uint8_t, 112>));
static_assert(alignof(crypto_hash_sha256_state) <= 8);

// libsodium picks its implementations once per process; every entry point
// that uses it goes through here first.
void ensure_sodium() {
    // sodium_init returns 0 on first success, 1 when already initialised and -1 on failure, so any
    // non-negative value will do.
    static const bool ready = sodium_init() >= 0;
    check(ready, "libsodium could not be initialised");
}

constexpr char kHexDigits[] = "0123456789abcdef";

// ---- base64 ----

constexpr char kStandardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// With `forbidden`, decode strips nothing, so an "=" is refused as a character outside the
// alphabet.
enum class Padding { required, forbidden };

// Splits each three bytes into four 6-bit digits; one or two leftover bytes are filled up with
// zero bits. The single byte "M" (77) becomes the group 0x4D0000, whose first digits are 19 and
// 16, giving "TQ==" or, unpadded, "TQ".
std::string encode(ByteView bytes, const char* alphabet, Padding padding) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters, which is also enough for
    // the unpadded form.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 3 because size() - 3 would wrap around for inputs shorter than three bytes.
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += alphabet[(group >> 6) & 63];
        out += alphabet[group & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        if (padding == Padding::required)
            out += "==";
    } else if (rest == 2) {
        const std::uint32_t group =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += alphabet[(group >> 6) & 63];
        if (padding == Padding::required)
            out += '=';
    }
    return out;
}

// The alphabets share their first 62 characters, so only the last two are looked up. This is why
// "+" and "/" are refused in URL text, and "-" and "_" in standard text.
int digit_value(char c, const char* alphabet) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == alphabet[62])
        return 62;
    if (c == alphabet[63])
        return 63;
    return -1;
}

// Collects 6 bits per character and emits a byte whenever 8 are ready. "TQ==" has two data
// characters, 19 and 16: the accumulator becomes 19 * 64 + 16 = 1232, the byte is 1232 >> 4 = 77
// and 0 remains. "TR==" would leave 1 and is refused. Empty text yields empty bytes, not a
// failure.
std::optional<Bytes> decode(std::string_view text, const char* alphabet, Padding padding) {
    std::size_t data_length = text.size();
    if (padding == Padding::required) {
        if (text.size() % 4 != 0)
            return std::nullopt;
        while (data_length > 0 && text[data_length - 1] == '=') --data_length;
        // At most two "=" can pad a group; "A===" carries fewer than 8 bits.
        if (text.size() - data_length > 2)
            return std::nullopt;
    }
    // Two characters are the least that can carry a byte.
    if (data_length % 4 == 1)
        return std::nullopt;

    Bytes out;
    out.reserve(data_length / 4 * 3 + 2);
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_length; ++i) {
        const int value = digit_value(text[i], alphabet);
        if (value < 0)
            return std::nullopt;  // also "=" inside the data
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(accumulator >> bits));
            // Drops the bits just emitted. Fewer than 8 stay pending, so the accumulator cannot
            // overflow, and what is left after the loop is exactly the surplus tested below.
            accumulator &= (1U << bits) - 1;
        }
    }
    // Only one encoding of the bytes is accepted: the bits the last character
    // carries beyond the data must be zero.
    if (accumulator != 0)
        return std::nullopt;
    return out;
}

}  // namespace

std::string to_lower_hex(ByteView bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out += kHexDigits[b >> 4];
        out += kHexDigits[b & 0x0F];
    }
    return out;
}

std::string to_lower_hex(std::string_view bytes) {
    return to_lower_hex(as_bytes(bytes));
}

// ---- SHA-256 ----

Sha256Digest sha256(ByteView bytes) {
    ensure_sodium();
    Sha256Digest digest{};
    crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
    return digest;
}

Sha256Digest sha256(std::string_view bytes) {
    return sha256(as_bytes(bytes));
}

Sha256::Sha256() {
    ensure_sodium();
    crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(state_.data()));
}

// May be called any number of times; the digest depends on the joined bytes, not on how they were
// split.
void Sha256::update(ByteView bytes) {
    crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_.data()),
                              bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
    auto* state = reinterpret_cast<crypto_hash_sha256_state*>(state_.data());
    Sha256Digest digest{};
    crypto_hash_sha256_final(state, digest.data());
    // Starts the state afresh, so the same object can hash another message after finish.
    crypto_hash_sha256_init(state);
    return digest;
}

// ---- base64 ----

std::string base64_encode(ByteView bytes) {
    return encode(bytes, kStandardAlphabet, Padding::required);
}

std::optional<Bytes> base64_decode(std::string_view text) {
    return decode(text, kStandardAlphabet, Padding::required);
}

std::string base64url_encode_padded(ByteView bytes) {
    return encode(bytes, kUrlAlphabet, Padding::required);
}

std::optional<Bytes> base64url_decode_padded(std::string_view text) {
    return decode(text, kUrlAlphabet, Padding::required);
}

std::string base64url_encode_unpadded(ByteView bytes) {
    return encode(bytes, kUrlAlphabet, Padding::forbidden);
}

std::optional<Bytes> base64url_decode_unpadded(std::string_view text) {
    return decode(text, kUrlAlphabet, Padding::forbidden);
}

// ---- randomness ----

void fill_random(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // Large requests may come back short; signals may interrupt a wait
        // for the pool at early boot.
        const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            panic("the system random source failed");
        }
        done += static_cast<std::size_t>(got);
    }
}

Bytes random_bytes(std::size_t count) {
    Bytes out(count);
    fill_random(out);
    return out;
}

// After the fixed bits are set, 122 random bits remain. The third group therefore begins with "4"
// and the fourth with "8", "9", "a" or "b". The 32 hex digits are cut 8-4-4-4-12, and four dashes
// make 36 characters.
std::string uuid_v4() {
    std::array<std::uint8_t, 16> bytes{};
    fill_random(bytes);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    const std::string hex = to_lower_hex(ByteView(bytes));
    std::string out;
    out.reserve(36);
    out.append(hex, 0, 8).append("-");
    out.append(hex, 8, 4).append("-");
    out.append(hex, 12, 4).append("-");
    out.append(hex, 16, 4).append("-");
    out.append(hex, 20, 12);
    return out;
}

// ---- SipHash-1-3 ----

namespace {

// The rotation counts and the order of these steps define the hash, so changing one changes every
// result. The additions are meant to wrap at 64 bits.
struct SipState {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
};

}  // namespace

// The word goes into v3 before the round and into v0 after it; both are part of the algorithm.
void SipHasher13::compress(std::uint64_t word) {
    SipState s{v0_, v1_, v2_, v3_};
    s.v3 ^= word;
    s.round();  // one compression round: the "1" of 1-3
    s.v0 ^= word;
    v0_ = s.v0;
    v1_ = s.v1;
    v2_ = s.v2;
    v3_ = s.v3;
}

// Packs bytes into tail_ with the first byte lowest and compresses once eight are there. A write
// of 3 bytes followed by one of 5 gives the same word as a single write of 8, so the split between
// calls does not affect the hash.
void SipHasher13::write(ByteView bytes) {
    length_ += bytes.size();
    for (const std::uint8_t b : bytes) {
        tail_ |= std::uint64_t{b} << (8 * tail_length_);
        if (++tail_length_ == 8) {
            compress(tail_);
            tail_ = 0;
            tail_length_ = 0;
        }
    }
}

void SipHasher13::write_u64_le(std::uint64_t value) {
    std::array<std::uint8_t, 8> le{};
    // Shifting fixes the byte order on every host. Going through write also lets the value
    // straddle a partly filled tail.
    for (std::size_t i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(value >> (8 * i));
    write(ByteView(le));
}

std::uint64_t SipHasher13::finish() const {
    // At most 7 bytes are pending, which fill the low 56 bits, so the length's low byte fits above
    // them. After 9 bytes the top byte is 9 and the lowest is the ninth byte.
    const std::uint64_t last = ((length_ & 0xFF) << 56) | tail_;
    // Works on a copy, so finish changes nothing and writing can continue afterwards.
    SipState s{v0_, v1_, v2_, v3_};
    s.v3 ^= last;
    s.round();
    s.v0 ^= last;
    s.v2 ^= 0xFF;
    for (int i = 0; i < 3; ++i) s.round();  // three finalisation rounds
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash13_zero_keys(ByteView bytes) {
    SipHasher13 hasher;
    hasher.write(bytes);
    return hasher.finish();
}

// ---- Ed25519 ----

bool verify_ed25519(ByteView message, ByteView signature, ByteView public_key) {
    // libsodium receives bare pointers and assumes 64 and 32 bytes, so a shorter view would be
    // read past its end.
    if (signature.size() != crypto_sign_BYTES || public_key.size() != crypto_sign_PUBLICKEYBYTES)
        return false;
    ensure_sodium();
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                       public_key.data()) == 0;
}

bool is_valid_ed25519_public_key(ByteView public_key) {
    if (public_key.size() != crypto_core_ed25519_BYTES)
        return false;
    ensure_sodium();
    // The right length is not enough: libsodium also refuses encodings that are not canonical,
    // points outside the main subgroup and points of small order.
    return crypto_core_ed25519_is_valid_point(public_key.data()) == 1;
}

namespace {

// The expanded secret key of a seed; wiped by the caller.
std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> expand_seed(const Ed25519Seed& seed,
                                                                 Ed25519PublicKey& public_key) {
    ensure_sodium();
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
    check(crypto_sign_seed_keypair(public_key.data(), secret.data(), seed.data()) == 0,
          "an Ed25519 key pair could not be made");
    return secret;
}

}  // namespace

Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed) {
    Ed25519PublicKey public_key{};
    auto secret = expand_seed(seed, public_key);
    // An ordinary memset just before the array goes out of scope may be optimised away;
    // sodium_memzero is not.
    sodium_memzero(secret.data(), secret.size());
    return public_key;
}

Ed25519Signature sign_ed25519(ByteView message, const Ed25519Seed& seed) {
    Ed25519PublicKey public_key{};
    auto secret = expand_seed(seed, public_key);
    Ed25519Signature signature{};
    const int signed_ok = crypto_sign_detached(signature.data(), nullptr, message.data(),
                                               message.size(), secret.data());
    // Wiped before the result is checked, so the secret key is cleared whether or not signing
    // worked.
    sodium_memzero(secret.data(), secret.size());
    check(signed_ok == 0, "an Ed25519 signature could not be made");
    return signature;
}

}  // namespace base
