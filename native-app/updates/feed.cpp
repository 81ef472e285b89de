/*
 * Turns the text of a release feed into a release that may be offered, and holds the rules for its
 * URL and version. Control runs from verify_feed, which unpacks the envelope and proves the
 * Ed25519 signature, to verify_manifest, which reads the signed bytes and decodes the artifact
 * digest, and on to check_manifest_applies, which compares the fields with this application's
 * configuration and the clock. The signature step has to come before the manifest is read. URL
 * checking and request_url clean and cut their input in the same way, so a change to one needs the
 * same change in the other. The functions share no mutable state; what they work on comes in as
 * arguments.
 */
#include "native-app/updates/feed.hpp"

#include <arpa/inet.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "native-core/base/strict_json.hpp"
#include "native-core/base/text.hpp"

namespace updates {

// The strict_json::Tag argument lets argument-dependent lookup find this overload through
// Envelope's namespace, so it has to stay outside the unnamed namespace below. An envelope with a
// key not listed here is refused rather than read in part.
inline strict_json::Record<Envelope> json_record(strict_json::Tag<Envelope>) {
    return strict_json::Record<Envelope>("Envelope",
                                         {.unknown_keys = strict_json::UnknownKeys::refuse})
        .field("payload", &Envelope::payload)
        .field("signature", &Envelope::signature);
}

// The quoted names are the signed wire format and serve both reading and writing, so renaming one
// makes feeds that were signed earlier unreadable. Because unknown keys are refused, a feed that
// gains a new key is rejected by applications built with this list.
inline strict_json::Record<Manifest> json_record(strict_json::Tag<Manifest>) {
    return strict_json::Record<Manifest>("Manifest",
                                         {.unknown_keys = strict_json::UnknownKeys::refuse})
        .field("schema", &Manifest::schema)
        .field("sequence", &Manifest::sequence)
        .field("expiresAtMs", &Manifest::expires_at_ms)
        .field("version", &Manifest::version)
        .field("channel", &Manifest::channel)
        .field("platform", &Manifest::platform)
        .field("architecture", &Manifest::architecture)
        .field("identity", &Manifest::identity)
        .field("artifactUrl", &Manifest::artifact_url)
        .field("artifactBytes", &Manifest::artifact_bytes)
        .field("artifactSha256Base64", &Manifest::artifact_sha256_base64);
}

// Describes the stored record that write_accepted_trust prints and parse_accepted_trust reads
// back; a changed key here makes records already on disk parse as nothing.
inline strict_json::Record<AcceptedTrust> json_record(strict_json::Tag<AcceptedTrust>) {
    return strict_json::Record<AcceptedTrust>("AcceptedTrust",
                                              {.unknown_keys = strict_json::UnknownKeys::refuse})
        .field("sequence", &AcceptedTrust::sequence)
        .field("payloadSha256Base64", &AcceptedTrust::payload_sha256_base64);
}

namespace {

// Shared by the envelope and the manifest inside it. The manifest travels as base64 in the
// envelope, so it is about a quarter smaller than the text already held to this size.
constexpr strict_json::Limits kFeedLimits{.max_bytes = kMaxFeedBytes, .max_depth = 4};

constexpr std::string_view kEnvelopeInvalid = "The release feed envelope is invalid.";
constexpr std::string_view kPayloadEncodingInvalid =
    "The release feed payload encoding is invalid.";
constexpr std::string_view kSignatureEncodingInvalid =
    "The release feed signature encoding is invalid.";
constexpr std::string_view kSignatureInvalid = "The release feed signature is invalid.";
constexpr std::string_view kManifestInvalid = "The signed release manifest is invalid.";
constexpr std::string_view kDigestInvalid = "The signed artifact digest is invalid.";
constexpr std::string_view kManifestMismatch =
    "The signed release manifest does not match this application.";
// Kept apart from the mismatch sentence because this failure can pass by itself once a newer feed
// is published.
constexpr std::string_view kFeedExpired =
    "The signed update feed has expired. Try again after it is refreshed.";

// ---- semantic versions -------------------------------------------------------

bool is_identifier(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](char c) { return base::is_ascii_alnum(c) || c == '-'; });
}

