/*
 * Pins down how the transport turns a route, an optional credential and an optional JSON body into
 * an HTTPS request, and how it reads what comes back. The request tests build a client on a test
 * origin, call build_request and inspect the URL, method, header order, body and sendable flag
 * without sending anything. Two calls to send_request_blocking cover failures that come back as
 * errors. The remaining tests pass literal text to the helpers for OS version, device model, OTP
 * failures, acknowledgements and workout pages. Each test makes its own input, so none relies on
 * another having run.
 */
#include "native-core/auth/transport/transport.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "native-core/backend.hpp"

namespace {
namespace transport_test {

using transport::ApiRoute;

// The .test top-level domain is reserved, so the origin names no real host. EXPECT_TRUE is used
// because the ASSERT macros return without a value and don't compile in a function that returns
// one.
std::shared_ptr<https::Client> test_client() {
    https::ClientSettings settings;
    settings.origin = "https://api.example.test";
    settings.user_agent = "test";
    auto client = https::Client::build(settings);
    EXPECT_TRUE(client);
    return client;
}

// Keeps order and repeats, so comparing the result with a list also catches a header that moved or
// was added twice.
std::vector<std::string> names_of(const https::Request& request) {
    std::vector<std::string> names;
    for (const auto& h : request.headers) names.push_back(h.name);
    return names;
}

// Returns the first match and compares names case-sensitively. The "<absent>" marker keeps a
// missing header apart from one sent with an empty value.
std::string header(const https::Request& request, std::string_view name) {
    for (const auto& h : request.headers) {
        if (h.name == name)
            return h.value;
    }
    return "<absent>";
}

// The fixed headers every request starts with, with the platform values
// this machine has.
std::vector<std::string> fixed_headers() {
    std::vector<std::string> names = {"Accept", "Origin", "X-App-Version", "X-App-Platform"};
    // The two platform headers are optional: where the machine yields no value the header is left
    // out, not sent empty. Asking the same functions here lets the expectation follow whatever
    // machine runs the tests.
    if (transport::os_version_text())
        names.push_back("X-OS-Version");
    if (transport::device_model_text())
        names.push_back("X-Device-Model");
    return names;
}

// Checks the exact URL and method for each route when neither credential nor body is given.
TEST(BuildRequest, RouteTable) {
    const auto client = test_client();
    struct Case {
        ApiRoute route;
        https::Method method;
        std::string url;
    };
    const std::string o = "https://api.example.test";
    // The cursor rows cover both ends of the unsigned 64-bit range. Cursor 0 must still appear as
    // "&cursor=0", so it can't be treated as "no cursor", and 18446744073709551615 must be printed
    // in full without turning negative or losing digits. The account in DesktopMovementSteps
    // leaves no trace in the URL because it travels in a header.
    const std::vector<Case> cases = {
        {ApiRoute::ValidatedWorkouts{"abc"}, https::Method::Get,
         o + "/fitness/validated-workouts/abc?limit=20"},
        {ApiRoute::OlderValidatedWorkouts{0, "abc"}, https::Method::Get,
         o + "/fitness/validated-workouts/abc?limit=20&cursor=0"},
        {ApiRoute::OlderValidatedWorkouts{18446744073709551615ULL, "abc"}, https::Method::Get,
         o + "/fitness/validated-workouts/abc?limit=20&cursor=18446744073709551615"},
        {ApiRoute::SendVerificationOtp{}, https::Method::Post,
         o + "/api/auth/email-otp/send-verification-otp"},
        {ApiRoute::SignInEmailOtp{}, https::Method::Post, o + "/api/auth/sign-in/email-otp"},
        {ApiRoute::GetSession{}, https::Method::Get,
         o + "/api/auth/get-session?disableCookieCache=true"},
        {ApiRoute::SignOut{}, https::Method::Post, o + "/api/auth/sign-out"},
        {ApiRoute::ExchangeBrowserToken{}, https::Method::Post, o + "/api/auth/electron/token"},
        {ApiRoute::Classify{}, https::Method::Post, o + "/desktop/classification"},
        {ApiRoute::ClassifyEvidence{}, https::Method::Post, o + "/desktop/classification/evidence"},
        {ApiRoute::PlaySessions{}, https::Method::Post, o + "/play-sessions"},
        {ApiRoute::DesktopMovementSteps{"acct"}, https::Method::Post,
         o + "/play-sessions/desktop-movement-steps"},
        {ApiRoute::Feedback{}, https::Method::Post, o + "/feedback"},
    };
    for (const auto& c : cases) {
        const auto request = transport::build_request(*client, c.route, std::nullopt, std::nullopt);
        EXPECT_EQ(request.url, c.url);
        EXPECT_EQ(request.method, c.method) << c.url;
        EXPECT_TRUE(request.sendable) << c.url;
        // A POST route without a body argument keeps an absent body; build_request doesn't invent
        // an empty object for it.
        EXPECT_FALSE(request.body) << c.url;
    }
}

// Uses a route with its own header plus a credential and a body, so that each group of headers is
// present and their relative order can be checked.
TEST(BuildRequest, FixedHeadersInOrderThenRouteHeadersCredentialAndBody) {
    const auto client = test_client();
    const auto request =
        transport::build_request(*client, ApiRoute::DesktopMovementSteps{"acct-1"},
                                 std::string("__Secure-better-auth.session_token=abc"),
                                 nlohmann::json{{"b", 1}, {"a", "x y"}});
    auto expected = fixed_headers();
    // Order after the fixed headers: the route's own header, then the credential, then
    // Content-Type, which is there because a body was passed.
    expected.insert(expected.end(), {"X-Expected-Account-Id", "Cookie", "Content-Type"});
    EXPECT_EQ(names_of(request), expected);
    EXPECT_EQ(header(request, "Accept"), "application/json");
    EXPECT_EQ(header(request, "Origin"), "com.walkora.desktop:/");
    EXPECT_EQ(header(request, "X-App-Version"), "0.1.11");
    EXPECT_EQ(header(request, "X-App-Platform"), "windows");
    EXPECT_EQ(header(request, "X-Expected-Account-Id"), "acct-1");
    EXPECT_EQ(header(request, "Content-Type"), "application/json");
    // The body was given with "b" first, but nlohmann::json keeps object keys sorted by default,
    // so "a" comes out first. The text is compact, and the blank inside "x y" survives because it
    // belongs to the value.
    EXPECT_EQ(request.body, R"({"a":"x y","b":1})");
}

// Covers the Classify route with both flags off and both on, then its evidence sibling.
TEST(BuildRequest, ClassificationHeadersOnlyOnTheClassifyRoute) {
    const auto client = test_client();
    const auto plain = transport::build_request(*client, ApiRoute::Classify{false, false},
                                                std::nullopt, std::nullopt);
    auto expected = fixed_headers();
    expected.insert(expected.end(),
                    {"X-Desktop-Classification-Policy", "X-Desktop-Classification-Contract",
                     "X-Desktop-Classification-Priority"});
    EXPECT_EQ(names_of(plain), expected);
    EXPECT_EQ(header(plain, "X-Desktop-Classification-Policy"), "game-70-v1");
    EXPECT_EQ(header(plain, "X-Desktop-Classification-Contract"), "2");
    EXPECT_EQ(header(plain, "X-Desktop-Classification-Priority"), "foreground");

    // With both flags set the priority changes to "background" and a Mode header is added. Pushing
    // that name onto the earlier list also proves that Mode comes after the other three and that
    // none of them is dropped.
    const auto lookup = transport::build_request(*client, ApiRoute::Classify{true, true},
                                                 std::nullopt, std::nullopt);
    expected.push_back("X-Desktop-Classification-Mode");
    EXPECT_EQ(names_of(lookup), expected);
    EXPECT_EQ(header(lookup, "X-Desktop-Classification-Priority"), "background");
    EXPECT_EQ(header(lookup, "X-Desktop-Classification-Mode"), "lookup");

    // The evidence route shares the classification path prefix but must carry none of the
    // classification headers.
    const auto evidence =
        transport::build_request(*client, ApiRoute::ClassifyEvidence{}, std::nullopt, std::nullopt);
    EXPECT_EQ(names_of(evidence), fixed_headers());
}

// Passes the platform values in explicitly, so the full header list can be written out literally
// and doesn't depend on the machine.
TEST(BuildRequest, PlatformHeadersSitBetweenTheFixedAndTheRouteHeaders) {
    const auto client = test_client();
    const transport::PlatformHeaders platform{"10 (19045)", "Acme Box"};
    const auto request =
        transport::build_request(*client, ApiRoute::Classify{true, false}, std::string("c=v"),
                                 nlohmann::json::object(), platform);
    EXPECT_EQ(
        names_of(request),
        (std::vector<std::string>{
            "Accept", "Origin", "X-App-Version", "X-App-Platform", "X-OS-Version", "X-Device-Model",
            "X-Desktop-Classification-Policy", "X-Desktop-Classification-Contract",
            "X-Desktop-Classification-Priority", "Cookie", "Content-Type"}));
    EXPECT_EQ(header(request, "X-OS-Version"), "10 (19045)");
    EXPECT_EQ(header(request, "X-Device-Model"), "Acme Box");
    // An empty JSON object still counts as a body: it is sent as "{}" and brings Content-Type with
    // it, unlike std::nullopt, which gives neither.
    EXPECT_EQ(request.body, "{}");

    // An explicit but empty PlatformHeaders means "send neither header"; it must not fall back to
    // the values read from the machine.
    const auto bare = transport::build_request(*client, ApiRoute::Feedback{}, std::nullopt,
                                               std::nullopt, transport::PlatformHeaders{});
    EXPECT_EQ(names_of(bare),
              (std::vector<std::string>{"Accept", "Origin", "X-App-Version", "X-App-Platform"}));
}

// The credential's own text decides which header carries it, and the value is passed on unchanged,
// prefix included.
TEST(BuildRequest, CredentialPlacement) {
    const auto client = test_client();
    struct Case {
        std::string credential;
        std::string header;
    };
    // Only the exact prefix "Bearer ", with its capital and trailing space, selects Authorization.
    // "Bearer " with nothing after it still matches, while "bearer abc..." and a bare "Bearer"
    // miss the prefix and are sent as Cookie.
    const std::vector<Case> cases = {
        {"Bearer abcdefghijklmnopqrstuvwxyz", "Authorization"}, {"Bearer ", "Authorization"},
        {"bearer abcdefghijklmnopqrstuvwxyz", "Cookie"},        {"Bearer", "Cookie"},
        {"__Secure-better-auth.session_token=v", "Cookie"},
    };
    for (const auto& c : cases) {
        const auto request =
            transport::build_request(*client, ApiRoute::GetSession{}, c.credential, std::nullopt);
        // The credential header is last only because no body is passed here; with a body,
        // Content-Type would follow it.
        EXPECT_EQ(names_of(request).back(), c.header) << c.credential;
        EXPECT_EQ(header(request, c.header), c.credential);
    }
}

// The identifier must stay one path segment whatever characters it holds, so it can't open a new
// segment, a query or a fragment.
TEST(BuildRequest, PuuidIsOneEncodedSegment) {
    const auto client = test_client();
    struct Case {
        std::string puuid;
        std::string path;
    };
    // In "a/b?c#d" the three delimiters become %2F, %3F and %23. The percent sign is itself
    // encoded, so "50% off" gives "50%25%20off". Encoding works on UTF-8 bytes, which turns the
    // two-byte letter into %C3%A9. Letters, digits and "-", "_", ".", "~" stay as they are, and
    // "..." is an ordinary name, unlike "." and "..".
    const std::vector<Case> cases = {
        {"a/b?c#d", "/fitness/validated-workouts/a%2Fb%3Fc%23d?limit=20"},
        {"50% off", "/fitness/validated-workouts/50%25%20off?limit=20"},
        {"x\\y", "/fitness/validated-workouts/x%5Cy?limit=20"},
        {"\xC3\xA9", "/fitness/validated-workouts/%C3%A9?limit=20"},
        {"...", "/fitness/validated-workouts/...?limit=20"},
        {"A-z_0.9~", "/fitness/validated-workouts/A-z_0.9~?limit=20"},
    };
    for (const auto& c : cases) {
        const auto request = transport::build_request(*client, ApiRoute::ValidatedWorkouts{c.puuid},
                                                      std::nullopt, std::nullopt);
        EXPECT_EQ(request.url, "https://api.example.test" + c.path) << c.puuid;
        EXPECT_TRUE(request.sendable) << c.puuid;
    }
}

// An unusable part doesn't stop build_request from returning a request; it comes back with
// sendable set to false, which the caller has to respect.
TEST(BuildRequest, UnsendableParts) {
    const auto client = test_client();
    // Segments that a resolver folds away would move the credential to
    // another path; header values with control bytes would split headers.
    for (std::string puuid : {".", "..", ""}) {
        EXPECT_FALSE(transport::build_request(*client, ApiRoute::ValidatedWorkouts{puuid},
                                              std::nullopt, std::nullopt)
                         .sendable)
            << puuid;
        // The paging route takes the same identifier, so it has to refuse the same segments.
        EXPECT_FALSE(transport::build_request(*client, ApiRoute::OlderValidatedWorkouts{5, puuid},
                                              std::nullopt, std::nullopt)
                         .sendable);
    }
    // Covers CR LF, a trailing LF, a low control byte, DEL and non-ASCII bytes. Each is tried in
    // the three places where caller text reaches a header: the Cookie value, the Authorization
    // value and the expected account id.
    for (std::string bad : {"v\r\nX-Evil: 1", "v\n", "v\x01", "v\x7f", "v\xc3\xa9"}) {
        EXPECT_FALSE(
            transport::build_request(*client, ApiRoute::GetSession{}, "name=" + bad, std::nullopt)
                .sendable);
        EXPECT_FALSE(
            transport::build_request(*client, ApiRoute::GetSession{}, "Bearer " + bad, std::nullopt)
                .sendable);
        EXPECT_FALSE(transport::build_request(*client, ApiRoute::DesktopMovementSteps{bad},
                                              std::nullopt, std::nullopt)
                         .sendable);
    }
    // Tab is the one control character shown to be allowed inside a header value, so the check
    // can't simply refuse every byte below 0x20.
    EXPECT_TRUE(transport::build_request(*client, ApiRoute::GetSession{}, std::string("name=a\tb"),
                                         std::nullopt)
                    .sendable);
}

// Both failures come back as an error in the result, with a sentence fit to show the user.
TEST(BuildRequest, UnsendableRequestFailsWithoutConnection) {
    const auto client = test_client();
    // The ".." identifier makes the request unsendable, and the caller sees the same sentence as
    // for an unreachable server.
    const auto result =
        transport::send_request_blocking(client.get(), ApiRoute::ValidatedWorkouts{".."},
                                         std::nullopt, std::nullopt, https::Cancellation{});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Could not reach sign-in. Check your connection and retry.");
    // A null client is a permitted argument with a sentence of its own, so callers can pass on the
    // result of a failed client build.
    const auto no_client = transport::send_request_blocking(
        nullptr, ApiRoute::GetSession{}, std::nullopt, std::nullopt, https::Cancellation{});
    ASSERT_FALSE(no_client);
    EXPECT_EQ(no_client.error(), "Could not initialize native sign-in transport.");
}

// The accepted shape is "major (build)": two decimal numbers, one space, parentheses, and nothing
// before or after.
TEST(OsVersion, AcceptsMajorAndBuildNumbers) {
    struct Case {
        std::string text;
        bool valid;
    };
    // Both numbers must lie in 1 to 4294967295, so zero and 4294967296 are refused. Sixty zeros
    // followed by "1 (1)" would come to 1 and 1 by value, so it is the length limit that turns
    // that row down.
    const std::vector<Case> cases = {
        {"10 (19045)", true},
        {"4294967295 (4294967295)", true},
        {"10.0 (19045)", false},
        {"10 (19045", false},
        {"0 (19045)", false},
        {"10 (0)", false},
        {"10 ()", false},
        {" (19045)", false},
        {"10 (4294967296)", false},
        {"10 (19045) ", false},
        {"10 (190x5)", false},
        {"6.1.0-18-amd64", false},                     // a kernel release
        {"10 (" + std::string(58, '1') + ")", false},  // 64 bytes but build out of range
        {std::string(60, '0') + "1 (1)", false},       // 65 bytes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(transport::os_version(c.text, "windows").has_value(), c.valid) << c.text;
    }
    // The text is returned as received, not rebuilt from the parsed numbers, so leading zeros
    // survive.
    EXPECT_EQ(transport::os_version("0010 (00019045)", "windows"), "0010 (00019045)");
    // The second argument names the platform, and a well-formed version is still refused when that
    // is "linux".
    EXPECT_FALSE(transport::os_version("10 (19045)", "linux"));
}

// Joins two optional firmware names into one header-ready string, or gives nothing when no usable
// model is left.
TEST(DeviceModel, NormalisedFromFirmwareNames) {
    using platform::BiosNames;
    struct Case {
        std::optional<BiosNames> names;
        std::optional<std::string> model;
    };
    // Runs of blanks shrink to one space and the ends are trimmed. The second name is required:
    // "Box" alone is enough, "Acme" alone is not. A no-break space counts as a blank, whereas
    // other non-ASCII and control characters vanish without leaving a gap, so "X\xC3\xA9Y" becomes
    // "XY". With 119 letters plus " bcd", the cut at 120 ends on the space, and trimming leaves
    // 119. The "Acme" literal is split because "C" would otherwise be read as part of the hex
    // escape.
    const std::vector<Case> cases = {
        {BiosNames{"  LENOVO \t\t Inc\n", "ThinkPad  X1\n"}, "LENOVO Inc ThinkPad X1"},
        {BiosNames{std::nullopt, "Box"}, "Box"},
        {BiosNames{"", "\x01\x02\x7f"}, std::nullopt},
        {BiosNames{"Acme", std::nullopt}, std::nullopt},
        {std::nullopt, std::nullopt},
        {BiosNames{"Acme\xC2\xA0"
                   "Corp",
                   "X\xC3\xA9Y"},
         "Acme Corp XY"},
        {BiosNames{std::string(119, 'a'), "bcd"},
         std::string(119, 'a')},  // cut at 120, trailing blank trimmed
        {BiosNames{"", std::string(200, 'z')}, std::string(120, 'z')},
    };
    for (const auto& c : cases) EXPECT_EQ(transport::device_model_from(c.names), c.model);
}

// Shows the order of precedence: a recognised code wins over the status, and the status is used
// only when the body supplies no such code.
TEST(DescribeOtpFailure, CodeThenErrorThenStatus) {
    struct Case {
        std::uint16_t status;
        base::Result<std::string> body;
        std::string sentence;
    };
    // OTP_EXPIRED beats status 429. "error" is consulted only when "code" is absent or null, so
    // "OTHER" hides the INVALID_OTP beside it and yields the general sentence. Matching is
    // case-sensitive. A repeated key, a non-string code, text that isn't JSON or a failed read all
    // count as no code, leaving the status to choose: 429 gives the wait sentence and 400 the
    // general one.
    const std::vector<Case> cases = {
        {429, std::string(R"({"code":"OTP_EXPIRED"})"), "That code expired. Request a new code."},
        {400, std::string(R"({"error":"INVALID_OTP"})"), "That code is incorrect. Try again."},
        {400, std::string(R"({"code":null,"error":"TOO_MANY_ATTEMPTS"})"),
         "Too many attempts. Request a new code."},
        {400, std::string(R"(["INVALID_OTP",null])"), "That code is incorrect. Try again."},
        {400, std::string(R"({"code":"OTHER","error":"INVALID_OTP"})"),
         "Sign-in was not accepted. Retry or request a new code."},
        {429, std::string(R"({"code":"invalid_otp"})"),
         "Too many requests. Wait before trying again."},
        {429, std::string("not json"), "Too many requests. Wait before trying again."},
        {400, std::string(R"({"code":"INVALID_OTP","code":"INVALID_OTP"})"),
         "Sign-in was not accepted. Retry or request a new code."},
        {400, std::string(R"({"code":5})"),
         "Sign-in was not accepted. Retry or request a new code."},
        {429, base::fail("Could not read sign-in response."),
         "Too many requests. Wait before trying again."},
    };
    for (const auto& c : cases) {
        transport::TransportResponse response;
        response.status = c.status;
        response.body = c.body;
        EXPECT_EQ(transport::describe_otp_failure(response), c.sentence)
            << c.body.value_or(c.body.error());
    }
}

// Two levels are checked: whether the reply could be read at all, and the value it carried. A
// readable false is a successful read.
TEST(Acknowledgement, SuccessMustBeABoolean) {
    EXPECT_TRUE(transport::read_acknowledgement(R"({"success":true,"other":1})")->success);
    // The one-element array form is accepted as well, and its false arrives as a value, not as an
    // error.
    EXPECT_FALSE(transport::read_acknowledgement(R"([false])")->success);
    // The string "true" isn't converted to a boolean, and a missing key or text after the object
    // also makes the reply unreadable.
    EXPECT_FALSE(transport::read_acknowledgement(R"({"success":"true"})"));
    EXPECT_FALSE(transport::read_acknowledgement(R"({})"));
    EXPECT_FALSE(transport::read_acknowledgement(R"({"success":true} x)"));
}

// One valid workout in object form, without surrounding brackets, so it can be spliced into a
// "workouts" array.
std::string workout() {
    return R"({"workoutUuid":"u","workoutType":"walk","workoutStartTs":100,"workoutEndTs":200,)"
           R"("workoutDurationMinutes":1.5,"totalOverlapMinutes":0,"totalMatches":3,"top4Matches":1})";
}

TEST(Workouts, ReadsPagesInBothForms) {
    // Mixes both record forms in one page. The array form relies on position, in the same order as
    // the keys in workout(), so "v" is the uuid and "run" the type. Its start and end are both 5,
    // which is allowed.
    const auto page = transport::read_workouts_page(
        R"({"workouts":[)" + workout() +
            R"(,["v","run",5,5,0,0.25,0,0]],"totalWorkouts":2,"nextCursor":7})",
        std::nullopt);
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->workouts.size(), 2u);
    EXPECT_EQ(page->workouts[0].workout_uuid, "u");
    EXPECT_EQ(page->workouts[0].workout_duration_minutes, 1.5);
    EXPECT_EQ(page->workouts[1].workout_type, "run");
    EXPECT_EQ(page->total_workouts, 2u);
    EXPECT_EQ(page->next_cursor, 7u);

