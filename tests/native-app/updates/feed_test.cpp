#include "native-app/updates/feed.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "native-app/updates/feed_fixture.hpp"

namespace {
namespace feed_test {

using nlohmann::ordered_json;
using update_fixture::FeedSigner;
using update_fixture::good_manifest;
using update_fixture::kNowMs;

constexpr std::string_view kEnvelope = "The release feed envelope is invalid.";
constexpr std::string_view kPayloadEncoding = "The release feed payload encoding is invalid.";
constexpr std::string_view kSignatureEncoding = "The release feed signature encoding is invalid.";
constexpr std::string_view kSignature = "The release feed signature is invalid.";
constexpr std::string_view kManifest = "The signed release manifest is invalid.";
constexpr std::string_view kDigest = "The signed artifact digest is invalid.";
constexpr std::string_view kMismatch =
    "The signed release manifest does not match this application.";
constexpr std::string_view kExpired =
    "The signed update feed has expired. Try again after it is refreshed.";

// A feed signed with the manifest after `change`.
std::function<std::string(const FeedSigner&)> manifest_with(
    std::function<void(ordered_json&)> change) {
    return [change](const FeedSigner& signer) {
        auto manifest = good_manifest();
        change(manifest);
        return signer.feed_of(manifest);
    };
}

std::function<std::string(const FeedSigner&)> member(std::string key, ordered_json value) {
    return manifest_with([key, value](ordered_json& m) { m[key] = value; });
}

// An envelope whose payload or signature text is given as is.
std::string envelope_text(std::string_view payload, std::string_view signature) {
    return R"({"payload":")" + std::string(payload) + R"(","signature":")" +
           std::string(signature) + R"("})";
}

TEST(VerifyFeed, EachFailureGivesItsSentenceInOrder) {
    const std::string payload = good_manifest().dump();
    const std::string payload_b64 = base::base64_encode(base::as_bytes(payload));
    struct Case {
        const char* name;
        std::function<std::string(const FeedSigner&)> feed;
        std::string_view sentence;
    };
    const std::vector<Case> cases = {
        {"not JSON", [](const FeedSigner&) { return std::string("release"); }, kEnvelope},
        {"empty body", [](const FeedSigner&) { return std::string(); }, kEnvelope},
        {"a third member",
         [&](const FeedSigner& s) {
             return R"({"payload":")" + payload_b64 + R"(","signature":")" +
                    s.signature_base64(payload) + R"(","keyId":"a"})";
         },
         kEnvelope},
        {"a duplicate member",
         [&](const FeedSigner& s) {
             return R"({"payload":")" + payload_b64 + R"(","payload":")" + payload_b64 +
                    R"(","signature":")" + s.signature_base64(payload) + R"("})";
         },
         kEnvelope},
        {"a missing member",
         [&](const FeedSigner&) { return R"({"payload":")" + payload_b64 + R"("})"; }, kEnvelope},
        {"text after the object", [&](const FeedSigner& s) { return s.feed(payload) + " x"; },
         kEnvelope},
        {"payload without its padding",
         [&](const FeedSigner& s) { return envelope_text("QQ", s.signature_base64("A")); },
         kPayloadEncoding},
        {"payload outside the alphabet",
         [&](const FeedSigner& s) {
             return envelope_text("-" + payload_b64.substr(1), s.signature_base64(payload));
         },
         kPayloadEncoding},
        {"payload with trailing bits",
         [&](const FeedSigner& s) { return envelope_text("QR==", s.signature_base64("A")); },
         kPayloadEncoding},
        {"signature without its padding",
         [&](const FeedSigner& s) {
             std::string signature = s.signature_base64(payload);
             signature.pop_back();
             signature.pop_back();
             return envelope_text(payload_b64, signature);
         },
         kSignatureEncoding},
        {"signature of 63 bytes",
         [&](const FeedSigner& s) {
             auto signature = base::sign_ed25519(base::as_bytes(payload), {});
             (void)s;
             return envelope_text(payload_b64,
                                  base::base64_encode(base::ByteView(signature).first(63)));
         },
         kSignature},
        {"signed with another key", [&](const FeedSigner&) { return FeedSigner().feed(payload); },
         kSignature},
        {"signature over other bytes",
         [&](const FeedSigner& s) {
             return envelope_text(payload_b64, s.signature_base64(payload + " "));
         },
         kSignature},
        // A bad manifest under a bad signature: the signature is checked first.
        {"bad manifest, bad signature",
         [&](const FeedSigner&) { return FeedSigner().feed(std::string("[]")); }, kSignature},
        {"payload not JSON", [](const FeedSigner& s) { return s.feed(std::string("x")); },
         kManifest},
        {"an extra member", member("notes", "hello"), kManifest},
        {"a missing member", manifest_with([](ordered_json& m) { m.erase("identity"); }),
         kManifest},
        {"a negative sequence", member("sequence", -1), kManifest},
        {"a float sequence", member("sequence", 5.0), kManifest},
        {"a sequence beyond 64 bits",
         [](const FeedSigner& s) {
             std::string text = good_manifest().dump();
             const auto at = text.find("\"sequence\":5");
             text.replace(at, 12, "\"sequence\":18446744073709551616");
             return s.feed(text);
         },
         kManifest},
        {"a schema beyond 32 bits", member("schema", 4294967296ULL), kManifest},
        {"a digest of 31 bytes",
         member("artifactSha256Base64", base::base64_encode(base::Bytes(31, 1))), kDigest},
        {"a digest of 33 bytes",
         member("artifactSha256Base64", base::base64_encode(base::Bytes(33, 1))), kDigest},
        {"a digest badly encoded", member("artifactSha256Base64", "AAAA"), kDigest},
        {"schema 2", member("schema", 2), kMismatch},
        {"platform Windows", member("platform", "Windows"), kMismatch},
        {"channel Beta", member("channel", "Beta"), kMismatch},
        {"architecture arm64", member("architecture", "aarch64"), kMismatch},
        {"another identity", member("identity", "com.walkora.mobile"), kMismatch},
        {"a version that is no semantic version", member("version", "v0.2"), kMismatch},
        {"sequence 0", member("sequence", 0), kMismatch},
        {"artifactBytes 0", member("artifactBytes", 0), kMismatch},
        {"artifactBytes above the limit", member("artifactBytes", 134'217'729), kMismatch},
        {"an artifact URL with a user name",
         member("artifactUrl", "https://user@downloads.walkora.invalid/a.exe"), kMismatch},
        {"an http artifact URL", member("artifactUrl", "http://downloads.walkora.invalid/a.exe"),
         kMismatch},
        {"an ftp artifact URL", member("artifactUrl", "ftp://downloads.walkora.invalid/a.exe"),
         kMismatch},
        // Not applicable and expired: applicability is checked first.
        {"schema 2 and expired", manifest_with([](ordered_json& m) {
             m["schema"] = 2;
             m["expiresAtMs"] = kNowMs - 1;
         }),
         kMismatch},
        {"expiresAtMs equal to now", member("expiresAtMs", kNowMs), kExpired},
        {"expiresAtMs before now", member("expiresAtMs", 0), kExpired},
    };
    const FeedSigner signer;
    const auto config = update_fixture::config_for(signer);
    for (const auto& c : cases) {
        const auto result = updates::verify_feed(c.feed(signer), config, kNowMs);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.sentence) << c.name;
    }
}