// Empty text is not a number, which lets callers use front() and size() on a match without a
// separate test.
bool is_numeric(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), base::is_ascii_digit);
}

// Refuses leading zeros, so "0" passes and "01" does not, and refuses values past 64 bits instead
// of wrapping.
std::optional<std::uint64_t> parse_version_number(std::string_view text) {
    if (!is_numeric(text) || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since the product itself could wrap. With value
        // 1844674407370955161, the digit 5 gives exactly UINT64_MAX and passes, while for the
        // digit 6 the limit drops to 1844674407370955160 and the number is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Cuts at the dots and fails as a whole on one bad part, so "rc.1" gives "rc" and "1", while "",
// "rc." and "a..b" give nothing because an empty part is no identifier. The flag is set for
// pre-releases, where "01" is refused, and clear for build metadata, where it is kept.
std::optional<std::vector<std::string>> split_identifiers(std::string_view text,
                                                          bool numbers_without_leading_zero) {
    std::vector<std::string> parts;
    for (;;) {
        const auto dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        if (!is_identifier(part))
            return std::nullopt;
        if (numbers_without_leading_zero && is_numeric(part) && part.size() > 1 &&
            part.front() == '0')
            return std::nullopt;
        parts.emplace_back(part);
        if (dot == std::string_view::npos)
            return parts;
        text.remove_prefix(dot + 1);
    }
}

// Numeric identifiers by value (then, for build metadata, fewer leading
// zeros first); numbers below words; words by their bytes.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    const bool a_num = is_numeric(a);
    const bool b_num = is_numeric(b);
    if (a_num && b_num) {
        // Compares digit strings instead of converting them, so identifiers of unlimited length
        // cannot overflow. With leading zeros cut, more digits means a larger number: "10" beats
        // "9" on length alone. For "0" the search finds nothing, and the min turns that into an
        // empty string, the smallest value.
        const auto a_digits = a.substr(std::min(a.find_first_not_of('0'), a.size()));
        const auto b_digits = b.substr(std::min(b.find_first_not_of('0'), b.size()));
        if (auto c = a_digits.size() <=> b_digits.size(); c != 0)
            return c;
        if (auto c = a_digits.compare(b_digits) <=> 0; c != 0)
            return c;
        // Reached for equal values: "7" orders before "007". Pre-release parts cannot differ here,
        // as parse_semver refuses their leading zeros.
        return a.size() <=> b.size();
    }
    if (a_num != b_num)
        return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

// The first differing part decides; if one list is the start of the other, the shorter is less, so
// "alpha" orders before "alpha.1".
std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (auto c = compare_identifier(a[i], b[i]); c != 0)
            return c;
    }
    return a.size() <=> b.size();
}

// ---- URLs --------------------------------------------------------------------

bool is_c0_or_space(char c) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
    // be trimmed as if it were a control character.
    return static_cast<unsigned char>(c) <= 0x20;
}

