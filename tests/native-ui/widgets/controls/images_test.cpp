// The root view's image cache: what it admits, its caps, and what a rebuild
// reuses.
#include "native-ui/widgets/controls/images.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native-core/base/bytes.hpp"
#include "native-core/base/png.hpp"
#include "support/ui/qt_app.hpp"

namespace {
namespace images_test {

// A PNG of `width` × `height` opaque pixels of one shade.
std::string png(std::uint32_t width, std::uint32_t height, std::uint8_t shade = 40) {
    base::RgbaPixels pixels{{width, height}, {}};
    for (std::uint32_t i = 0; i < width * height; ++i)
        pixels.rgba.insert(pixels.rgba.end(), {shade, shade, shade, 255});
    // EXPECT is used because ASSERT needs a function that returns void.
    const auto encoded = base::encode_png(pixels);
    EXPECT_TRUE(encoded.has_value());
    return {encoded->begin(), encoded->end()};
}

// PNG's chunk checksum (CRC-32, reflected, polynomial 0xEDB88320).
std::uint32_t chunk_crc(std::string_view bytes) {
    // PNG starts the register with all bits set and inverts it at the end.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        // The cast keeps a char of 0x80 or above from being sign-extended into the upper bits of
        // the register.
        crc ^= static_cast<std::uint8_t>(c);
        // Subtracting the low bit from zero gives a mask of all ones when it is 1 and of zeros
        // when it is 0, so the polynomial is applied without a branch.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The same picture grown to exactly `total` bytes by a private ancillary
// chunk after the header, which decoders skip.
std::string padded_png(std::size_t total) {
    std::string bytes = png(4, 4);
    // IHDR takes 25 bytes: 4 for the length, 4 for the type, 13 of data and 4 for the checksum.
    // The new chunk goes in at byte 33 because IHDR must come first.
    const std::size_t header_end = 8 + 25;  // signature, then IHDR
    // The 12 bytes are the new chunk's own length, type and checksum. If the picture took 80 bytes
    // and the total were 1000, the data would be 908. The total must be at least the picture plus
    // 12, or the unsigned subtraction wraps round.
    const std::size_t data = total - bytes.size() - 12;
    std::string chunk;
    const auto be32 = [&](std::uint32_t v) {
        // PNG numbers are big-endian, so the highest byte goes first: 0x0102 is written as 0, 0,
        // 1, 2.
        for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<char>(v >> shift));
    };
    be32(static_cast<std::uint32_t>(data));
    // The case of each letter carries meaning in PNG: the small p marks the chunk as ancillary,
    // the small r as private, and the capital V is required by the standard.
    chunk += "prVt" + std::string(data, 'x');
    // The checksum covers type and data but not the length, so the first 4 bytes are left out. It
    // is computed before be32 appends to the string it reads.
    be32(chunk_crc(std::string_view(chunk).substr(4)));
    bytes.insert(header_end, chunk);
    return bytes;
}

std::string data_url(const std::string& png_bytes,
                     std::string_view prefix = native_ui::kPngDataUrlPrefix) {
    return std::string(prefix) +
           base::base64_encode(base::ByteView(
               reinterpret_cast<const std::uint8_t*>(png_bytes.data()), png_bytes.size()));
}

// The span owns nothing. Passing a temporary string is fine within one call, as the string lives
// until the end of the full expression.
std::span<const std::uint8_t> span_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

host::PlaytimeRow row_with_icon(host::SharedImage icon) {
    host::PlaytimeRow row;
    row.icon = std::move(icon);
    return row;
}

TEST(ImageCache, RefusesWhatIsNotASmallWholePng) {
    test_support::ensure_qt_app();
    // The largest data URL that padded base64 allows under the cap.
    const std::size_t largest_url = 262'142;
    // The prefix is 22 characters, leaving 262,120 for base64: 65,530 groups of 4, or 196,590
    // bytes of PNG. One more group would make 262,146 characters, past the 262,145 refused below.
    const std::string fits = data_url(padded_png((largest_url - 22) / 4 * 3));
    ASSERT_EQ(fits.size(), largest_url);
    const std::string too_long = fits + "AAA";
    ASSERT_EQ(too_long.size(), 262'145U);

    struct Case {
        const char* name;
        std::string text;
        bool admitted;
    };
    // Each refused case differs from an admissible one in one respect. The truncated PNG keeps 40
    // bytes, so its 33 bytes of signature and header are whole and the refusal has to come from
    // what follows.
    const std::vector<Case> cases = {
        {"small PNG", data_url(png(8, 8)), true},
        {"largest URL", fits, true},
        {"512 px wide", data_url(png(512, 10)), true},
        {"JPEG data URL", data_url(png(8, 8), "data:image/jpeg;base64,"), false},
        {"prefix in upper case", data_url(png(8, 8), "DATA:image/png;base64,"), false},
        {"262,145 bytes", too_long, false},
        {"513 px wide", data_url(png(513, 10)), false},
        {"bad base64", std::string(native_ui::kPngDataUrlPrefix) + "iVBOR*w0KGgo=", false},
        {"prefix alone", std::string(native_ui::kPngDataUrlPrefix), false},
        {"not a PNG", data_url("GIF89a not really"), false},
        {"truncated PNG", data_url(png(8, 8).substr(0, 40)), false},
    };
    for (const Case& c : cases) {
        host::HostViewState view;
        view.playtime = host::PlaytimeRows{{row_with_icon(host::SharedImage(c.text))}};
        // An empty previous cache means nothing can be carried over from another case.
        const auto cache = native_ui::build_images(view, {});
        EXPECT_EQ(cache.icon(c.text) != nullptr, c.admitted) << c.name;
    }

    // PNG bytes themselves: the 1 MiB cap counts the whole data.
    EXPECT_NE(native_ui::make_png_image(span_of(padded_png(1'048'576))), nullptr);
    EXPECT_EQ(native_ui::make_png_image(span_of(padded_png(1'048'577))), nullptr);
    // The case table tries the width limit; this picture is narrow but 513 high, so the height is
    // limited as well.
    EXPECT_EQ(native_ui::make_png_image(span_of(png(10, 513))), nullptr);
}

TEST(ImageCache, HoldsTheFirstHundredIconsInWalkOrder) {
    test_support::ensure_qt_app();
    std::vector<host::SharedImage> icons;
    // Each icon has its own shade, 0 to 149, so no two data URLs are equal and each needs its own
    // entry.
    for (int i = 0; i < 150; ++i)
        icons.emplace_back(data_url(png(2, 2, static_cast<std::uint8_t>(i))));

    host::HostViewState view;
    view.current_session = host::CurrentSessionView{};
    view.current_session->icon = icons[0];
    host::RecognitionLoaded games;
    for (int i = 1; i < 60; ++i) {
        host::GameRow game;
        game.icon = icons[i];
        games.games.push_back(game);
    }
    games.games.push_back(host::GameRow{});  // no icon: skipped
    view.recognition = games;
    std::vector<host::PlaytimeRow> rows;
    // If this repeat used up a place, icon 99 would fall out. The first hundred are icon 0 from
    // the session, 1 to 59 from the games and 60 to 99 from these rows.
    rows.push_back(row_with_icon(host::SharedImage(icons[0].bytes())));  // the same text again
    for (int i = 60; i < 150; ++i) rows.push_back(row_with_icon(icons[i]));
    view.playtime = host::PlaytimeRows{rows};

    const auto cache = native_ui::build_images(view, {});
    EXPECT_EQ(cache.icons.size(), native_ui::kIconBudget);
    for (int i = 0; i < 150; ++i) EXPECT_EQ(cache.icon(icons[i].bytes()) != nullptr, i < 100) << i;

    // Icons outside the loaded and row states are not walked.
    host::HostViewState loading = view;
    loading.recognition = host::RecognitionLoading{};
    loading.playtime = host::PlaytimeLoading{};
    // The previous cache holds a hundred icons, yet only the session's icon remains: entries the
    // new view does not reach are dropped.
    EXPECT_EQ(native_ui::build_images(loading, cache).icons.size(), 1U);
}

TEST(ImageCache, RebuildReusesUnchangedEntriesByIdentity) {
    test_support::ensure_qt_app();
    const host::ArtworkKey crest = host::RankCrestArtwork{"GOLD"};
    const host::ArtworkKey companion = host::CompanionArtwork{"pet-1", std::nullopt};
    const host::SharedImage crest_png(png(16, 16, 1));
    const host::SharedImage companion_png(png(16, 16, 2));
    const host::SharedImage icon(data_url(png(4, 4)));

    host::HostViewState view;
    view.playtime = host::PlaytimeRows{{row_with_icon(icon)}};
    view.standings_artwork = host::SharedMap<host::ArtworkKey, host::SharedImage>(
        {{crest, crest_png}, {companion, companion_png}});
    const auto first = native_ui::build_images(view, {});
    ASSERT_NE(first.crest("GOLD"), nullptr);
    ASSERT_NE(first.companion("pet-1", std::nullopt), nullptr);
    // The second part belongs to the key, so an entry stored without one does not answer for
    // "other".
    EXPECT_EQ(first.companion("pet-1", "other"), nullptr);

    // The crest keeps its bytes object; the companion gets equal bytes in a
    // new one, which is decoded again; the icon text is found by content.
    host::HostViewState next = view;
    next.playtime = host::PlaytimeRows{{row_with_icon(host::SharedImage(icon.bytes()))}};
    next.standings_artwork = host::SharedMap<host::ArtworkKey, host::SharedImage>(
        {{crest, crest_png}, {companion, host::SharedImage(companion_png.bytes())}});
    // The companion's bytes are equal but held by a new object, and that alone makes the cache out
    // of date.
    EXPECT_FALSE(native_ui::images_current(view, next));
    const auto second = native_ui::build_images(next, first);
    EXPECT_EQ(second.crest("GOLD"), first.crest("GOLD"));
    // Artwork is reused by object, unlike icons, so equal bytes in a new object give a new image.
    EXPECT_NE(second.artwork_image(companion), first.artwork_image(companion));
    EXPECT_NE(second.artwork_image(companion), nullptr);
    EXPECT_EQ(second.icon(icon.bytes()), first.icon(icon.bytes()));

    // A copy of the record shares every object: the cache stays current.
    EXPECT_TRUE(native_ui::images_current(view, host::HostViewState(view)));
}

TEST(ImageCache, LooksAtTheFirstTwoHundredArtworkEntriesInKeyOrder) {
    test_support::ensure_qt_app();
    const host::SharedImage picture(png(2, 2));
    host::SharedMap<host::ArtworkKey, host::SharedImage>::Map entries;
    for (int i = 0; i < 201; ++i) {
        // Zero padding makes text order match number order, so T000 to T200 are walked in
        // sequence.
        entries.emplace(host::RankCrestArtwork{fmt::format("T{:03}", i)}, picture);
    }
    // With this entry there are 202 in all. The 200 looked at are this one and T000 to T198, which
    // leaves 199 images.
    entries.emplace(host::CompanionArtwork{"a", "b"}, host::SharedImage("not a picture"));
    host::HostViewState view;
    view.standings_artwork = host::SharedMap<host::ArtworkKey, host::SharedImage>(entries);
    const auto cache = native_ui::build_images(view, {});
    // The refused companion (first in key order) still counts as looked at.
    EXPECT_EQ(cache.artwork.size(), 199U);
    EXPECT_EQ(cache.artwork_bytes.size(), 199U);
    EXPECT_NE(cache.crest("T198"), nullptr);
    EXPECT_EQ(cache.crest("T199"), nullptr);
    EXPECT_EQ(cache.companion("a", "b"), nullptr);

    // Beyond the first 200 entries a change goes unnoticed: nothing of it
    // would be cached anyway.
    auto changed = entries;
    // T200 is the last of the 202 entries and so outside the part that is compared.
    changed[host::RankCrestArtwork{"T200"}] = host::SharedImage(png(3, 3));
    host::HostViewState next = view;
    next.standings_artwork = host::SharedMap<host::ArtworkKey, host::SharedImage>(changed);
    EXPECT_TRUE(native_ui::images_current(view, next));
    // T000 comes second in key order, right after the companion, so replacing its picture must be
    // noticed.
    changed[host::RankCrestArtwork{"T000"}] = host::SharedImage(png(3, 3));
    next.standings_artwork = host::SharedMap<host::ArtworkKey, host::SharedImage>(changed);
    EXPECT_FALSE(native_ui::images_current(view, next));
}

}  // namespace images_test
}  // namespace
