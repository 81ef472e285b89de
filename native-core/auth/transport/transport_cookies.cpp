// Set-Cookie reading for the transport: the RFC 6265 syntax of one header
// (name=value and attributes, with the cookie-date grammar of Expires) and
// the scope and value rules the session cookie must meet.
#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "native-core/auth/transport/transport.hpp"

namespace transport {
namespace {

// These separate the refusals: no usable name=value pair, wrong flags, path or domain, and a value
// that is too long or holds a refused byte.
constexpr std::string_view kInvalidCookie = "The server returned an invalid auth cookie.";
constexpr std::string_view kBadScope = "The server returned an incorrectly scoped auth cookie.";
constexpr std::string_view kBadValue = "The server returned an invalid auth cookie value.";

// The views point into the header text, so a parsed cookie must not outlive that string. An absent
// attribute differs from an empty one: no Path passes the scope check, while "Path=" fails it.
struct ParsedCookie {
    std::string_view name;
    std::string_view value;
    std::optional<std::string_view> domain;
    std::optional<std::string_view> path;
    bool secure = false;
    bool http_only = false;
    std::optional<std::int64_t> max_age;  // seconds; zero or less removes
    std::optional<std::int64_t> expires;  // Unix seconds
};

// Strips only spaces and tabs; text made up of nothing else becomes empty.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Max-Age: an optional minus and digits; anything else leaves the attribute
// unset. Values beyond the 64-bit range saturate.
std::optional<std::int64_t> parse_max_age(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    std::string_view digits = negative ? text.substr(1) : text;
    // Refuses a lone "-" as well as "+5" and "1.5", since each character after the optional minus
    // must be a digit.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit))
        return std::nullopt;
    // With 0 the expiry comes out equal to now, which read_session_cookie already counts as
    // expired.
    if (negative)
        return 0;  // any non-positive age removes the cookie
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars leaves value at 0 when the number is too large, so without this test a huge age
    // would not be told apart from a failed read.
    if (error == std::errc::result_out_of_range)
        return std::numeric_limits<std::int64_t>::max();
    if (error != std::errc{} || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

// The colon is not a delimiter, which keeps "08:49:37" in one token, while the hyphen is one, so
// "06-Nov-1994" splits into three.
bool is_date_delimiter(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == 0x09 || (b >= 0x20 && b <= 0x2F) || (b >= 0x3B && b <= 0x40) ||
           (b >= 0x5B && b <= 0x60) || (b >= 0x7B && b <= 0x7E);
}

// 1*max DIGIT at the start, followed by the end or a non-digit.
std::optional<int> leading_number(std::string_view token, std::size_t min_digits,
                                  std::size_t max_digits, std::size_t* used = nullptr) {
    // Counts the whole run of digits first, so a run that is too long is refused, not cut short:
    // "1994" with a maximum of 2 gives nothing. Callers ask for at most 4 digits, so the int
    // cannot overflow.
    std::size_t n = 0;
    while (n < token.size() && is_digit(token[n])) ++n;
    if (n < min_digits || n > max_digits)
        return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < n; ++i) value = value * 10 + (token[i] - '0');
    if (used != nullptr)
        *used = n;
    return value;
}

// Days since 1970-01-01 in the Gregorian calendar. Years are counted from March, which puts the
// leap day last, and grouped into eras of 400 years or 146097 days. For 1970-01-01, y becomes
// 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 is 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // The -3 turns into a large unsigned number and the sum wraps back, so March gives 0 and
    // December 9; January and February give 10 and 11.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The cookie-date grammar: tokens between delimiters give, in the first
// token that fits each, the time, the day of the month, the month and the
// year. Always UTC.
std::optional<std::int64_t> parse_cookie_date(std::string_view text) {
    static constexpr std::array<std::string_view, 12> kMonths = {
        "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    std::optional<int> hour, minute, second, day, month, year;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_date_delimiter(text[i])) ++i;
        std::size_t j = i;
        while (j < text.size() && !is_date_delimiter(text[j])) ++j;
        const std::string_view token = text.substr(i, j - i);
        i = j;
        if (token.empty())
            continue;

        // The time is tried before the day because "08:49:37" also begins with a two-digit number
        // and would otherwise be taken as day 8.
        if (!hour) {
            std::size_t a = 0, b = 0, c = 0;
            const auto h = leading_number(token, 1, 2, &a);
            if (h && a < token.size() && token[a] == ':') {
                const auto m = leading_number(token.substr(a + 1), 1, 2, &b);
                // b counts from just after the first colon. In "08:49:37" a and b are both 2, so
                // the second colon is at index 5 and the seconds start at 6.
                if (m && a + 1 + b < token.size() && token[a + 1 + b] == ':') {
                    const auto s = leading_number(token.substr(a + 2 + b), 1, 2, &c);
                    if (s) {
                        hour = h;
                        minute = m;
                        second = s;
                        continue;
                    }
                }
            }
        }
        // The day is tried before the year, so in "06-Nov-94" the 06 becomes the day and the 94,
        // finding the day already set, becomes the year.
        if (!day) {
            if (const auto d = leading_number(token, 1, 2)) {
                day = d;
                continue;
            }
        }
        if (!month && token.size() >= 3) {
            // Only the first three letters count, so "November" matches as well as "Nov".
            const std::string_view prefix = token.substr(0, 3);
            bool matched = false;
            for (std::size_t m = 0; m < kMonths.size(); ++m) {
                if (equals_ignoring_case(prefix, kMonths[m])) {
                    month = static_cast<int>(m) + 1;
                    matched = true;
                    break;
                }
            }
            if (matched)
                continue;
        }
        if (!year) {
            if (const auto y = leading_number(token, 2, 4))
                year = y;
        }
    }
    if (!hour || !day || !month || !year)
        return std::nullopt;
    int full_year = *year;
    // Short years are widened: 94 becomes 1994 and 37 becomes 2037. A year raised by the first
    // test is at least 1970, so the second leaves it alone.
    if (full_year >= 70 && full_year <= 99)
        full_year += 1900;
    if (full_year >= 0 && full_year <= 69)
        full_year += 2000;
    if (full_year < 1601 || *hour > 23 || *minute > 59 || *second > 59 || *day < 1)
        return std::nullopt;
    static constexpr std::array<int, 12> kDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (full_year % 4 == 0 && full_year % 100 != 0) || full_year % 400 == 0;
    // The table allows 29 days for February, so other than leap years need the extra test; 2000 is
    // a leap year and 1900 is not.
    if (*day > kDays[static_cast<std::size_t>(*month - 1)] || (*month == 2 && !leap && *day > 28)) {
        return std::nullopt;
    }
    // "Sun, 06 Nov 1994 08:49:37 GMT" gives 9075 days and 31777 seconds, or 784111777; "Sun" and
    // "GMT" fit no field and are passed over.
    return days_from_civil(full_year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) *
               86400 +
           *hour * 3600 + *minute * 60 + *second;
}

// One Set-Cookie value; nothing when its name=value pair is missing or has
// no name. Unknown attributes are ignored; a repeated one keeps the last.
std::optional<ParsedCookie> parse_set_cookie(std::string_view header) {
    // The pair is cut off before the equals sign is sought, so one inside an attribute cannot
    // stand in for it. Only the first equals sign splits the pair: "a=b=c" has the value "b=c".
    const auto semicolon = header.find(';');
    const std::string_view pair = header.substr(0, semicolon);
    const auto equals = pair.find('=');
    if (equals == std::string_view::npos)
        return std::nullopt;
    ParsedCookie cookie;
    cookie.name = trim(pair.substr(0, equals));
    cookie.value = trim(pair.substr(equals + 1));
    if (cookie.name.empty())
        return std::nullopt;

    std::string_view rest =
        semicolon == std::string_view::npos ? std::string_view{} : header.substr(semicolon + 1);
    while (!rest.empty()) {
        const auto next = rest.find(';');
        const std::string_view attribute = rest.substr(0, next);
        // The npos test is what ends the loop: npos + 1 wraps to 0, and substr would hand back the
        // same text again.
        rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
        const auto eq = attribute.find('=');
        const std::string_view name = trim(attribute.substr(0, eq));
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view{} : trim(attribute.substr(eq + 1));
        if (equals_ignoring_case(name, "domain")) {
            cookie.domain = value;
        } else if (equals_ignoring_case(name, "path")) {
            cookie.path = value;
        } else if (equals_ignoring_case(name, "secure")) {
            // Presence alone counts, whatever value follows the name.
            cookie.secure = true;
        } else if (equals_ignoring_case(name, "httponly")) {
            cookie.http_only = true;
        } else if (equals_ignoring_case(name, "max-age")) {
            // An unreadable age does not clear an earlier one: "Max-Age=60; Max-Age=x" keeps 60.
            if (auto age = parse_max_age(value))
                cookie.max_age = age;
        } else if (equals_ignoring_case(name, "expires")) {
            if (auto when = parse_cookie_date(value))
                cookie.expires = when;
        }
    }
    return cookie;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    // A sum can overflow only when both numbers have the same sign, so the sign of b tells which
    // end was passed.
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

}  // namespace

base::Result<bool> read_session_cookie(std::span<const std::string> set_cookies, CookieSlot& slot,
                                       std::int64_t now, std::string_view host) {
    // A refused reply changes nothing: the slot takes the cookie only once
    // every header has been read.
    CookieSlot read = slot;
    bool found = false;
    for (const std::string& header : set_cookies) {
        const auto cookie = parse_set_cookie(header);
        // One malformed header fails the whole reply, even if it was meant for another cookie.
        // Well-formed cookies with other names are skipped without a scope check.
        if (!cookie)
            return base::fail(std::string(kInvalidCookie));
        if (cookie->name != auth::kSessionCookieName)
            continue;

        // The credential must only ever go back to the API host itself, over
        // TLS, and never be readable by pages.
        bool scoped =
            cookie->secure && cookie->http_only && (!cookie->path || *cookie->path == "/");
        if (cookie->domain) {
            // Leading dots are dropped, so ".example.com" matches the host "example.com"; a parent
            // domain of the host is refused.
            std::string_view domain = *cookie->domain;
            while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
            scoped = scoped && domain == host;
        }
        if (!scoped)
            return base::fail(std::string(kBadScope));

        std::optional<std::int64_t> expiry;
        // Max-Age wins over Expires whatever their order in the header. With now at 1000,
        // "Max-Age=60" gives 1060.
        if (cookie->max_age) {
            expiry = saturating_add(now, *cookie->max_age);
        } else if (cookie->expires) {
            expiry = cookie->expires;
        }
        // A cookie with no readable expiry counts as a removal, like an expired or empty one. The
        // scope check comes first, so a wrongly scoped removal fails instead of clearing the slot.
        if (!expiry || *expiry <= now || cookie->value.empty()) {
            read = CookieSlot{};
        } else {
            const std::string_view value = cookie->value;
            if (value.size() > auth::kMaxCredentialBytes ||
                !std::all_of(value.begin(), value.end(), auth::is_cookie_octet)) {
                return base::fail(std::string(kBadValue));
            }
            read = CookieSlot{std::string(value), *expiry};
        }
        // Set for a removal too, so that absorb_set_cookie also carries an emptied slot into the
        // credential.
        found = true;
    }
    slot = std::move(read);
    return found;
}

base::Result<bool> read_session_cookie(std::span<const std::string> set_cookies, CookieSlot& slot,
                                       std::int64_t now) {
    return read_session_cookie(set_cookies, slot, now, api_host());
}

base::Result<bool> absorb_set_cookie(auth::SessionCredential& credential,
                                     std::span<const std::string> set_cookies, std::int64_t now,
                                     std::string_view host) {
    CookieSlot slot;
    if (const auto* cookie = std::get_if<auth::SessionCookie>(&credential.form)) {
        slot = CookieSlot{cookie->value, cookie->expires_at};
    }
    auto found = read_session_cookie(set_cookies, slot, now, host);
    if (!found)
        return base::fail(found.error());
    // The test above asks whether reading failed, this one whether a session cookie was present;
    // without one the credential keeps its form, bearer token included.
    if (!*found)
        return false;
    // A refreshed cookie replaces a bearer token too; an emptied slot leaves a
    // credential without a header value, which callers treat as signed out.
    credential.form = auth::SessionCookie{std::move(slot.value), slot.expires_at};
    return true;
}

base::Result<bool> absorb_set_cookie(auth::SessionCredential& credential,
                                     std::span<const std::string> set_cookies, std::int64_t now) {
    return absorb_set_cookie(credential, set_cookies, now, api_host());
}

}  // namespace transport