// "%" and two hexadecimal digits become that byte; every other byte stays.
std::string percent_decode(std::string_view text) {
    const auto hex = [](char c) -> int {
        if (base::is_ascii_digit(c))
            return c - '0';
        const char l = base::ascii_lower(c);
        return (l >= 'a' && l <= 'f') ? l - 'a' + 10 : -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A "%" without two hexadecimal digits after it is copied as it stands. Decoding is a
        // single pass: "%2541" becomes "%41" and is not decoded again.
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
            hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Runs on the decoded and mapped name, so a "%" found here was left over from decoding or escaped
// twice, and the host is refused.
bool is_forbidden_domain_char(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7F || b == '%' ||
           std::string_view("#/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

// One IPv4 part: decimal, "0x" hexadecimal or "0" octal; nothing when it is
// no number at all.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
    // An empty part, as in "1..2", is refused here, but "0x" with no digits after it yields 0,
    // since the prefix is removed after this test.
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
        // When no dot is left, dot is npos and the length dot - start is still huge, so substr
        // clamps it to the rest of the host.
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
    if (is_numeric(last))
        return true;
    return parse_ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
           (last[1] == 'x' || last[1] == 'X');
}

// Accepts the short forms as well as four parts: the last part fills the bytes that the earlier
// parts leave over. Needs a host that ends_in_number accepted; an empty one fails at its first
// part.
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
    // With n parts the last one may fill 5 - n bytes. "127.1" has two parts, so its last may go up
    // to 2^24 - 1; four parts leave 255, and a single part may use the full 32 bits. The limit of
    // four parts above keeps the shift between 8 and 32.
    return numbers.back() < (std::uint64_t{1} << (8 * (5 - numbers.size())));
}

// The host of a special URL: an IPv6 literal, or a domain mapped by UTS #46
// (which also lower-cases it) that holds no forbidden character and, when
// it ends in a number, is a valid IPv4 address.
bool is_valid_host(std::string_view host) {
    if (host.empty())
        return false;
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']')
            return false;
        const std::string literal(host.substr(1, host.size() - 2));
        in6_addr address{};
        return ::inet_pton(AF_INET6, literal.c_str(), &address) == 1;
    }
    // Decoding comes before the UTF-8 test and the mapping, so an escaped name is judged by the
    // bytes it stands for.
    const std::string decoded = percent_decode(host);
    if (!base::is_valid_utf8(decoded))
        return false;

    UErrorCode status = U_ZERO_ERROR;
    // Nontransitional mapping keeps letters such as "ß" distinct, so "faß.de" becomes
    // "xn--fa-hia.de" and not "fass.de". The handle has to be closed on each path after a
    // successful open, which is why the close comes before the result is judged.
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
    // ICU reports trouble in two places: status for failed calls, including a result too long for
    // the buffer, and info.errors for names that break the rules. Both have to be tested. The text
    // is used by its length, as a terminating zero is not relied on.
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0 || length <= 0 ||
        static_cast<std::size_t>(length) >= ascii.size())
        return false;
    const std::string_view domain(ascii.data(), static_cast<std::size_t>(length));
    if (std::any_of(domain.begin(), domain.end(), is_forbidden_domain_char))
        return false;
    // Tested on the mapped name, because the mapping turns full-width digits into ASCII ones and
    // can so produce an IPv4 address from a host that did not look like one.
    if (ends_in_number(domain))
        return is_valid_ipv4(domain);
    return true;
}

}  // namespace

// ---- records -----------------------------------------------------------------

base::Result<Envelope> parse_envelope(std::string_view text) {
    return strict_json::read<Envelope>(text, kFeedLimits);
}

base::Result<Manifest> parse_manifest(std::string_view text) {
    return strict_json::read<Manifest>(text, kFeedLimits);
}

std::string write_envelope(const Envelope& envelope) {
    return strict_json::write(envelope);
}

std::string write_manifest(const Manifest& manifest) {
    return strict_json::write(manifest);
}

std::string write_accepted_trust(const AcceptedTrust& trust) {
    return strict_json::write(trust);
}

// Gives nothing for unreadable text, a sequence of 0 or a digest that is not 32 bytes, without
// saying which, so a caller can treat a result as complete.
std::optional<AcceptedTrust> parse_accepted_trust(std::string_view text) {
    auto trust =
        strict_json::read<AcceptedTrust>(text, {.max_bytes = kMaxTrustBytes, .max_depth = 4});
    if (!trust || trust->sequence == 0)
        return std::nullopt;
    const auto digest = base::base64_decode(trust->payload_sha256_base64);
    if (!digest || digest->size() != 32)
        return std::nullopt;
    return std::move(*trust);
}

// Channels other than "beta" share one file, so a further channel that needs its own record has to
// be added here.
std::string_view trust_file_name(std::string_view channel) {
    return channel == "beta" ? "update-beta-trust.json" : "update-trust.json";
}

// ---- verification --------------------------------------------------------------

base::Result<VerifiedRelease> verify_feed(std::string_view body, const UpdaterConfig& config,
                                          std::uint64_t now_ms) {
    // The reader's own error is replaced by a fixed sentence, as are the later parsing failures,
    // so the feed's content does not reach the message.
    const auto envelope = parse_envelope(body);
    if (!envelope)
        return base::fail(std::string(kEnvelopeInvalid));
    const auto payload = base::base64_decode(envelope->payload);
    if (!payload)
        return base::fail(std::string(kPayloadEncodingInvalid));
    const auto signature = base::base64_decode(envelope->signature);
    if (!signature)
        return base::fail(std::string(kSignatureEncodingInvalid));
    // An Ed25519 signature is 64 bytes long; the length is tested first so that verify_ed25519 is
    // not called with another size. Up to this point the payload has been decoded but nothing in
    // it has been interpreted.
    if (signature->size() != 64 ||
        !base::verify_ed25519(*payload, *signature, config.verification_key))
        return base::fail(std::string(kSignatureInvalid));

    // The manifest is read from exactly the bytes the signature covers.
    return verify_manifest(
        std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()), config,
        now_ms);
}

