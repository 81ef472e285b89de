/*
 * Checks the backend helpers that validate version strings and content types and parse the app
 * config, then the shared HTTPS clients and the origin rules they are built under. The config
 * tests build their JSON from a common set of required keys and look at either the parsed fields
 * or the exact error sentence. They draw one line throughout: a fault in a required key or in the
 * JSON itself refuses the whole config, while a fault confined to an optional section only drops
 * that section.
 */
#include "native-core/backend.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
namespace backend_test {

// A version is exactly three runs of decimal digits joined by dots, with no sign, blank or suffix.
TEST(ParseVersion, AcceptsOnlyThreeDecimalParts) {
    struct Case {
        std::string text;
        bool valid;
    };
    // Each part must fit 32 unsigned bits, so 4294967295 passes and 4294967296 doesn't. The two
    // zero-padded rows at the end both amount to 1.2.3, so only their length separates them: 32
    // bytes is the most allowed.
    const std::vector<Case> cases = {
        {"1.2.3", true},
        {"0.0.0", true},
        {"007.08.09", true},  // leading zeros are allowed
        {"4294967295.0.0", true},
        {"1.2", false},
        {"1.2.3.4", false},
        {"1.2.x", false},
        {"1..3", false},
        {"1.2.3-beta", false},
        {"4294967296.0.0", false},
        {"+1.2.3", false},
        {"-1.2.3", false},
        {" 1.2.3", false},
        {"1.2.3 ", false},
        {"", false},
        {"1.2.", false},
        {"00000000000000000000000000001.2.3", false},  // 33 bytes
        {"0000000000000000000000000001.2.3", true},    // 32 bytes
    };
    for (const auto& c : cases) EXPECT_EQ(backend::parse_version(c.text), c.valid) << c.text;
}

// Parameters after the semicolon are ignored, and the spaces and tabs around the media type are
// trimmed before comparing.
TEST(JsonContentType, CutAtSemicolonTrimmedComparedExactly) {
    EXPECT_TRUE(backend::is_json_content_type("application/json"));
    EXPECT_TRUE(backend::is_json_content_type("application/json; charset=utf-8"));
    EXPECT_TRUE(backend::is_json_content_type(" \tapplication/json \t;x"));
    // The comparison is case-sensitive, so a reply that spells the type with capitals isn't taken
    // as JSON.
    EXPECT_FALSE(backend::is_json_content_type("Application/JSON"));
    EXPECT_FALSE(backend::is_json_content_type("text/html"));
    EXPECT_FALSE(backend::is_json_content_type("application/json+x"));
    EXPECT_FALSE(backend::is_json_content_type(""));
    // A reply without the header is treated as not JSON; there is no default type.
    EXPECT_FALSE(backend::is_json_content_type(std::nullopt));
    EXPECT_FALSE(backend::is_json_content_type("application/json\x80"));
}

// Left without braces so that config_with can append further keys to the same object.
constexpr std::string_view kRequired =
    R"("minVersion":"1.2.3","emailOtpEnabled":true,"riotOauthSignInEnabled":false,"ddragonVersion":"14.1.1")";

// Adds the extra text unchecked, so callers can also produce duplicate keys or broken JSON on
// purpose.
std::string config_with(std::string_view extra) {
    std::string body = "{" + std::string(kRequired);
    // The comma is added only when something follows, because JSON doesn't allow one before the
    // closing brace.
    if (!extra.empty())
        body += "," + std::string(extra);
    return body + "}";
}

// Optional sections that aren't sent leave their fields empty; that isn't an error.
TEST(ParseAppConfig, RequiredKeysOnlyHasNoSections) {
    const auto config = backend::parse_app_config(config_with(""));
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->min_version, "1.2.3");
    EXPECT_TRUE(config->email_otp_enabled);
    EXPECT_FALSE(config->riot_oauth_sign_in_enabled);
    EXPECT_EQ(config->ddragon_version, "14.1.1");
    EXPECT_FALSE(config->desktop_auth);
    EXPECT_FALSE(config->play_sessions);
    EXPECT_FALSE(config->desktop_movement_steps);
}

