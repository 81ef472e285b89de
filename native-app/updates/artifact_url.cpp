#include "native-app/updates/artifact_url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/scheme.hpp>
#include <optional>
#include <vector>

#include "native-core/base/text.hpp"

namespace updates {
namespace {

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), base::is_ascii_digit);
}

bool is_c0_or_space(char c) {
    return static_cast<unsigned char>(c) <= 0x20;
}

bool is_forbidden_domain_char(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7F || b == '%' ||
           std::string_view("#/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

// One IPv4 part: decimal, "0x" hexadecimal or "0" octal; nothing when it is
// no number at all.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
    if (part.empty())
        return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (const char c : part) {
        int digit = -1;
        if (base::is_ascii_digit(c))
            digit = c - '0';
        else if (radix == 16 && base::ascii_lower(c) >= 'a' && base::ascii_lower(c) <= 'f')
            digit = base::ascii_lower(c) - 'a' + 10;
        if (digit < 0 || digit >= radix)
            return std::nullopt;
        // Anything past 2^32 fails the range test below; stop growing there.
        value = std::min<std::uint64_t>(
            value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit),
            std::uint64_t{1} << 40);
    }
    return value;
}

// A host whose last label is a number is an IPv4 address, and must parse as one.
bool ends_in_number(std::string_view host) {
    std::vector<std::string_view> labels;
    for (std::size_t start = 0;;) {
        const auto dot = host.find('.', start);
        labels.push_back(host.substr(start, dot - start));
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    if (labels.back().empty()) {
        if (labels.size() == 1)
            return false;
        labels.pop_back();
    }
    const std::string_view last = labels.back();
    if (all_digits(last))
        return true;
    return parse_ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
           (last[1] == 'x' || last[1] == 'X');
}

bool is_valid_ipv4(std::string_view host) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const auto dot = host.find('.', start);
        parts.push_back(host.substr(start, dot - start));
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return false;
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        const auto n = parse_ipv4_number(part);
        if (!n)
            return false;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255)
            return false;
    }
    return numbers.back() < (std::uint64_t{1} << (8 * (5 - numbers.size())));
}

// The host of a special URL: an IPv6 literal, or a domain mapped by UTS #46
// (which also lower-cases it) that holds no forbidden character and, when
// it ends in a number, is a valid IPv4 address.
//
// Boost.URL reads the IPv6 literal and the percent escapes: its IPv6
// grammar accepts what the standard's IPv6 parser does, and an escape it
// refuses ("%zz", a lone "%") leaves a "%" in the standard's decoded host,
// which is a forbidden domain character there. The domain stays ours: the
// URI grammar knows neither internationalized names ("bücher.example") nor
// the standard's numeric IPv4 forms ("0x7f.1").
bool is_valid_host(std::string_view host) {
    if (host.empty())
        return false;
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']')
            return false;
        return boost::urls::parse_ipv6_address(host.substr(1, host.size() - 2)).has_value();
    }
    const auto escaped = boost::urls::make_pct_string_view(host);
    if (!escaped)
        return false;
    const std::string decoded = escaped->decode();
    if (!base::is_valid_utf8(decoded))
        return false;

    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    if (U_FAILURE(status))
        return false;
    std::array<char, 1024> ascii{};
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna, decoded.data(), static_cast<int32_t>(decoded.size()),
                               ascii.data(), static_cast<int32_t>(ascii.size()), &info, &status);
    uidna_close(idna);
    // Label and name lengths and hyphen positions are not checked for URLs.
    constexpr std::uint32_t kIgnored =
        UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
        UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0 || length <= 0 ||
        static_cast<std::size_t>(length) >= ascii.size())
        return false;
    const std::string_view domain(ascii.data(), static_cast<std::size_t>(length));
    if (std::any_of(domain.begin(), domain.end(), is_forbidden_domain_char))
        return false;
    if (ends_in_number(domain))
        return is_valid_ipv4(domain);
    return true;
}

// What a URL parser drops before it starts: surrounding controls and
// spaces, and every tab and line break.
std::string parser_input(std::string_view url) {
    while (!url.empty() && is_c0_or_space(url.front())) url.remove_prefix(1);
    while (!url.empty() && is_c0_or_space(url.back())) url.remove_suffix(1);
    std::string input;
    std::copy_if(url.begin(), url.end(), std::back_inserter(input),
                 [](char c) { return c != '\t' && c != '\n' && c != '\r'; });
    return input;
}

}  // namespace

bool is_allowed_artifact_url(std::string_view url, bool plain_http_allowed) {
    const std::string input = parser_input(url);

    // The scheme ends at the first colon; Boost.URL names the two allowed
    // ones in any case, and text that is neither is no scheme of ours.
    const auto colon = input.find(':');
    if (colon == std::string::npos)
        return false;
    const auto scheme = boost::urls::string_to_scheme(std::string_view(input).substr(0, colon));
    if (scheme != boost::urls::scheme::https &&
        !(scheme == boost::urls::scheme::http && plain_http_allowed))
        return false;

    // The authority follows the standard by hand: a URI parser finds none
    // in "https:host/a.exe" or "https:\\host", and its host grammar refuses
    // hosts the standard accepts. Both schemes are special: any run of
    // slashes or backslashes, or none, leads to the authority, which ends at
    // the next slash, backslash, "?" or "#".
    std::string_view rest = std::string_view(input).substr(colon + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));

    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        // The names end at the last "@". "@" or ":@" leave both empty;
        // anything else is a credential.
        if (!userinfo.empty() && userinfo != ":")
            return false;
        authority.remove_prefix(at + 1);
    }

    std::string_view host = authority;
    std::string_view port;
    const auto bracket = authority.find(']');
    const auto port_colon = authority.find(':', bracket == std::string_view::npos ? 0 : bracket);
    if (port_colon != std::string_view::npos) {
        host = authority.substr(0, port_colon);
        port = authority.substr(port_colon + 1);
    }
    if (!port.empty()) {
        if (!all_digits(port))
            return false;
        const auto digits = port.substr(std::min(port.find_first_not_of('0'), port.size()));
        if (digits.size() > 5 || (digits.size() == 5 && digits > "65535"))
            return false;
    }
    return is_valid_host(host);
}

// By hand as well: a URI library's encoders escape a set of path bytes of
// their own, and the "%" of an escape the feed already wrote.
std::string request_url(std::string_view url) {
    const std::string input = parser_input(url);
    const auto colon = input.find(':');
    if (colon == std::string::npos)
        return input;
    std::string out = base::ascii_lower(std::string_view(input).substr(0, colon)) + "://";

    // "https:host/path", "https:/host" and "https:\\host" all name the host
    // after the run of slashes; libcurl understands only the two-slash form.
    std::string_view rest = std::string_view(input).substr(colon + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    const auto authority_end = std::min(rest.find_first_of("/\\?#"), rest.size());
    std::string_view authority = rest.substr(0, authority_end);
    rest.remove_prefix(authority_end);
    // Only empty credentials pass the URL rule; they are left out.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    out += authority;

    // The fragment is never sent; the path's backslashes are slashes, and
    // bytes a URL may not carry as they are are percent-encoded.
    rest = rest.substr(0, rest.find('#'));
    if (rest.empty() || rest.front() == '?')
        out += '/';
    bool in_query = false;
    for (const char c : rest) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '?')
            in_query = true;
        if (c == '\\' && !in_query) {
            out += '/';
        } else if (b <= 0x20 || b >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' ||
                   (c == '\\' && in_query)) {
            constexpr char kHex[] = "0123456789ABCDEF";
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace updates