// Tests no signature itself: a caller has to pass bytes whose signature is already proven, as
// verify_feed does.
base::Result<VerifiedRelease> verify_manifest(std::string_view payload, const UpdaterConfig& config,
                                              std::uint64_t now_ms) {
    auto manifest = parse_manifest(payload);
    if (!manifest)
        return base::fail(std::string(kManifestInvalid));
    // The length has to be proven here because the copy into artifact_sha256 below takes as many
    // bytes as were decoded.
    const auto digest = base::base64_decode(manifest->artifact_sha256_base64);
    if (!digest || digest->size() != 32)
        return base::fail(std::string(kDigestInvalid));
    if (auto applies = check_manifest_applies(*manifest, config, now_ms); !applies)
        return base::fail(std::move(applies).error());

    VerifiedRelease release;
    // The move empties the local manifest, so the checks that read it have to stay above.
    release.manifest = std::move(*manifest);
    std::copy(digest->begin(), digest->end(), release.artifact_sha256.begin());
    // Hashes the payload as received, not a rewritten manifest, so the same fields with different
    // spacing give a different digest.
    release.payload_sha256 = base::sha256(payload);
    return release;
}

// The identity of the release is settled before its age, so an expired feed for another platform
// reports the mismatch. The URL test comes last in the chain, after the cheaper comparisons, and
// size and sequence must both be nonzero.
base::Status check_manifest_applies(const Manifest& manifest, const UpdaterConfig& config,
                                    std::uint64_t now_ms) {
    const bool applies = manifest.schema == kManifestSchema && manifest.channel == config.channel &&
                         manifest.platform == kPlatform && manifest.architecture == kArchitecture &&
                         manifest.identity == kIdentity &&
                         parse_semver(manifest.version).has_value() && manifest.sequence != 0 &&
                         manifest.artifact_bytes != 0 &&
                         manifest.artifact_bytes <= config.artifact_size_limit &&
                         is_allowed_artifact_url(manifest.artifact_url, config.plain_http_allowed);
    if (!applies)
        return base::fail(std::string(kManifestMismatch));
    // The expiry moment itself already counts as expired: with expires_at_ms 1000, a clock at 999
    // passes and one at 1000 fails.
    if (now_ms >= manifest.expires_at_ms)
        return base::fail(std::string(kFeedExpired));
    return base::ok();
}