TEST(ParseAppConfig, ReadsSectionsInBothForms) {
    // Unknown keys are skipped both inside a section and at the top level, and even the repeated
    // "a" within "unknown" does no harm. 4294967295 is the largest section version that fits.
    const auto config = backend::parse_app_config(config_with(
        R"("desktopAuth":{"version":1,"google":true,"riot":false,"apple":true,"emailOtp":false,"extra":[1]},)"
        R"("playSessions":[3],"desktopMovementSteps":{"version":4294967295},"unknown":{"a":1,"a":2})"));
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->desktop_auth, (backend::DesktopAuth{1, true, false, true, false}));
    EXPECT_EQ(config->play_sessions, backend::PlaySessionsCapability{3});
    EXPECT_EQ(config->desktop_movement_steps, backend::DesktopMovementStepsCapability{4294967295u});

    // In the positional form the four required values come first and the sections follow. Here the
    // second section is null and the third is left off the end; both count as absent.
    const auto array =
        backend::parse_app_config(R"(["1.2.3",false,true,"1.0.0",[2,false,true,false,true],null])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->desktop_auth, (backend::DesktopAuth{2, false, true, false, true}));
    EXPECT_FALSE(array->play_sessions);
    EXPECT_FALSE(array->desktop_movement_steps);
}

// Each entry is valid JSON that breaks one rule for a section. The config must still load, so a
// section this client can't read doesn't cost it the required settings.
TEST(ParseAppConfig, BadSectionCountsAsAbsent) {
    // The rows cover missing keys, arrays of the wrong length, 1 in place of true, 1.0 or "1" in
    // place of an integer, versions outside 0 to 4294967295, and a key repeated inside the
    // section.
    const std::vector<std::string> sections = {
        R"("desktopAuth":null)",
        R"("desktopAuth":{"version":1})",
        R"("desktopAuth":{"google":true,"riot":true,"apple":true,"emailOtp":true})",
        R"("desktopAuth":{"version":1,"google":1,"riot":true,"apple":true,"emailOtp":true})",
        R"("desktopAuth":{"version":1.0,"google":true,"riot":true,"apple":true,"emailOtp":true})",
        R"("desktopAuth":{"version":1,"version":1,"google":true,"riot":true,"apple":true,"emailOtp":true})",
        R"("desktopAuth":[1,true,true,true])",
        R"("desktopAuth":[1,true,true,true,true,true])",
        R"("desktopAuth":"yes")",
        R"("playSessions":{"version":-1})",
        R"("playSessions":{"version":4294967296})",
        R"("playSessions":[1,2])",
        R"("playSessions":[])",
        R"("desktopMovementSteps":{"version":"1"})",
        R"("desktopMovementSteps":1)",
    };
    for (const auto& section : sections) {
        const auto config = backend::parse_app_config(config_with(section));
        ASSERT_TRUE(config) << section << ": " << config.error();
        EXPECT_FALSE(config->desktop_auth) << section;
        EXPECT_FALSE(config->play_sessions) << section;
        EXPECT_FALSE(config->desktop_movement_steps) << section;
    }
}

// The format sentence covers a body that can't be read into the required shape; the version
// sentence covers a readable body whose minVersion or ddragonVersion fails the three-part rule.
TEST(ParseAppConfig, RefusalsAndTheirSentences) {
    const std::string format = "Production returned an unexpected config format.";
    const std::string versions = "Production returned invalid version metadata.";
    struct Case {
        std::string body;
        std::string sentence;
    };
    // Unlike a bad section, an unclosed one breaks the whole document. The array form needs at
    // least the four required values and takes at most seven, so three and eight are refused. A
    // leading byte order mark is refused too, and the nesting limit applies even under the unknown
    // key "x".
    const std::vector<Case> cases = {
        {R"({"minVersion":"1.2.3","riotOauthSignInEnabled":false,"ddragonVersion":"1.1.1"})",
         format},
        {R"({"minVersion":"1.2.3","emailOtpEnabled":"true","riotOauthSignInEnabled":false,"ddragonVersion":"1.1.1"})",
         format},
        {config_with(R"("minVersion":"1.2.3")"), format},  // given twice
        {config_with(R"("desktopAuth":{)"), format},       // invalid JSON inside a section
        {config_with("") + " x", format},
        {R"(["1.2.3",true,false])", format},
        {R"(["1.2.3",true,false,"1.1.1",null,null,null,null])", format},
        {"", format},
        {"\xEF\xBB\xBF" + config_with(""), format},
        {R"({"minVersion":"1.2.3","emailOtpEnabled":true,"riotOauthSignInEnabled":false,"ddragonVersion":"1.1.1","x":)" +
             std::string(200, '[') + std::string(200, ']') + "}",
         format},  // nested deeper than 128
        {R"({"minVersion":"1.2","emailOtpEnabled":true,"riotOauthSignInEnabled":false,"ddragonVersion":"1.1.1"})",
         versions},
        {R"({"minVersion":"1.2.3","emailOtpEnabled":true,"riotOauthSignInEnabled":false,"ddragonVersion":"v1.1.1"})",
         versions},
    };
    for (const auto& c : cases) {
        const auto config = backend::parse_app_config(c.body);
        ASSERT_FALSE(config) << c.body;
        EXPECT_EQ(config.error(), c.sentence) << c.body;
    }
}