TEST(VerifyFeed, AcceptsAGoodFeedAndTheEdgesOfEachRule) {
    const FeedSigner signer;
    const auto config = update_fixture::config_for(signer);
    const std::vector<std::pair<const char*, ordered_json>> manifests = {
        {"as made", good_manifest()},
        {"artifactBytes at the limit",
         [] {
             auto m = good_manifest();
             m["artifactBytes"] = 134'217'728;
             return m;
         }()},
        {"expiring a millisecond after now",
         [] {
             auto m = good_manifest();
             m["expiresAtMs"] = kNowMs + 1;
             return m;
         }()},
        {"a pre-release with build metadata",
         [] {
             auto m = good_manifest();
             m["version"] = "0.2.0-beta.1+build.7";
             return m;
         }()},
        // The array form holds the members in their listed order.
        {"the array form",
         [] {
             ordered_json array = ordered_json::array();
             const auto object = good_manifest();
             for (const auto& [key, value] : object.items()) array.push_back(value);
             return array;
         }()},
    };
    for (const auto& [name, manifest] : manifests) {
        const std::string payload = manifest.dump();
        const auto release = updates::verify_feed(signer.feed(payload), config, kNowMs);
        ASSERT_TRUE(release) << name << ": " << release.error();
        EXPECT_EQ(release->payload_sha256, base::sha256(payload)) << name;
        base::Sha256Digest sevens{};
        sevens.fill(7);
        EXPECT_EQ(release->artifact_sha256, sevens) << name;
        EXPECT_EQ(release->manifest.sequence, 5u) << name;
    }

    // The signature covers the bytes as sent: white space inside the payload
    // is kept, and the digest is of those bytes.
    const std::string spaced = good_manifest().dump(2);
    const auto release = updates::verify_feed(signer.feed(spaced), config, kNowMs);
    ASSERT_TRUE(release);
    EXPECT_EQ(release->payload_sha256, base::sha256(spaced));

    // A plain-http build accepts http artifacts; the channel is the configured one.
    auto plain = config;
    plain.plain_http_allowed = true;
    plain.channel = "nightly";
    auto manifest = good_manifest();
    manifest["artifactUrl"] = "http://127.0.0.1:8080/a.exe";
    manifest["channel"] = "nightly";
    EXPECT_TRUE(updates::verify_feed(signer.feed_of(manifest), plain, kNowMs));
}

