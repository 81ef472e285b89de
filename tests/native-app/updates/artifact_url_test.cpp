#include "native-app/updates/artifact_url.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {
namespace artifact_url_test {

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

// The address inside the brackets is read whole: a NUL byte does not end it
// early, so "[::1" followed by a NUL and anything is no address.
TEST(ArtifactUrl, RefusesAnIpv6LiteralWithANulByte) {
    using namespace std::string_view_literals;
    for (const auto url :
         {"https://[::1\0garbage]/a.exe"sv, "https://[::\0]/"sv, "https://[::ffff:1.2.3.4\0]/"sv}) {
        EXPECT_FALSE(updates::is_allowed_artifact_url(url, false));
        EXPECT_FALSE(updates::is_allowed_artifact_url(url, true));
    }
    EXPECT_TRUE(updates::is_allowed_artifact_url("https://[::ffff:1.2.3.4]/"sv, false));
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

}  // namespace artifact_url_test
}  // namespace
