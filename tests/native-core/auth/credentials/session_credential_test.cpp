/*
 * Checks a session credential from its arrival in Set-Cookie headers, through its JSON form and
 * the request header built from it, to the clearing of its bytes. A credential holds either a
 * cookie or a bearer token, and a refreshed cookie replaces whichever is there.
 * read_session_cookie works on a plain slot, and absorb_set_cookie applies the same rules to a
 * credential; both leave their target untouched when a reply is refused. The current time is
 * passed in as seconds, so expiry can be tested to the exact second. The memory tests look at raw
 * buffers, so they depend on where std::string keeps its text.
 */
#include "native-core/auth/credentials/session_credential.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "native-core/auth/transport/transport.hpp"

namespace {
namespace session_credential_test {

using auth::Bearer;
using auth::SessionCookie;
using auth::SessionCredential;

constexpr std::int64_t kNow = 1'700'000'000;
// Matched with its exact case: the same name with a small "s" is treated as some other cookie in
// the scope cases.
const std::string kName = "__Secure-better-auth.session_token";

TEST(HeaderValue, BearerAndCookieRules) {
    const std::string token20(20, 'a');
    // No header means that the credential must not be sent; the caller is not told which rule it
    // broke.
    struct Case {
        SessionCredential credential;
        std::optional<std::string> header;
    };
    // A bearer token needs 20 to 1024 characters and passes with letters and digits; 19 letters
    // plus "-" has the right length, so there it is the character that is refused. A cookie value
    // needs 1 to 1024 characters and may hold punctuation such as "!", "." and "~", but no space,
    // quote, backslash, comma, semicolon or line break, which would end the value or the header
    // early. Both forms stop being sent in the second they expire: kNow fails, kNow + 1 passes.
    const std::vector<Case> cases = {
        {{Bearer{token20, kNow + 1}}, "Bearer " + token20},
        {{Bearer{"aZ09aZ09aZ09aZ09aZ09", kNow + 1}}, "Bearer aZ09aZ09aZ09aZ09aZ09"},
        {{Bearer{std::string(19, 'a'), kNow + 1}}, std::nullopt},
        {{Bearer{std::string(1024, 'a'), kNow + 1}}, "Bearer " + std::string(1024, 'a')},
        {{Bearer{std::string(1025, 'a'), kNow + 1}}, std::nullopt},
        {{Bearer{std::string(19, 'a') + "-", kNow + 1}}, std::nullopt},
        {{Bearer{token20, kNow}}, std::nullopt},
        {{SessionCookie{std::string(1024, '!'), kNow + 1}}, kName + "=" + std::string(1024, '!')},
        {{SessionCookie{std::string(1025, 'a'), kNow + 1}}, std::nullopt},
        {{SessionCookie{"", kNow + 1}}, std::nullopt},
        {{SessionCookie{"a b", kNow + 1}}, std::nullopt},
        {{SessionCookie{"a\"b", kNow + 1}}, std::nullopt},
        {{SessionCookie{"a\\b", kNow + 1}}, std::nullopt},
        {{SessionCookie{"a,b", kNow + 1}}, std::nullopt},
        {{SessionCookie{"a;b", kNow + 1}}, std::nullopt},
        {{SessionCookie{"a\r\nb", kNow + 1}}, std::nullopt},
        {{SessionCookie{"v.1~x", kNow}}, std::nullopt},
        {{SessionCookie{"v.1~x", kNow + 1}}, kName + "=v.1~x"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.credential.header_value(kNow), c.header);
}

TEST(CredentialJson, BothFormsRoundTripAndUntaggedFailure) {
    // The negative expiry shows that JSON carries a credential unchanged even when it has long
    // expired; only header_value looks at the time.
    const SessionCredential cookie{SessionCookie{"abc", -5}};
    EXPECT_EQ(cookie.to_json().dump(), R"({"value":"abc","expires_at":-5})");
    const SessionCredential bearer{Bearer{"tok", 9}};
    EXPECT_EQ(bearer.to_json().dump(), R"({"token":"tok","expires_at":9})");
    for (const auto& credential : {cookie, bearer}) {
        EXPECT_EQ(SessionCredential::from_json(credential.to_json().dump()), credential);
    }

    // Making sure first that the text is valid JSON means a refusal below comes from the content
    // and not from a typing error in the test.
    const auto read = [](std::string_view text) {
        EXPECT_TRUE(nlohmann::json::accept(text)) << text;
        return SessionCredential::from_json(text);
    };
    // With both "value" and "token" present the two forms would each match, so the order in which
    // they are tried decides, and the token is dropped.
    EXPECT_EQ(read(R"({"token":"t","value":"v","expires_at":1})")->form.index(),
              0u);  // cookie form first
    // The largest signed 64-bit number is still a valid expiry; one more, in the list below, is
    // not.
    EXPECT_EQ(read(R"({"token":"t","expires_at":9223372036854775807,"x":null})"),
              (SessionCredential{Bearer{"t", 9223372036854775807}}));
    // Whatever the cause, the reader reports the same sentence, because by then both forms have
    // been tried and neither fitted.
    for (std::string_view bad :
         {R"({"value":"v"})", R"({"value":"v","expires_at":1.0})", R"({"value":1,"expires_at":1})",
          R"({"value":"v","value":"w","expires_at":1})",
          R"({"token":"t","expires_at":9223372036854775808})", R"(null)", R"("v")"}) {
        const auto result = read(bad);
        ASSERT_FALSE(result) << bad;
        EXPECT_EQ(result.error(),
                  "data did not match any variant of untagged enum SessionCredential");
    }
}

const std::string kHost = "api.example.test";

// One reply and its outcome. A reply may carry several Set-Cookie headers, which are judged
// together and not one at a time.
struct CookieCase {
    std::vector<std::string> headers;
    // True when the session cookie was in the reply, even if it was a removal; false when it was
    // not; an error when the reply was refused.
    base::Result<bool> found;
    transport::CookieSlot slot;  // what the slot holds afterwards
};

// The slot every case starts from, which a refused reply leaves as it was.
const transport::CookieSlot kUnchanged{"old", kNow + 50};

void check_cookie_cases(const std::vector<CookieCase>& cases) {
    for (const auto& c : cases) {
        // A new copy for each case, so that one case's cookie cannot be taken for the next one's
        // result.
        transport::CookieSlot slot = kUnchanged;
        const auto result = transport::read_session_cookie(c.headers, slot, kNow, kHost);
        const std::string label = c.headers.empty() ? "<none>" : c.headers.front();
        // Has to stop here on a mismatch: the lines below read the value or the error of both
        // results, and that side must exist in each.
        ASSERT_EQ(result.has_value(), c.found.has_value()) << label;
        if (result)
            EXPECT_EQ(*result, *c.found) << label;
        else
            EXPECT_EQ(result.error(), c.found.error()) << label;
        // Compared after a refusal too, which shows that nothing was written before the failing
        // header was reached.
        EXPECT_EQ(slot.value, c.slot.value) << label;
        EXPECT_EQ(slot.expires_at, c.slot.expires_at) << label;
    }
}

TEST(ReadSessionCookie, ScopeRules) {
    const std::string scoped = "; Secure; HttpOnly";
    const base::Result<bool> wrong_scope =
        base::fail("The server returned an incorrectly scoped auth cookie.");
    // Domain may be absent or name the host itself, with leading dots ignored; a parent domain is
    // refused, and so is the host in capitals, although attribute names may be in any case. Path
    // may be absent or "/". Secure and HttpOnly are both required. One badly scoped session cookie
    // spoils the whole reply, even after a good one. Cookies with other names are passed over
    // before their scope is looked at, so their Domain and Path do not matter.
    check_cookie_cases({
        {{kName + "=v; Max-Age=60" + scoped}, true, {"v", kNow + 60}},
        {{kName + "=v; Max-Age=60; Domain=api.example.test; Path=/" + scoped},
         true,
         {"v", kNow + 60}},
        {{kName + "=v; Max-Age=60; Domain=.api.example.test" + scoped}, true, {"v", kNow + 60}},
        {{kName + "=v; Max-Age=60; Domain=..api.example.test" + scoped}, true, {"v", kNow + 60}},
        {{kName + "=v; max-age=60; domain=api.example.test; SECURE; httponly"},
         true,
         {"v", kNow + 60}},
        {{kName + "=v; Max-Age=60; Domain=API.EXAMPLE.TEST" + scoped}, wrong_scope, kUnchanged},
        {{kName + "=v; Max-Age=60; Domain=example.test" + scoped}, wrong_scope, kUnchanged},
        {{kName + "=v; Max-Age=60; Path=/api" + scoped}, wrong_scope, kUnchanged},
        {{kName + "=v; Max-Age=60; HttpOnly"}, wrong_scope, kUnchanged},
        {{kName + "=v; Max-Age=60; Secure"}, wrong_scope, kUnchanged},
        {{kName + "=v; Max-Age=60" + scoped, kName + "=w; Max-Age=60; Secure"},
         wrong_scope,
         kUnchanged},
        {{kName + "=v; Max-Age=0; Domain=evil.test"},
         wrong_scope,
         kUnchanged},  // scope first, even for a removal
        {{"other=v; Domain=evil.test; Path=/x"}, false, {"old", kNow + 50}},
        {{"__secure-better-auth.session_token=v; Max-Age=60"}, false, {"old", kNow + 50}},
        {{}, false, {"old", kNow + 50}},
    });
}

// A removal is reported as found, with an empty value and expiry 0. It results from a lifetime
// that is zero, negative, past, missing or unreadable, and from an empty value. Max-Age wins over
// Expires: a date in 2020 with Max-Age=10 gives kNow + 10. Adding the largest Max-Age to kNow
// would overflow, so the sum stops at INT64_MAX, and so does a number too long for 64 bits.
// Expires is read in three date formats, and 22:13:20 is already past while 22:13:21 gives kNow +
// 1.
TEST(ReadSessionCookie, ExpiryValueAndSyntax) {
    const std::string scoped = "; Secure; HttpOnly";
    // The limits are those of header_value, 1024 bytes and no space, quote or backslash, so a
    // value that could not be sent back is not stored.
    const base::Result<bool> bad_value =
        base::fail("The server returned an invalid auth cookie value.");
    // A header without "=" or without a name fails the reply even though it cannot be the session
    // cookie: the syntax is checked before the name. When the session cookie is repeated, the last
    // one counts, so "second" with kNow + 120 replaces "first", and a later removal also wins. A
    // later bad value discards the earlier good one as well.
    const base::Result<bool> unparsable = base::fail("The server returned an invalid auth cookie.");
    // Tue, 14 Nov 2023 22:13:20 GMT is kNow.
    check_cookie_cases({
        {{kName + "=v; Max-Age=0" + scoped}, true, {"", 0}},
        {{kName + "=v; Max-Age=-5" + scoped}, true, {"", 0}},
        {{kName + "=v" + scoped}, true, {"", 0}},  // neither Max-Age nor Expires
        {{kName + "=v; Expires=Tue, 14 Nov 2023 22:13:20 GMT" + scoped}, true, {"", 0}},
        {{kName + "=v; Expires=Tue, 14 Nov 2023 22:13:21 GMT" + scoped}, true, {"v", kNow + 1}},
        {{kName + "=v; Expires=Tuesday, 14-Nov-23 22:13:21 GMT" + scoped}, true, {"v", kNow + 1}},
        {{kName + "=v; Expires=Tue Nov 14 22:13:21 2023" + scoped}, true, {"v", kNow + 1}},
        {{kName + "=v; Expires=Wed, 01 Jan 2020 00:00:00 GMT" + scoped}, true, {"", 0}},
        {{kName + "=v; Expires=not a date" + scoped}, true, {"", 0}},
        {{kName + "=v; Expires=Wed, 01 Jan 2020 00:00:00 GMT; Max-Age=10" + scoped},
         true,
         {"v", kNow + 10}},
        {{kName + "=v; Max-Age=99999999999999999999" + scoped}, true, {"v", INT64_MAX}},
        {{kName + "=v; Max-Age=9223372036854775807" + scoped}, true, {"v", INT64_MAX}},
        {{kName + "=; Max-Age=60" + scoped}, true, {"", 0}},
        {{kName + "=" + std::string(1024, 'x') + "; Max-Age=60" + scoped},
         true,
         {std::string(1024, 'x'), kNow + 60}},
        {{kName + "=" + std::string(1025, 'x') + "; Max-Age=60" + scoped}, bad_value, kUnchanged},
        {{kName + "=a\"b; Max-Age=60" + scoped}, bad_value, kUnchanged},
        {{kName + "=a b; Max-Age=60" + scoped}, bad_value, kUnchanged},
        {{kName + "=a\\b; Max-Age=60" + scoped}, bad_value, kUnchanged},
        {{"no-equals-sign; Secure"}, unparsable, kUnchanged},
        {{"=v; Secure"}, unparsable, kUnchanged},
        {{kName + "=first; Max-Age=60" + scoped, kName + "=second; Max-Age=120" + scoped},
         true,
         {"second", kNow + 120}},
        {{kName + "=first; Max-Age=60" + scoped, kName + "=x; Max-Age=0" + scoped}, true, {"", 0}},
        {{kName + "=first; Max-Age=60" + scoped, kName + "=a b; Max-Age=60" + scoped},
         bad_value,
         kUnchanged},
    });
}

TEST(AbsorbSetCookie, RefreshReplacesEitherForm) {
    const std::vector<std::string> refresh = {kName + "=new; Max-Age=100; Secure; HttpOnly"};
    SessionCredential bearer{Bearer{std::string(20, 'b'), kNow + 5}};
    // The result says whether the reply touched the credential. The bearer token is gone
    // afterwards, since the credential changes its form to hold the cookie.
    auto changed = transport::absorb_set_cookie(bearer, refresh, kNow, kHost);
    ASSERT_TRUE(changed);
    EXPECT_TRUE(*changed);
    EXPECT_EQ(bearer, (SessionCredential{SessionCookie{"new", kNow + 100}}));

    SessionCredential cookie{SessionCookie{"old", kNow + 5}};
    changed =
        transport::absorb_set_cookie(cookie, std::vector<std::string>{"other=x"}, kNow, kHost);
    ASSERT_TRUE(changed);
    // False tells the caller that there is nothing new to save.
    EXPECT_FALSE(*changed);
    EXPECT_EQ(cookie, (SessionCredential{SessionCookie{"old", kNow + 5}}));

    // A removal leaves a credential without a header value.
    changed = transport::absorb_set_cookie(
        cookie, std::vector<std::string>{kName + "=x; Max-Age=0; Secure; HttpOnly"}, kNow, kHost);
    ASSERT_TRUE(changed);
    // A removal counts as a change, although what is left can no longer be sent.
    EXPECT_TRUE(*changed);
    EXPECT_FALSE(cookie.header_value(kNow));

    // A failure anywhere leaves the credential as it was.
    SessionCredential kept{SessionCookie{"old", kNow + 5}};
    // The first header alone would succeed, as above; the second lacks Secure. Keeping "old" shows
    // that the headers take effect together or not at all.
    const std::vector<std::string> mixed = {refresh[0], kName + "=v; Max-Age=1; HttpOnly"};
    const auto failed = transport::absorb_set_cookie(kept, mixed, kNow, kHost);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "The server returned an incorrectly scoped auth cookie.");
    EXPECT_EQ(kept, (SessionCredential{SessionCookie{"old", kNow + 5}}));
}

TEST(AbsorbSetCookie, DefaultHostIsTheCompiledOrigin) {
    SessionCredential credential{SessionCookie{"old", kNow + 5}};
    // No host is passed below, so the Domain has to match the default one; with any other default
    // this would be refused as wrongly scoped.
    const std::vector<std::string> headers = {
        kName + "=new; Max-Age=100; Domain=" + transport::api_host() + "; Secure; HttpOnly"};
    EXPECT_TRUE(transport::absorb_set_cookie(credential, headers, kNow).value());
}

// Whether every byte of [at, at + size) is zero.
bool zeroed(const char* at, std::size_t size) {
    return std::all_of(at, at + size, [](char c) { return c == '\0'; });
}

TEST(SessionCredentialMemory, AMovedOrWipedCredentialKeepsNoSecret) {
    const std::string long_value(200, 'c');
    // The two lengths take different paths through std::string: a short text usually lives inside
    // the object, while 200 characters need a separate buffer that a move can hand over.
    for (const auto& secret : {std::string("short"), long_value}) {
        SCOPED_TRACE(secret.size());
        SessionCredential credential{SessionCookie{secret, kNow + 60}};
        SessionCredential moved = std::move(credential);
        EXPECT_EQ(std::get<SessionCookie>(moved.form).value, secret);
        // NOLINTNEXTLINE(bugprone-use-after-move): the source is left empty on purpose
        EXPECT_EQ(std::get<SessionCookie>(credential.form).value, "");
        // Follows from the value being empty, which header_value refuses; the source keeps its
        // cookie form, or std::get would have thrown.
        EXPECT_FALSE(credential.header_value(kNow));

        // Starting from the bearer form makes the assignment change the form as well as the text.
        SessionCredential copy{Bearer{std::string(32, 'b'), kNow + 60}};
        copy = moved;
        EXPECT_EQ(copy, moved);
        moved.wipe();
        EXPECT_EQ(std::get<SessionCookie>(moved.form).value, "");
        EXPECT_FALSE(moved.header_value(kNow));
        // The copy has its own text, so wiping the source must not reach it.
        EXPECT_EQ(std::get<SessionCookie>(copy.form).value, secret);
    }
}

// The bytes themselves are cleared, not only the length: each way a secret
// leaves a credential is watched through the buffer it was held in, which
// is still this program's (the string's own buffer, or the object's).
TEST(SessionCredentialMemory, TheSecretsBytesAreCleared) {
    const std::string small = "tiny-secret";  // held inside the string object
    const std::string large(200, 'L');        // held in a buffer of its own
    // Returns a reference to the string in the credential; a copy would have a buffer of its own,
    // and the checks below would look at the wrong bytes.
    const auto value_of = [](SessionCredential& credential) -> std::string& {
        return std::get<SessionCookie>(credential.form).value;
    };

    for (const std::string& secret : {small, large}) {
        SCOPED_TRACE(secret.size());
        SessionCredential wiped{SessionCookie{secret, kNow + 60}};
        // Taken before the wipe, which sets the length to zero. The check covers the full
        // capacity, because old text can remain beyond the current length.
        const char* at = value_of(wiped).data();
        const std::size_t capacity = value_of(wiped).capacity();
        wiped.wipe();
        EXPECT_EQ(value_of(wiped).data(), at);  // still its buffer: the view below is valid
        EXPECT_TRUE(zeroed(at, capacity));
    }

    // Moved from: a short text is copied, not taken, and leaves its bytes.
    SessionCredential source{SessionCookie{small, kNow + 60}};
    const char* source_bytes = value_of(source).data();
    SessionCredential taken = std::move(source);
    EXPECT_EQ(value_of(taken), small);
    EXPECT_TRUE(zeroed(source_bytes, small.size()));
    // Move assignment is tried apart from move construction, and here the target also has to give
    // up its bearer form.
    SessionCredential assigned{Bearer{std::string(32, 'b'), kNow + 60}};
    SessionCredential other{SessionCookie{small, kNow + 60}};
    const char* other_bytes = value_of(other).data();
    assigned = std::move(other);
    EXPECT_TRUE(zeroed(other_bytes, small.size()));

    // Overwritten, by a copy or a move of a shorter secret: the old one's
    // tail would stay behind the new one's end.
    for (const bool by_move : {false, true}) {
        SCOPED_TRACE(by_move);
        SessionCredential held{SessionCookie{small, kNow + 60}};
        const char* held_bytes = value_of(held).data();
        SessionCredential shorter{SessionCookie{"ab", kNow + 60}};
        if (by_move)
            held = std::move(shorter);
        else
            held = shorter;
        EXPECT_EQ(value_of(held), "ab");
        // The next check means something only if the string kept its buffer; with a new one,
        // held_bytes would no longer be its text.
        ASSERT_EQ(value_of(held).data(), held_bytes);
        // "ab" and its terminator take bytes 0 to 2, so the remaining 8 of the 11 bytes in
        // "tiny-secret" must be zero.
        EXPECT_TRUE(zeroed(held_bytes + 3, small.size() - 3));
    }

    // Dropped: the object's own storage outlives it here. A string that
    // is merely emptied loses only its first byte.
    alignas(SessionCredential) unsigned char storage[sizeof(SessionCredential)];
    // Building the object in a plain byte array and calling the destructor by hand ends the object
    // without releasing the bytes, so they can still be read.
    auto* dropped = new (storage) SessionCredential{SessionCookie{small, kNow + 60}};
    dropped->~SessionCredential();
    // Covers the whole object, so the test need not know where in it the string keeps its text.
    const std::string_view bytes(reinterpret_cast<const char*>(storage), sizeof storage);
    // Searches from the second character on, "iny-secret", because clearing just the first byte
    // would already hide the full word.
    EXPECT_EQ(bytes.find(small.substr(1)), std::string_view::npos);
}

}  // namespace session_credential_test
}  // namespace