TEST(ParseAppConfig, SizeLimitIsInclusive) {
    std::string body = config_with("");
    // Pads with trailing spaces, which JSON permits, so the content stays valid and only the size
    // changes.
    body.append(backend::kReplyBodyLimit - body.size(), ' ');
    ASSERT_EQ(body.size(), backend::kReplyBodyLimit);
    EXPECT_TRUE(backend::parse_app_config(body));
    // One byte over the limit is enough for a refusal, and it has its own sentence, distinct from
    // the format error.
    body.push_back(' ');
    const auto refused = backend::parse_app_config(body);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Production config response exceeded the size limit.");
}

// The parser doesn't interpret the section's version number, so code that uses the section has to
// check it.
TEST(ParseAppConfig, SecondVersionOfDesktopAuthIsCarriedAsReceived) {
    const auto config = backend::parse_app_config(config_with(
        R"("desktopAuth":{"version":2,"google":true,"riot":true,"apple":true,"emailOtp":true})"));
    ASSERT_TRUE(config);
    ASSERT_TRUE(config->desktop_auth);
    EXPECT_EQ(config->desktop_auth->version, 2u);
}

}  // namespace backend_test
}  // namespace

namespace {
namespace backend_test {

// Compares the returned pointers: repeated calls must hand out the same client, not build a new
// one.
TEST(SharedClients, BuiltOnceWithTheirSettings) {
    const auto api = backend::api_client();
    ASSERT_TRUE(api);
    EXPECT_EQ(api, backend::api_client());
    // shared_api_client gives access to the same instance, not to a second client with equal
    // settings.
    EXPECT_EQ(api, backend::shared_api_client());
    EXPECT_EQ(api->origin(), WALKORA_API_ORIGIN);
    EXPECT_EQ(api->settings().user_agent, "Walkora-Companion/0.1.0");
    EXPECT_EQ(api->settings().connect_timeout, std::chrono::seconds(3));
    EXPECT_EQ(api->settings().request_timeout, std::chrono::seconds(10));
    EXPECT_TRUE(api->settings().ca_file.empty());  // the system trust store

    // The catalog client is a separate instance with longer limits, 5 seconds to connect and 60
    // per request against 3 and 10, so its timeouts don't affect API calls.
    const auto catalog = backend::catalog_client();
    ASSERT_TRUE(catalog);
    EXPECT_NE(catalog, api);
    EXPECT_EQ(catalog, backend::catalog_client());
    EXPECT_EQ(catalog->settings().connect_timeout, std::chrono::seconds(5));
    EXPECT_EQ(catalog->settings().request_timeout, std::chrono::seconds(60));
}

// An origin is a scheme, a host and an optional port; IPv6 hosts are written in brackets.
TEST(SharedClients, OnlyHttpsOriginsWithoutAPath) {
    for (std::string_view origin :
         {"https://api.example.test", "https://127.0.0.1:8443", "https://[::1]:1"}) {
        EXPECT_TRUE(https::is_https_origin(origin)) << origin;
    }
    // Refuses plain HTTP, an empty host, a path, a query, user information, and a port that is
    // empty, not numeric or six digits long.
    for (std::string_view origin :
         {"http://api.example.test", "https://", "https://a/b", "https://a?x", "https://u@a",
          "https://a:", "https://a:x", "https://a:123456"}) {
        EXPECT_FALSE(https::is_https_origin(origin)) << origin;
        // Building a client applies the same rule, so a client can't be made for an origin refused
        // above.
        EXPECT_FALSE(
            https::Client::build(https::ClientSettings{std::string(origin), "ua", {}, {}, {}}));
    }
    // The brackets stay part of the host, so the colons inside "::1" aren't mistaken for the one
    // before the port, which is dropped.
    EXPECT_EQ(https::origin_host("https://[::1]:1"), "[::1]");
    EXPECT_EQ(https::origin_host("https://api.example.test:443"), "api.example.test");
}

}  // namespace backend_test
}  // namespace
