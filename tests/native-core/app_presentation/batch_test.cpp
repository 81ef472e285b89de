// The presentation batch: which names are answered, in which order, what
// the cache keeps, and the icon steps from an executable's pixels to a data
// URL.
#include "native-core/app_presentation/batch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "native-core/app_presentation/icons.hpp"
#include "native-core/application_metadata/pe_resources.hpp"
#include "native-core/base/bytes.hpp"
#include "native-core/base/png.hpp"
#include "support/fake_signer.hpp"
#include "support/pe_builder.hpp"
#include "support/scripted_processes.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_known_folders.hpp"

namespace app_presentation {
namespace {
namespace batch_test {

namespace fs = std::filesystem;

// The RGBA pixels inside a data URL made by `icon_data_url`.
base::RgbaPixels pixels_of(const std::string& url) {
    // The check on the prefix also fixes where the base64 text starts, because the decoding below
    // skips exactly that many characters.
    const std::string prefix = "data:image/png;base64,";
    EXPECT_EQ(url.substr(0, prefix.size()), prefix);
    const auto png = base::base64_decode(url.substr(prefix.size()));
    EXPECT_TRUE(png.has_value());
    auto decoded = base::decode_png(*png, {});
    EXPECT_TRUE(decoded.has_value()) << decoded.error();
    // A PNG that fails to decode has already been reported above. Returning empty pixels lets the
    // caller's own size and colour comparisons fail too, instead of reading an absent result.
    return decoded ? *decoded : base::RgbaPixels{};
}

// A row of two pixels needs eight BGRA bytes, four for each. Leaving the mask out means the icon
// has none, which differs from a mask that is all zeros or has the wrong length.
IconPixels two_pixels(std::vector<std::uint8_t> bgra,
                      std::optional<std::vector<std::uint8_t>> mask = std::nullopt) {
    return IconPixels{.width = 2, .height = 1, .bgra = std::move(bgra), .mask = std::move(mask)};
}

// Each row goes through the whole path, from BGRA through PNG and base64 back to RGBA. One
// non-zero alpha byte is enough for the pixels' own alpha to be used: in the first row the pixel
// with alpha 0 stays transparent because its neighbour has 128. When every alpha byte is 0, the
// mask decides, and without a usable mask the icon becomes opaque.
TEST(IconSteps, AlphaComesFromThePixelsTheMaskOrNothing) {
    struct Case {
        const char* what;
        IconPixels pixels;
        std::vector<std::uint8_t> rgba;
    };
    // The mask has four bytes per pixel, like the colours, so eight bytes fit this icon. The
    // four-byte mask of 255s would hide a pixel if it were applied, so the opaque result shows
    // that it was ignored.
    const Case cases[] = {
        {"alpha kept, colours swapped",
         two_pixels({1, 2, 3, 0, 4, 5, 6, 128}),
         {3, 2, 1, 0, 6, 5, 4, 128}},
        {"no alpha, mask: drawn where the mask is 0",
         two_pixels({1, 2, 3, 0, 4, 5, 6, 0},
                    std::vector<std::uint8_t>{0, 0, 0, 0, 255, 255, 255, 0}),
         {3, 2, 1, 255, 6, 5, 4, 0}},
        {"no alpha, mask all black: opaque",
         two_pixels({1, 2, 3, 0, 4, 5, 6, 0}, std::vector<std::uint8_t>(8, 0)),
         {3, 2, 1, 255, 6, 5, 4, 255}},
        {"no alpha, mask of the wrong size: opaque",
         two_pixels({1, 2, 3, 0, 4, 5, 6, 0}, std::vector<std::uint8_t>(4, 255)),
         {3, 2, 1, 255, 6, 5, 4, 255}},
        {"no alpha, no mask: opaque",
         two_pixels({1, 2, 3, 0, 4, 5, 6, 0}),
         {3, 2, 1, 255, 6, 5, 4, 255}},
    };
    for (const Case& c : cases) {
        const auto url = icon_data_url(c.pixels);
        // A fatal check, since the next line reads the URL out of the optional.
        ASSERT_TRUE(url) << c.what;
        const auto decoded = pixels_of(*url);
        EXPECT_EQ(decoded.size, (base::PngSize{2, 1})) << c.what;
        EXPECT_EQ(decoded.rgba, c.rgba) << c.what;
    }
}

// Refusal covers a zero side, a buffer that does not match the stated size, and a side above 256.
// A side of exactly 256 is accepted and scaled down.
TEST(IconSteps, UnusableSizesGiveNoIconAndLargeOnesAreReduced) {
    EXPECT_FALSE(icon_data_url(IconPixels{.width = 0, .height = 1, .bgra = {}, .mask = {}}));
    // Two pixels need eight bytes, and four are given.
    EXPECT_FALSE(
        icon_data_url(IconPixels{.width = 2, .height = 1, .bgra = {1, 2, 3, 4}, .mask = {}}));
    // The buffer has the right length for 257 pixels, so the width alone is the reason for the
    // refusal.
    EXPECT_FALSE(icon_data_url(IconPixels{
        .width = 257, .height = 1, .bgra = std::vector<std::uint8_t>(257 * 4, 9), .mask = {}}));
    const auto url = icon_data_url(IconPixels{.width = 256,
                                              .height = 128,
                                              .bgra = std::vector<std::uint8_t>(256 * 128 * 4, 200),
                                              .mask = {}});
    ASSERT_TRUE(url);
    // The longer side becomes 48 and the shape is kept: 256 × 3/16 = 48 and 128 × 3/16 = 24.
    EXPECT_EQ(pixels_of(*url).size, (base::PngSize{48, 24}));
}

// A 2 × 2 bitmap icon of `bits` per pixel (24 or 32) with its mask: rows
// stored bottom to top, the top-left pixel transparent by the mask.
base::Bytes dib(std::uint16_t bits, bool with_mask, std::uint8_t alpha) {
    // The header takes 40 bytes. Fields not written below stay zero, among them the compression
    // field at offset 16, which a test later sets to get a refusal.
    base::Bytes out(40, 0);
    // Writes the lowest byte first, as the bitmap header stores its numbers: 258 would become the
    // bytes 2, 1, 0, 0.
    const auto put32 = [&out](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put32(0, 40);
    put32(4, 2);
    // Two colour rows and two mask rows are counted together, so a picture of height 2 says 4. The
    // value stays 4 when `with_mask` is false; then the data just ends after the colours.
    put32(8, 4);  // colour and mask rows
    out[12] = 1;
    out[14] = static_cast<std::uint8_t>(bits);
    const std::size_t row = bits == 32 ? 8 : 8;  // 2 × 3 bytes padded to 8, or 2 × 4
    for (int y = 0; y < 2; ++y) {
        base::Bytes r(row, 0);
        for (int x = 0; x < 2; ++x) {
            // Bottom row first: stored row 0 is the picture's row 1.
            const auto shade = static_cast<std::uint8_t>(10 * (2 * (1 - y) + x) + 10);
            // Pixels lie 3 or 4 bytes apart. At 24 bits the two pixels fill 6 bytes and the last 2
            // of the row stay zero as padding.
            std::uint8_t* p = &r[x * (bits / 8)];
            // Blue is 10 and 20 in the picture's top row and 30 and 40 in its bottom row. For
            // example, y = 0 and x = 1 give 10 × (2 × 1 + 1) + 10 = 40. With a different value in
            // each corner, a missed flip or a swapped column shows up.
            p[0] = shade;      // blue
            p[1] = shade + 1;  // green
            p[2] = shade + 2;  // red
            if (bits == 32)
                p[3] = alpha;
        }
        out.insert(out.end(), r.begin(), r.end());
    }
    if (with_mask) {
        // One bit per pixel, the leftmost in the highest bit, with each row padded to 4 bytes.
        // These rows run bottom to top as well, so 0x80 in the second one marks the picture's
        // top-left pixel.
        out.insert(out.end(), {0x00, 0, 0, 0});  // bottom row: drawn
        out.insert(out.end(), {0x80, 0, 0, 0});  // top row: left pixel transparent
    }
    return out;
}

// Both depths use alpha 0, so the mask has to supply the transparency and the same final pixels
// are expected for 24 and 32 bits.
TEST(IconSteps, BitmapsBecomeTopDownPixelsWithTheirMask) {
    for (const std::uint16_t bits : {std::uint16_t{24}, std::uint16_t{32}}) {
        const auto pixels = read_dib_pixels(dib(bits, true, 0));
        ASSERT_TRUE(pixels) << bits;
        EXPECT_EQ(pixels->width, 2U);
        EXPECT_EQ(pixels->height, 2U);
        // The top-left pixel comes first although it is stored in the last colour row. At 24 bits
        // there is no alpha byte in the file, and it reads as 0.
        EXPECT_EQ((std::vector<std::uint8_t>(pixels->bgra.begin(), pixels->bgra.begin() + 4)),
                  (std::vector<std::uint8_t>{10, 11, 12, 0}))
            << bits;
        const auto decoded = pixels_of(*icon_data_url(*pixels));
        // Blue and red are swapped, so 10, 11, 12 turns into 12, 11, 10. The top-left pixel gets
        // alpha 0 from its mask bit and the other three get 255.
        EXPECT_EQ(decoded.rgba, (std::vector<std::uint8_t>{12, 11, 10, 0, 22, 21, 20, 255, 32, 31,
                                                           30, 255, 42, 41, 40, 255}))
            << bits;
    }
    // A 32-bit bitmap with alpha keeps it, whatever the mask says.
    const auto with_alpha = pixels_of(*icon_data_url(*read_dib_pixels(dib(32, true, 77))));
    // Index 3 is the alpha of the top-left pixel, the one whose mask bit is set. It keeps 77
    // rather than dropping to 0.
    EXPECT_EQ(with_alpha.rgba[3], 77);
    // Without mask rows: no mask, fully opaque.
    const auto no_mask = read_dib_pixels(dib(24, false, 0));
    ASSERT_TRUE(no_mask);
    EXPECT_FALSE(no_mask->mask);

    // Every refusal below starts from a fresh, readable bitmap with one thing changed, so that
    // change alone explains the result.
    auto bad = dib(32, true, 0);
    bad[14] = 1;  // monochrome
    EXPECT_FALSE(read_dib_pixels(bad));
    bad = dib(32, true, 0);
    bad[16] = 1;  // compressed
    EXPECT_FALSE(read_dib_pixels(bad));
    bad = dib(32, true, 0);
    // The header and 10 of the 16 colour bytes remain.
    bad.resize(50);  // colour rows cut short
    EXPECT_FALSE(read_dib_pixels(bad));
    bad = dib(32, true, 0);
    // Byte 5 is the second byte of the width, so the width becomes 2 + 256 = 258, above the limit
    // of 256.
    bad[5] = 1;  // 258 pixels wide
    EXPECT_FALSE(read_dib_pixels(bad));
}

// Entries are written as width, height, bits per pixel and id. Choosing goes by distance from the
// wanted size first, then larger size, then more bits, then earlier position.
TEST(IconGroups, TheEntryClosestTo48IsChosen) {
    using application_metadata::IconGroupEntry;
    struct Case {
        std::vector<IconGroupEntry> entries;
        std::uint16_t chosen;
    };
    // In the first row the 48-pixel image wins with only 8 bits, because size counts before depth.
    // In the second, 40 and 56 are both 8 away. In the last, 32 is 16 away and 256 is 208 away.
    const Case cases[] = {
        {{{16, 16, 32, 1}, {48, 48, 8, 2}, {256, 256, 32, 3}}, 2},
        {{{40, 40, 32, 1}, {56, 56, 32, 2}}, 2},                  // equally far: larger
        {{{48, 48, 8, 1}, {48, 48, 32, 2}, {48, 48, 32, 3}}, 2},  // then deeper, then first
        {{{256, 256, 32, 1}, {32, 32, 4, 2}}, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(application_metadata::closest_icon_entry(c.entries, 48)->id, c.chosen);

    // The group header is 6 bytes, and the number of entries stands at offset 4. Each entry after
    // it takes 14 bytes.
    base::Bytes group{0, 0, 1, 0, 2, 0};
    // A side stored as 0 means 256, since 256 does not fit in one byte. Bits per pixel stand at
    // offset 6 and the image id at offset 12.
    const base::Bytes entry_a{0, 0, 0, 0, 1, 0, 32, 0, 0, 0, 0, 0, 7, 0};
    const base::Bytes entry_b{48, 32, 0, 0, 1, 0, 24, 0, 0, 0, 0, 0, 9, 0};
    group.insert(group.end(), entry_a.begin(), entry_a.end());
    group.insert(group.end(), entry_b.begin(), entry_b.end());
    EXPECT_EQ(application_metadata::parse_icon_group(group),
              (std::vector<IconGroupEntry>{{256, 256, 32, 7}, {48, 32, 24, 9}}));
    // Three entries would need 6 + 3 × 14 = 48 bytes, but the group has 34. It is refused as a
    // whole rather than cut to the two entries that fit.
    group[4] = 3;  // more entries than bytes
    EXPECT_FALSE(application_metadata::parse_icon_group(group));
}

// A group icon resource listing images (width, id) at 32 bits.
base::Bytes group_of(const std::vector<std::pair<std::uint8_t, std::uint16_t>>& images) {
    // The count and the ids are written as single low bytes, so this helper is good for at most
    // 255 images and for ids up to 255.
    base::Bytes group{0, 0, 1, 0, static_cast<std::uint8_t>(images.size()), 0};
    for (const auto& [side, id] : images) {
        const base::Bytes e{
            side, side, 0, 0, 1, 0, 32, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(id), 0};
        group.insert(group.end(), e.begin(), e.end());
    }
    return group;
}

// Scripted processes over files in a temporary folder, no Riot products
// and a cache of the test's own.
class Batch : public ::testing::Test {
  protected:
    // `tmp_` has to stay declared before `root_`: members are initialised in declaration order,
    // and the folder must exist before its canonical path can be taken.
    Batch() : root_(fs::canonical(tmp_.path())) {}

    // The content is plain text, not an executable image, so there is no version data or icon to
    // find and a title has to come from the file name. The temporary stream closes the file before
    // the path is returned.
    fs::path plain_file(const std::string& name) {
        std::ofstream(root_ / name) << "program";
        return root_ / name;
    }
    // An executable whose icon is a 2 × 2 bitmap with mask.
    fs::path with_icon(const std::string& name) {
        // Type 3 is an icon image and type 14 an icon group. The group's entry must name id 5, the
        // id of the image, or the picture could not be found. Alpha 0 leaves the transparency to
        // the mask.
        const auto image =
            test_support::pe_image({{3, 5, dib(32, true, 0)}, {14, 1, group_of({{2, 5}})}});
        test_support::write_file((root_ / name).string(), image);
        return root_ / name;
    }
    // Calls within one test share the cache and the process list, so a second call sees what the
    // first one stored.
    std::vector<ApplicationPresentation> ask(const std::vector<std::string>& names) {
        return present_applications(
            names, cache_, processes_,
            application_metadata::RiotSources{&folders_, &signer_, &clock_, &signatures_});
    }
    static std::vector<std::string> names_of(const std::vector<ApplicationPresentation>& answers) {
        std::vector<std::string> out;
        for (const auto& a : answers) out.push_back(a.name);
        return out;
    }

    test_support::TempDir tmp_;
    fs::path root_;
    PresentationCache cache_;
    test_support::ScriptedProcesses processes_;
    test_support::TempKnownFolders folders_;
    test_support::FakeSigner signer_;
    base::FakeClock clock_;
    application_metadata::GuardedSignatureCache signatures_;
};

TEST_F(Batch, OnlyTheFirst64AcceptableNamesAreAnswered) {
    // Refused in turn for a colon, for being empty, for 261 bytes, for a tab, for the control
    // character U+0085 in UTF-8, and for a backslash. They come first to show that refused names
    // use up none of the 64 places.
    std::vector<std::string> names{
        "a:b.exe", "", std::string(261, 'x'), "tab\t.exe", "c1\xC2\x85.exe", "back\\slash.exe"};
    // Seventy good names follow, so Name64 to Name69 fall beyond the limit.
    for (int i = 0; i < 70; ++i) names.push_back("Name" + std::to_string(i) + ".exe");
    const auto answers = ask(names);
    ASSERT_EQ(answers.size(), 64U);
    EXPECT_EQ(answers.front().name, "Name0.exe");
    EXPECT_EQ(answers.back().name, "Name63.exe");
    // Nothing runs: name-only answers, never cached.
    EXPECT_EQ(answers.front(), (ApplicationPresentation{.name = "Name0.exe",
                                                        .display_name = "Name0",
                                                        .icon_data_url = std::nullopt,
                                                        .from_process = false,
                                                        .cacheable = false}));
    EXPECT_TRUE(cache_.lock()->empty());
    // 260 bytes is the longest length accepted, one less than the refused name above.
    EXPECT_TRUE(is_presentable_name(std::string(260, 'x')));
}

TEST_F(Batch, ARunningProcessGivesTitleAndIconAndIsCachedBeforeNewAnswers) {
    // The arguments are the pid, the executable's path and the start time.
    processes_.start(10, with_icon("StarHarborGame.exe"), 1000);
    processes_.start(11, plain_file("NoIconHere.exe"), 1000);

    const auto first = ask({"StarHarborGame.exe", "NoIconHere.exe"});
    ASSERT_EQ(first.size(), 2U);
    // Neither file has version strings, so the title is the file name without its extension, split
    // at the capitals.
    EXPECT_EQ(first[0].display_name, "Star Harbor Game");
    EXPECT_TRUE(first[0].from_process && first[0].cacheable);
    ASSERT_TRUE(first[0].icon_data_url);
    EXPECT_EQ(pixels_of(*first[0].icon_data_url).rgba[3], 0);  // masked corner
    EXPECT_EQ(first[1].display_name, "No Icon Here");
    EXPECT_TRUE(first[1].from_process);
    // A missing icon does not spoil the answer: the title still counts as coming from the process.
    EXPECT_FALSE(first[1].icon_data_url);

    // The process is gone: the cached answer still comes, and first.
    processes_.exit(10);
    processes_.start(12, plain_file("Fresh.exe"), 1000);
    // The cached name is asked for second and still answered first, so callers must match answers
    // by name and not by position.
    const auto second = ask({"Fresh.exe", "StarHarborGame.exe"});
    EXPECT_EQ(names_of(second), (std::vector<std::string>{"StarHarborGame.exe", "Fresh.exe"}));
    // The whole answer is compared, icon URL included, although no process of that name runs any
    // more.
    EXPECT_EQ(second[0], first[0]);
}

// Pid 12 has the highest pid and is started last in the script, but its start time 1500 lies below
// 2000. Only a choice by start time leads to pid 11 and its product name; the old file would give
// "Twin".
TEST_F(Batch, TheLatestStartedProcessOfANameAnswers) {
    fs::create_directories(root_ / "old");
    fs::create_directories(root_ / "new");
    { std::ofstream(root_ / "old" / "Twin.exe") << "x"; }
    test_support::write_file(
        (root_ / "new" / "Twin.exe").string(),
        test_support::pe_with_version_block(test_support::version_block(
            u"040904b0", {{u"ProductName", u"Twin Deluxe"}}, std::pair{0x0409, 0x04b0})));
    processes_.start(10, root_ / "old" / "Twin.exe", 1000);
    processes_.start(11, root_ / "new" / "Twin.exe", 2000);
    processes_.start(12, root_ / "old" / "Twin.exe", 1500);
    EXPECT_EQ(ask({"Twin.exe"}).at(0).display_name, "Twin Deluxe");
}

// "Game-Win64-Shipping.exe" shrinks to "Game", which says nothing about the application, so the
// answer is given but not kept. "Gadget.exe" is the ordinary case beside it.
TEST_F(Batch, GenericAndGameplayNamesAreNeverCached) {
    processes_.start(10, plain_file("Game-Win64-Shipping.exe"), 1000);
    processes_.start(11, plain_file("TFTClient-Win64-Shipping.exe"), 1000);
    processes_.start(12, plain_file("Gadget.exe"), 1000);
    const auto answers =
        ask({"Game-Win64-Shipping.exe", "TFTClient-Win64-Shipping.exe", "Gadget.exe"});
    ASSERT_EQ(answers.size(), 3U);
    EXPECT_TRUE(answers[0].from_process);
    EXPECT_FALSE(answers[0].cacheable);
    EXPECT_FALSE(answers[1].cacheable);  // no genuine gameplay file: name only
    EXPECT_TRUE(answers[2].cacheable);
    const auto entries = cache_.lock();
    EXPECT_EQ(entries->size(), 1U);
    EXPECT_TRUE(entries->contains("Gadget.exe"));
}

// The cache keeps 256 presentations: the 256th still goes in, then nothing.
TEST_F(Batch, AFullCacheStillAnswersButKeepsNothingNew) {
    // With 255 held there is one place left and Gadget goes in as the 256th. With 256 held it is
    // answered in the same way but left out.
    for (const std::size_t held : {255u, 256u}) {
        SCOPED_TRACE(held);
        {
            // The inner scope ends the hold on the cache before `ask` uses the same cache below.
            auto entries = cache_.lock();
            entries->clear();
            for (std::size_t i = 0; i < held; ++i) {
                const std::string name = "Cached" + std::to_string(i) + ".exe";
                entries->emplace(name, ApplicationPresentation{
                                           .name = name, .display_name = "C", .cacheable = true});
            }
        }
        processes_.start(10, plain_file("Gadget.exe"), 1000);
        const auto answers = ask({"Gadget.exe", "Cached3.exe"});
        EXPECT_EQ(names_of(answers), (std::vector<std::string>{"Cached3.exe", "Gadget.exe"}));
        // `cacheable` describes the answer itself and stays true even when the cache has no room
        // for it.
        EXPECT_TRUE(answers[1].cacheable);
        // Both rounds end at 256, by adding one or by adding none. The next check tells them
        // apart.
        EXPECT_EQ(cache_.lock()->size(), 256u);
        EXPECT_EQ(cache_.lock()->contains("Gadget.exe"), held == 255u);
    }
}

// The poisoned state is set before the first request, so both answering and storing have to work
// in spite of it.
TEST_F(Batch, APoisonedCacheIsStillUsed) {
    processes_.start(10, plain_file("Gadget.exe"), 1000);
    cache_.poison_for_test();
    EXPECT_TRUE(ask({"Gadget.exe"}).at(0).cacheable);
    EXPECT_TRUE(cache_.lock()->contains("Gadget.exe"));
}

}  // namespace batch_test
}  // namespace
}  // namespace app_presentation