TEST(ArtifactUrl, FollowsTheUrlStandard) {
    struct Case {
        std::string_view url;
        bool https_only;
        bool with_http;
    };
    const Case cases[] = {
        {"https://downloads.walkora.invalid/a.exe", true, true},
        {"HTTPS://Downloads.Walkora.Invalid/A.exe", true, true},
        {"https:downloads.walkora.invalid/a.exe", true, true},  // slashes are optional
        {"https:\\\\downloads.walkora.invalid\\a.exe", true, true},
        {"  https://downloads.walkora.invalid/a.exe\n", true, true},
        {"https://downloads.walkora.invalid:443/a.exe?x=1#y", true, true},
        {"https://downloads.walkora.invalid:/a.exe", true, true},
        {"https://@downloads.walkora.invalid/", true, true},  // empty user info is none
        {"https://[::1]:8443/a.exe", true, true},
        {"https://127.0.0.1/a.exe", true, true},
        {"https://0x7f.1/a.exe", true, true},
        {"https://b\xC3\xBC"
         "cher.example/a.exe",
         true, true},
        {"https://ex%41mple.com/", true, true},
        {"http://downloads.walkora.invalid/a.exe", false, true},
        {"https://user@downloads.walkora.invalid/a.exe", false, false},
        {"https://user:secret@downloads.walkora.invalid/a.exe", false, false},
        {"https://:secret@downloads.walkora.invalid/a.exe", false, false},
        {"http://user@downloads.walkora.invalid/a.exe", false, false},
        {"ftp://downloads.walkora.invalid/a.exe", false, false},
        {"file:///etc/passwd", false, false},
        {"javascript:alert(1)", false, false},
        {"//downloads.walkora.invalid/a.exe", false, false},
        {"/a.exe", false, false},
        {"", false, false},
        {"https://", false, false},
        {"https:///", false, false},
        {"https://user@/a.exe", false, false},
        {"https://exa mple.com/", false, false},
        {"https://exa<mple.com/", false, false},
        {"https://ex%00ample.com/", false, false},
        {"https://downloads.walkora.invalid:65536/", false, false},
        {"https://downloads.walkora.invalid:8a/", false, false},
        {"https://999.1.1.1/", false, false},
        {"https://1.2.3.4.5/", false, false},
        {"https://[::1/", false, false},
        {"https://[:::1]/", false, false},
        {"1https://downloads.walkora.invalid/", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(updates::is_allowed_artifact_url(c.url, false), c.https_only) << c.url;
        EXPECT_EQ(updates::is_allowed_artifact_url(c.url, true), c.with_http) << c.url;
    }
}

TEST(ArtifactUrl, IsSentInTheFormTheHttpClientReads) {
    struct Case {
        std::string_view url;
        std::string_view sent;
    };
    const Case cases[] = {
        {"https://downloads.walkora.invalid/a.exe", "https://downloads.walkora.invalid/a.exe"},
        // Without the slashes libcurl would not find the host at all.
        {"https:downloads.walkora.invalid/a.exe", "https://downloads.walkora.invalid/a.exe"},
        {"http:127.0.0.1:8080/a", "http://127.0.0.1:8080/a"},
        {"HTTPS:/downloads.walkora.invalid/a.exe", "https://downloads.walkora.invalid/a.exe"},
        {"https:\\\\downloads.walkora.invalid\\dir\\a.exe",
         "https://downloads.walkora.invalid/dir/a.exe"},
        {"  https://downloads.walkora.invalid/a\t.exe\n",
         "https://downloads.walkora.invalid/a.exe"},
        {"https://@downloads.walkora.invalid/a.exe", "https://downloads.walkora.invalid/a.exe"},
        {"https://:@downloads.walkora.invalid/a.exe", "https://downloads.walkora.invalid/a.exe"},
        {"https://downloads.walkora.invalid", "https://downloads.walkora.invalid/"},
        {"https://downloads.walkora.invalid?x=1#y", "https://downloads.walkora.invalid/?x=1"},
        {"https://downloads.walkora.invalid/Walkora Setup.exe",
         "https://downloads.walkora.invalid/Walkora%20Setup.exe"},
        {"https://downloads.walkora.invalid/a\"<>`.exe",
         "https://downloads.walkora.invalid/a%22%3C%3E%60.exe"},
        {"https://downloads.walkora.invalid/caf\xC3\xA9.exe",
         "https://downloads.walkora.invalid/caf%C3%A9.exe"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(updates::is_allowed_artifact_url(c.url, true)) << c.url;
        EXPECT_EQ(updates::request_url(c.url), c.sent) << c.url;
        EXPECT_EQ(updates::request_url(c.sent), c.sent) << c.url;
    }
}

TEST(SemVer, ParsesOnlySemanticVersions) {
    for (const auto* good : {"0.1.11", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7",
                             "1.0.0-x.7.z.92", "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85",
                             "1.0.0+01", "1.0.0-a-b--c", "18446744073709551615.0.0"}) {
        EXPECT_TRUE(updates::parse_semver(good)) << good;
    }
    for (const auto* bad : {"", "1", "1.0", "1.0.0.0", "v1.0.0", "01.0.0", "1.00.0", "1.0.0-",
                            "1.0.0+", "1.0.0-01", "1.0.0-a..b", "1.0.0+a..b", "1.0.0-a_b", " 1.0.0",
                            "1.0.0 ", "18446744073709551616.0.0", "1.0.0-\xC3\xA9"}) {
        EXPECT_FALSE(updates::parse_semver(bad)) << bad;
    }
}

TEST(SemVer, OrdersNumbersThenPreReleaseThenBuildMetadata) {
    // Each version orders strictly above the one before it.
    const char* ascending[] = {
        "0.1.10",      "0.1.11-alpha",  "0.1.11-alpha.1", "0.1.11-alpha.beta",
        "0.1.11-beta", "0.1.11-beta.2", "0.1.11-beta.11", "0.1.11-rc.1",
        "0.1.11",      "0.1.11+1",      "0.1.11+01",      "0.1.11+2",
        "0.1.11+10",   "0.1.11+10.1",   "0.1.11+a",       "0.1.11+b",
        "0.1.12",      "0.2.0",         "1.0.0",          "10.0.0",
    };
    for (std::size_t i = 1; i < std::size(ascending); ++i) {
        const auto lower = updates::parse_semver(ascending[i - 1]);
        const auto higher = updates::parse_semver(ascending[i]);
        ASSERT_TRUE(lower && higher) << ascending[i];
        EXPECT_LT(*lower, *higher) << ascending[i - 1] << " < " << ascending[i];
        EXPECT_GT(*higher, *lower) << ascending[i] << " > " << ascending[i - 1];
    }
    EXPECT_EQ(*updates::parse_semver("1.2.3-rc.1+b"), *updates::parse_semver("1.2.3-rc.1+b"));
}

TEST(AcceptedTrust, ReadsOnlyUsableRecords) {
    const std::string digest = update_fixture::digest_base64();
    const auto good = updates::parse_accepted_trust(R"({"sequence":4,"payloadSha256Base64":")" +
                                                    digest + R"("})");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->sequence, 4u);
    EXPECT_TRUE(updates::parse_accepted_trust(R"([4,")" + digest + R"("])"));
    EXPECT_EQ(updates::write_accepted_trust(*good),
              R"({"sequence":4,"payloadSha256Base64":")" + digest + R"("})");

    for (const std::string& bad : std::vector<std::string>{
             R"({"sequence":0,"payloadSha256Base64":")" + digest + R"("})",
             R"({"sequence":4,"payloadSha256Base64":"AAAA"})",
             R"({"sequence":4})",
             R"({"sequence":4,"payloadSha256Base64":")" + digest + R"(","extra":1})",
             R"({"sequence":4,"sequence":5,"payloadSha256Base64":")" + digest + R"("})",
             R"({"sequence":-4,"payloadSha256Base64":")" + digest + R"("})",
             R"({"sequence":"4","payloadSha256Base64":")" + digest + R"("})",
             std::string("null"),
         }) {
        EXPECT_FALSE(updates::parse_accepted_trust(bad)) << bad;
    }
    EXPECT_EQ(updates::trust_file_name("beta"), "update-beta-trust.json");
    EXPECT_EQ(updates::trust_file_name("Beta"), "update-trust.json");
    EXPECT_EQ(updates::trust_file_name("stable"), "update-trust.json");
}

}  // namespace feed_test
}  // namespace
