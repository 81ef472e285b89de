/*
 * Checks the byte helpers against fixed vectors where there are any, and otherwise against their
 * own inverses or the shape of the result. Two small converters turn readable text into bytes for
 * the expectations, and an enum routes one shared Base64 table to the matching encoder and
 * decoder. The streaming hashers get the same input whole and in pieces, because both ways have to
 * agree. The tests share no state and can run in any order.
 */
#include "native-core/base/bytes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {
namespace bytes_test {

// Reads two digits at a time, so the input must be plain hex digits of even length; a single digit
// left at the end is ignored. Writing the bound as i + 1 < size keeps empty input from wrapping
// the unsigned size below zero.
base::Bytes from_hex(std::string_view hex) {
    base::Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// Copies the characters into an owning vector, because the decoders' results are compared as
// base::Bytes and not as views.
base::Bytes bytes_of(std::string_view text) {
    const auto view = base::as_bytes(text);
    return {view.begin(), view.end()};
}

TEST(Bytes, LowerHex) {
    EXPECT_EQ(base::to_lower_hex(base::Bytes{0x00, 0xAB, 0x0F}), "00ab0f");
    EXPECT_EQ(base::to_lower_hex(base::Bytes{}), "");
    EXPECT_EQ(base::to_lower_hex(std::string_view("\xff\x10", 2)), "ff10");
    EXPECT_EQ(base::to_lower_hex(std::string_view("")), "");
    // The explicit length is needed because a view built from a plain literal would stop at the
    // leading zero byte. Bytes such as 0xa0 also show that values above 0x7f still give exactly
    // two digits where char is signed.
    EXPECT_EQ(base::to_lower_hex(std::string_view("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

TEST(Bytes, Sha256KnownDigestsAndStreaming) {
    EXPECT_EQ(base::to_lower_hex(base::sha256(std::string_view(""))),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(base::to_lower_hex(base::sha256(std::string_view("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // Pieces that straddle the 64-byte block give the digest of the whole.
    const std::string text(200, 'w');
    base::Sha256 hasher;
    // The pieces are 3, 100 and 97 bytes. The first leaves a part-filled block, the second
    // completes it and leaves 39 bytes over, and the third brings the total to 200, which is three
    // full blocks and 8 bytes.
    hasher.update(std::string_view(text).substr(0, 3));
    hasher.update(std::string_view(text).substr(3, 100));
    hasher.update(std::string_view(text).substr(103));
    EXPECT_EQ(hasher.finish(), base::sha256(text));
    // The hasher starts over after finishing.
    hasher.update(std::string_view("abc"));
    EXPECT_EQ(hasher.finish(), base::sha256(std::string_view("abc")));
}

// Selects the alphabet and the padding rule together; decode and encode below must map each value
// to a matching pair of functions.
enum class Form { standard, url_padded, url_unpadded };

// An empty view in bytes means the text is accepted and decodes to nothing, which differs from
// nullopt. The literals convert to views up to their first zero byte, so an expected value with a
// zero byte inside would need an explicit length.
struct Base64Case {
    Form form;
    std::string_view text;
    std::optional<std::string_view> bytes;  // nullopt: refused
};

std::optional<base::Bytes> decode(Form form, std::string_view text) {
    switch (form) {
        case Form::standard:
            return base::base64_decode(text);
        case Form::url_padded:
            return base::base64url_decode_padded(text);
        case Form::url_unpadded:
            return base::base64url_decode_unpadded(text);
    }
    // Reached only by a value outside the enumerators, since each case above returns.
    return std::nullopt;
}

std::string encode(Form form, base::ByteView bytes) {
    switch (form) {
        case Form::standard:
            return base::base64_encode(bytes);
        case Form::url_padded:
            return base::base64url_encode_padded(bytes);
        case Form::url_unpadded:
            return base::base64url_encode_unpadded(bytes);
    }
    return {};
}

TEST(Bytes, Base64AcceptsOnlyCanonicalText) {
    using enum Form;
    // Canonical means one text for each byte string. "Zg==" carries the 8 bits of "f" followed by
    // four zero bits; "Zh==" carries the same 8 bits but leaves 0001 over, so accepting it would
    // give "f" a second spelling.
    const Base64Case cases[] = {
        {standard, "", ""},
        {standard, "Zg==", "f"},
        {standard, "Zm8=", "fo"},
        {standard, "Zm9v", "foo"},
        {standard, "Zm9vYg==", "foob"},
        {standard, "+/8=", "\xfb\xff"},
        {standard, "Zg", std::nullopt},     // padding missing
        {standard, "Zg=", std::nullopt},    // padding short
        {standard, "Zg===", std::nullopt},  // padding long
        {standard, "Z===", std::nullopt},   // one character cannot carry a byte
        {standard, "====", std::nullopt},
        {standard, "Zh==", std::nullopt},      // leftover bits set
        {standard, "Zm9=", std::nullopt},      // leftover bits set
        {standard, "Zg==Zg==", std::nullopt},  // padding inside
        {standard, "Zm=v", std::nullopt},
        {standard, "Zm9v\n", std::nullopt},  // no white space
        {standard, " Zm9v", std::nullopt},
        {standard, "-_8=", std::nullopt},  // URL-safe alphabet
        {url_padded, "-_8=", "\xfb\xff"},
        {url_padded, "Zg==", "f"},
        {url_padded, "Zg", std::nullopt},
        {url_padded, "+/8=", std::nullopt},  // standard alphabet
        {url_padded, "Zh==", std::nullopt},
        {url_unpadded, "", ""},
        {url_unpadded, "Zg", "f"},
        {url_unpadded, "Zm8", "fo"},
        {url_unpadded, "Zm9v", "foo"},
        {url_unpadded, "-_8", "\xfb\xff"},
        {url_unpadded, "Zg==", std::nullopt},  // padding not allowed
        {url_unpadded, "Zm8=", std::nullopt},
        {url_unpadded, "Z", std::nullopt},
        {url_unpadded, "Zm9vY", std::nullopt},
        {url_unpadded, "Zh", std::nullopt},  // leftover bits set
        {url_unpadded, "Zm9", std::nullopt},
        {url_unpadded, "+/8", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const auto got = decode(c.form, c.text);
        // A refused text has no bytes to compare or encode again, so the case ends here.
        if (!c.bytes) {
            EXPECT_FALSE(got.has_value());
            continue;
        }
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, bytes_of(*c.bytes));
        // Canonical text is exactly what the encoder writes.
        EXPECT_EQ(encode(c.form, *got), c.text);
    }
}

TEST(Bytes, Base64RoundTripsEveryTailLength) {
    for (const Form form : {Form::standard, Form::url_padded, Form::url_unpadded}) {
        // Lengths 0 to 70 pass many times through the three possible tails: no byte over, one over
        // (two characters) and two over (three characters).
        for (std::size_t n = 0; n <= 70; ++n) {
            const base::Bytes bytes = base::random_bytes(n);
            const auto text = encode(form, bytes);
            // The decoder's optional is compared directly with the bytes, so a refusal fails the
            // check too. The text is printed because the random input differs from run to run.
            EXPECT_EQ(decode(form, text), bytes) << text;
        }
    }
    // 32 random bytes make the 43-character texts of the sign-in attempt.
    EXPECT_EQ(base::base64url_encode_unpadded(base::random_bytes(32)).size(), 43u);
}

TEST(Bytes, SipHash13MatchesPythonBytesHash) {
    // Python 3.11 with PYTHONHASHSEED=0: hash(b"...") & (2**64-1).
    struct Case {
        std::string input;
        std::uint64_t hash;
    };
    // Holds the bytes 1 to 64 in order; its first eight are used again at the end of this test.
    std::string first64;
    for (int i = 1; i <= 64; ++i) first64 += static_cast<char>(i);
    // Inputs of 7, 8 and 9 bytes fall just below, on and just above the 8-byte word the hash works
    // in, where handling of the tail is most easily wrong.
    const Case cases[] = {
        {"a", 0x407448d2b89b1813ULL},
        {"abc", 0xc03bc3a0042630f2ULL},
        {"abcdefg", 0x6db12aae9070f506ULL},
        {"abcdefgh", 0x3f7b849c0b8e35eaULL},
        {"abcdefghi", 0xf89b34a3d11eb6e5ULL},
        {"hello world!!!!", 0x64aae1333bd4c2acULL},
        {"The quick brown fox jumps over the lazy dog", 0x8df676d3d00c451eULL},
        {first64, 0xad77f22a2b89d9c7ULL},
        {"/home/user/.local/share/com.walkora.desktop", 0xcc7261eef0e032a2ULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(base::siphash13_zero_keys(base::as_bytes(c.input)), c.hash);
        // Written in uneven pieces, the stream hashes the same.
        for (std::size_t split = 0; split <= c.input.size(); split += 3) {
            // A split of 0 makes the first piece empty, and a split equal to the size makes the
            // second one empty, so empty writes must leave the hash unchanged.
            base::SipHasher13 hasher;
            hasher.write(std::string_view(c.input).substr(0, split));
            hasher.write(std::string_view(c.input).substr(split));
            EXPECT_EQ(hasher.finish(), c.hash);
        }
    }
    // A length is written as 8 little-endian bytes.
    base::SipHasher13 by_value;
    // The lowest byte, 01, goes first, so this number is written as 01 02 up to 08, the same bytes
    // as the start of first64.
    by_value.write_u64_le(0x0807060504030201ULL);
    EXPECT_EQ(by_value.finish(), base::siphash13_zero_keys(base::as_bytes(first64.substr(0, 8))));
}

TEST(Bytes, UuidV4Text) {
    const std::string a = base::uuid_v4();
    // The size is asserted first because the fixed positions below index into the text.
    ASSERT_EQ(a.size(), 36u);
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(a[i], '-');
        } else {
            EXPECT_NE(std::string_view("0123456789abcdef").find(a[i]), std::string_view::npos) << a;
        }
    }
    // Position 14 opens the third group and holds the version digit. Position 19 opens the fourth,
    // where the top two bits must be 10, leaving 8, 9, a or b.
    EXPECT_EQ(a[14], '4');
    EXPECT_NE(std::string_view("89ab").find(a[19]), std::string_view::npos) << a;
    EXPECT_NE(a, base::uuid_v4());
}

TEST(Bytes, RandomBytes) {
    EXPECT_EQ(base::random_bytes(0).size(), 0u);
    EXPECT_EQ(base::random_bytes(1000).size(), 1000u);
    // Two equal draws of 32 bytes are possible in theory, but far too unlikely to make this test
    // fail by chance.
    EXPECT_NE(base::random_bytes(32), base::random_bytes(32));
}

TEST(Bytes, Ed25519Verification) {
    // RFC 8032, section 7.1, tests 1 and 2.
    const auto key1 = from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const auto sig1 = from_hex(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
        "f"
        "9b46bd25bf5f0595bbe24655141438e7a100b");
    const auto key2 = from_hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
    const auto sig2 = from_hex(
        "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0"
        "f"
        "11d8c387b2eaeb4302aeeb00d291612bb0c00");
    // The first vector signs an empty message and the second the single byte 0x72, so an empty
    // view has to be accepted as a message.
    const base::Bytes empty;
    const base::Bytes r{0x72};

    EXPECT_TRUE(base::verify_ed25519(empty, sig1, key1));
    EXPECT_TRUE(base::verify_ed25519(r, sig2, key2));

    EXPECT_FALSE(base::verify_ed25519(r, sig1, key1));  // other message
    EXPECT_FALSE(base::verify_ed25519(r, sig2, key1));  // other key
    auto flipped = sig2;
    // Byte 10 lies in the first half of the 64-byte signature, and a single changed bit there must
    // be enough for refusal.
    flipped[10] ^= 0x01;
    EXPECT_FALSE(base::verify_ed25519(r, flipped, key2));  // damaged signature
    // One byte short of 64 for the signature and of 32 for the key: a wrong length has to give
    // false like any other mismatch.
    EXPECT_FALSE(base::verify_ed25519(r, base::ByteView(sig2).first(63), key2));
    EXPECT_FALSE(base::verify_ed25519(r, sig2, base::ByteView(key2).first(31)));
}

TEST(Bytes, Ed25519KeyCheckAndSigning) {
    base::Ed25519Seed seed{};
    // A fresh seed on each run means the derived key, the key check and the signature are tested
    // together on varying input.
    base::fill_random(seed);
    const auto key = base::ed25519_public_key(seed);
    EXPECT_TRUE(base::is_valid_ed25519_public_key(key));
    // The view points into a string literal, which lives as long as the program, so it stays valid
    // for both checks below.
    const auto message = base::as_bytes("release manifest");
    const auto signature = base::sign_ed25519(message, seed);
    EXPECT_TRUE(base::verify_ed25519(message, signature, key));
    EXPECT_FALSE(base::verify_ed25519(base::as_bytes("release manifesT"), signature, key));

    // RFC 8032 test 1's key; the neutral point and a point of order 8; a
    // y coordinate at or above the field prime; wrong lengths.
    EXPECT_TRUE(base::is_valid_ed25519_public_key(
        from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")));
    // The encoding is little-endian, so this is y = 1, the neutral point. It is a point on the
    // curve, which means that checking for a valid point alone would let it through.
    const auto neutral =
        from_hex("0100000000000000000000000000000000000000000000000000000000000000");
    EXPECT_FALSE(base::is_valid_ed25519_public_key(neutral));
    EXPECT_FALSE(base::is_valid_ed25519_public_key(
        from_hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a")));
    EXPECT_FALSE(base::is_valid_ed25519_public_key(
        from_hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")));
    // Lengths 31 and 33 sit on either side of the required 32.
    EXPECT_FALSE(base::is_valid_ed25519_public_key(base::ByteView(key).first(31)));
    EXPECT_FALSE(base::is_valid_ed25519_public_key(base::Bytes(33, 1)));
}

}  // namespace bytes_test
}  // namespace
