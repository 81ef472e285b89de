/*
 * Turns version text into numbers and identifier lists, and orders two such versions. The parser
 * cuts from the back: build metadata, then the pre-release, then the three numbers, and a defect
 * in one part yields nothing rather than a partial version. Comparison goes the other way, from
 * the major number down to the build metadata, and stops at the first difference. Identifiers stay
 * text throughout, so their length is not bound by an integer type.
 */
#include "native-app/updates/semver.hpp"

#include <algorithm>
#include <array>

#include "native-core/base/text.hpp"

namespace updates {
namespace {

bool is_identifier(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](char c) { return base::is_ascii_alnum(c) || c == '-'; });
}

bool is_numeric(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), base::is_ascii_digit);
}

std::optional<std::uint64_t> parse_version_number(std::string_view text) {
    // A lone "0" is accepted, while "01" and the empty text are refused.
    if (!is_numeric(text) || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying so that the value cannot wrap. With 1844674407370955161 read so
        // far, a next digit 5 gives exactly the 64-bit maximum and passes, while 6 is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Splits at dots, so "rc.1" gives "rc" and "1". A leading, trailing or doubled dot leaves an empty
// part, which is refused. The flag is set for pre-releases, where "rc.01" fails; build metadata
// may hold "01".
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
        // Dropping leading zeros makes the longer text the larger number, and texts of equal
        // length compare digit by digit, with no conversion that could overflow. "007" becomes
        // "7", and "000" becomes empty, the smallest.
        const auto a_digits = a.substr(std::min(a.find_first_not_of('0'), a.size()));
        const auto b_digits = b.substr(std::min(b.find_first_not_of('0'), b.size()));
        if (auto c = a_digits.size() <=> b_digits.size(); c != 0)
            return c;
        if (auto c = a_digits.compare(b_digits) <=> 0; c != 0)
            return c;
        // The values are equal here, so "7" orders before "07".
        return a.size() <=> b.size();
    }
    if (a_num != b_num)
        return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (auto c = compare_identifier(a[i], b[i]); c != 0)
            return c;
    }
    // With a common prefix the shorter list is lower: "rc" comes before "rc.1".
    return a.size() <=> b.size();
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer version;
    // The plus is sought before the hyphen because build metadata may contain hyphens: "1.0.0+a-b"
    // has no pre-release. A second plus stays in the build text and fails as an identifier.
    const auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        auto build = split_identifiers(text.substr(plus + 1), false);
        if (!build)
            return std::nullopt;
        version.build = std::move(*build);
        text = text.substr(0, plus);
    }
    // Only the first hyphen separates, so "1.0.0-a-b" has the single identifier "a-b".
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
    // Both lists are empty or both are filled here, so the rule that an empty list is lowest
    // cannot put a release below its pre-release.
    if (auto c = compare_identifiers(pre_release, other.pre_release); c != 0)
        return c;
    // Build metadata takes part, so "1.0.0+1" and "1.0.0+2" are not equal.
    return compare_identifiers(build, other.build);
}

}  // namespace updates