// Follows the steps of a URL parser far enough to find scheme, credentials, host and port, and
// judges those; path, query and fragment are not examined. Plain http needs the configuration's
// permission.
bool is_allowed_artifact_url(std::string_view url, bool plain_http_allowed) {
    // What a URL parser drops before it starts: surrounding controls and
    // spaces, and every tab and line break.
    while (!url.empty() && is_c0_or_space(url.front())) url.remove_prefix(1);
    while (!url.empty() && is_c0_or_space(url.back())) url.remove_suffix(1);
    std::string input;
    std::copy_if(url.begin(), url.end(), std::back_inserter(input),
                 [](char c) { return c != '\t' && c != '\n' && c != '\r'; });

    const auto colon = input.find(':');
    if (colon == std::string::npos || colon == 0 || !base::is_ascii_alpha(input[0]))
        return false;
    const std::string_view scheme_text = std::string_view(input).substr(0, colon);
    if (!std::all_of(scheme_text.begin(), scheme_text.end(), [](char c) {
            return base::is_ascii_alnum(c) || c == '+' || c == '-' || c == '.';
        }))
        return false;
    const std::string scheme = base::ascii_lower(scheme_text);
    if (scheme != "https" && !(scheme == "http" && plain_http_allowed))
        return false;

    // Both are special schemes: any run of slashes or backslashes leads to
    // the authority, which ends at the next slash, backslash, "?" or "#".
    std::string_view rest = std::string_view(input).substr(colon + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));

    // Searches from the end, because the last "@" separates credentials from the host: "a@b@host"
    // has the credentials "a@b" and is refused.
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        // "@" or ":@" leave both names empty; anything else is a credential.
        if (!userinfo.empty() && userinfo != ":")
            return false;
        authority.remove_prefix(at + 1);
    }

    std::string_view host = authority;
    std::string_view port;
    const auto bracket = authority.find(']');
    // Starts after the closing bracket so that colons inside an IPv6 literal are not taken for the
    // port: "[::1]:8443" splits into "[::1]" and "8443".
    const auto port_colon = authority.find(':', bracket == std::string_view::npos ? 0 : bracket);
    if (port_colon != std::string_view::npos) {
        host = authority.substr(0, port_colon);
        port = authority.substr(port_colon + 1);
    }
    // An empty port, as in "host:", is accepted and means the scheme's default.
    if (!port.empty()) {
        if (!is_numeric(port))
            return false;
        const auto digits = port.substr(std::min(port.find_first_not_of('0'), port.size()));
        // With leading zeros cut, five-digit strings order like their numbers, so text comparison
        // is enough: "65536" is refused and "00443" is read as "443".
        if (digits.size() > 5 || (digits.size() == 5 && digits > "65535"))
            return false;
    }
    return is_valid_host(host);
}

std::string request_url(std::string_view url) {
    while (!url.empty() && is_c0_or_space(url.front())) url.remove_prefix(1);
    while (!url.empty() && is_c0_or_space(url.back())) url.remove_suffix(1);
    std::string input;
    std::copy_if(url.begin(), url.end(), std::back_inserter(input),
                 [](char c) { return c != '\t' && c != '\n' && c != '\r'; });
    const auto colon = input.find(':');
    if (colon == std::string::npos)
        return input;
    std::string out = base::ascii_lower(std::string_view(input).substr(0, colon)) + "://";

    // "https:host/path", "https:/host" and "https:\\host" all name the host
    // after the run of slashes; libcurl understands only the two-slash form.
    std::string_view rest = std::string_view(input).substr(colon + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    // The min covers a URL that ends with its authority, where the search gives npos and
    // remove_prefix would run past the end.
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
        // The first "?" ends the path, so a backslash before it becomes a slash and one after it
        // becomes "%5C". A "%" is copied unchanged, which keeps escapes already in the URL from
        // being encoded twice.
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

// ---- semantic versions -----------------------------------------------------------

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer version;
    // Build metadata is cut off first because it may contain hyphens: in "1.2.3+a-b" the hyphen
    // does not start a pre-release. The first hyphen of what remains does, so "1.0.0-rc-1" has the
    // pre-release "rc-1".
    const auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        auto build = split_identifiers(text.substr(plus + 1), false);
        if (!build)
            return std::nullopt;
        version.build = std::move(*build);
        text = text.substr(0, plus);
    }
    const auto minus = text.find('-');
    if (minus != std::string_view::npos) {
        auto pre = split_identifiers(text.substr(minus + 1), true);
        if (!pre)
            return std::nullopt;
        version.pre_release = std::move(*pre);
        text = text.substr(0, minus);
    }
    std::array<std::uint64_t*, 3> numbers{&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos))
            return std::nullopt;
        const auto value = parse_version_number(text.substr(0, dot));
        if (!value)
            return std::nullopt;
        *numbers[i] = *value;
        text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    }
    return version;
}

// A strict ordering that goes on to build metadata when the rest is equal, so "1.0.0" orders
// before "1.0.0+1", and that before "1.0.0+2".
std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
    if (auto c = major <=> other.major; c != 0)
        return c;
    if (auto c = minor <=> other.minor; c != 0)
        return c;
    if (auto c = patch <=> other.patch; c != 0)
        return c;
    // A release orders above every pre-release of the same numbers.
    if (pre_release.empty() != other.pre_release.empty())
        return pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto c = compare_identifiers(pre_release, other.pre_release); c != 0)
        return c;
    return compare_identifiers(build, other.build);
}

}  // namespace updates