    const auto last =
        transport::read_workouts_page(R"({"workouts":[],"totalWorkouts":0})", std::nullopt);
    ASSERT_TRUE(last);
    EXPECT_FALSE(last->next_cursor);
    // The page itself may be positional too. A null cursor reads the same as a missing one and
    // marks the last page, even when the request carried cursor 9.
    const auto null_cursor = transport::read_workouts_page(R"([[],0,null])", 9);
    ASSERT_TRUE(null_cursor);
    EXPECT_FALSE(null_cursor->next_cursor);
}

// Separates two refusals: "unreadable" means the text doesn't fit the expected shape or types,
// while "invalid" means it was read but its values break a rule.
TEST(Workouts, RefusedPages) {
    const std::string unreadable = "Account data was invalid. Retry later.";
    const std::string invalid = "Workout data was invalid. Retry later.";
    struct Case {
        std::string body;
        std::optional<std::uint64_t> cursor;
        std::string sentence;
    };
    // The tail goes in after totalWorkouts, so a tail that repeats that key produces a duplicate.
    const auto page = [](std::string workouts, std::string tail = "") {
        return R"({"workouts":[)" + workouts + R"(],"totalWorkouts":1)" + tail + "}";
    };
    // A next cursor must be above zero and strictly below the requested one: after 500, both 500
    // and 501 are refused, which keeps paging from looping. An end before its start (99 after 100)
    // and negative minutes are invalid too. Type errors count as unreadable: 1.0 or -1 as a
    // timestamp, a quoted number, a match count of 4294967296, which exceeds 32 bits, or 1e999,
    // which no double can hold.
    const std::vector<Case> cases = {
        {page("", R"(,"nextCursor":0)"), std::nullopt, invalid},
        {page("", R"(,"nextCursor":500)"), 500, invalid},
        {page("", R"(,"nextCursor":501)"), 500, invalid},
        {page(
             R"({"workoutUuid":"u","workoutType":"w","workoutStartTs":100,"workoutEndTs":99,)"
             R"("workoutDurationMinutes":0,"totalOverlapMinutes":0,"totalMatches":0,"top4Matches":0})"),
         std::nullopt, invalid},
        {page(R"(["u","w",100,99,0,0,0,0])"), std::nullopt, invalid},
        {page(R"(["u","w",1,2,-0.5,0,0,0])"), std::nullopt, invalid},
        {page(R"(["u","w",1,2,0,-1,0,0])"), std::nullopt, invalid},
        {page(R"(["u","w",1,2,1e999,0,0,0])"), std::nullopt,
         unreadable},                                                // out of the double range
        {page(R"(["u","w",1,2,0,0,0])"), std::nullopt, unreadable},  // no top4Matches
        {page(R"({"workoutUuid":"u","workoutType":"w","workoutStartTs":1,"workoutEndTs":2,)"
              R"("workoutDurationMinutes":0,"totalOverlapMinutes":0,"totalMatches":0})"),
         std::nullopt, unreadable},
        {page(R"(["u","w",1.0,2,0,0,0,0])"), std::nullopt, unreadable},
        {page(R"(["u","w",-1,2,0,0,0,0])"), std::nullopt, unreadable},
        {page(R"(["u","w",1,2,0,0,4294967296,0])"), std::nullopt, unreadable},
        {page(R"(["u","w",1,2,"0",0,0,0])"), std::nullopt, unreadable},
        {page("", R"(,"nextCursor":-1)"), std::nullopt, unreadable},
        {page("", R"(,"totalWorkouts":1)"), std::nullopt, unreadable},
        {page("") + " {}", std::nullopt, unreadable},
        {R"({"totalWorkouts":0})", std::nullopt, unreadable},
    };
    for (const auto& c : cases) {
        const auto result = transport::read_workouts_page(c.body, c.cursor);
        ASSERT_FALSE(result) << c.body;
        EXPECT_EQ(result.error(), c.sentence) << c.body;
    }
}

// Holds the accepted side of the limits that RefusedPages checks from the other side.
TEST(Workouts, EdgesThatPass) {
    const auto ok = [](std::string body, std::optional<std::uint64_t> cursor) {
        return transport::read_workouts_page(body, cursor).has_value();
    };
    // 499 is the largest next cursor allowed after 500.
    EXPECT_TRUE(ok(R"({"workouts":[],"totalWorkouts":0,"nextCursor":499})", 500));
    // Equal start and end times pass, and so does -0.0, since it compares equal to zero and isn't
    // below it.
    EXPECT_TRUE(ok(R"({"workouts":[["u","w",7,7,0,-0.0,0,0]],"totalWorkouts":1})", std::nullopt));
    // Without a requested cursor there is no upper bound to compare with, so 500 passes here.
    // Unknown keys are skipped, nested values included.
    EXPECT_TRUE(
        ok(R"({"workouts":[],"totalWorkouts":0,"nextCursor":500,"extra":{"x":1}})", std::nullopt));
}

}  // namespace transport_test
}  // namespace
