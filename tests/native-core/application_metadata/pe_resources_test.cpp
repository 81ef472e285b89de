/*
 * Checks how Windows version resources are found in a PE image, taken out as a raw block and
 * turned into cleaned product strings. Two steps run through the tests: read_version_block returns
 * the block's bytes or nothing, and read_version_strings then looks up the values inside it. The
 * block tests use real images from disk as well as images assembled in memory, while the string
 * tests skip the image and feed an encoded block straight to the second step. Nearly all refusals
 * are expected as an empty optional, so a test for bad input compares against std::nullopt.
 */
#include "native-core/application_metadata/pe_resources.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/paths.hpp"
#include "support/pe_builder.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace application_metadata {
namespace {
namespace pe_resources_test {

using test_support::version_block;

std::string pe_fixture(const std::string& name) {
    return test_support::test_data_dir() + "/pe/" + name;
}

// Files built by the Windows resource toolchain from tests/data/pe/*.rc.
TEST(PeResources, ReadsTheStringsOfFilesBuiltByTheResourceToolchain) {
    struct Case {
        const char* file;
        VersionStrings expected;
    };
    const Case cases[] = {
        {"game.exe", {"Example Game", "Example Studio", "1.0.2", "Example Game"}},
        // Its translation names a table it lacks: found through the fixed key.
        {"translated.exe", {"Polar Express", "Nordlicht Spiele", "2.1", "Polar Express Launcher"}},
        // The translation's table first, US English for what it lacks.
        {"localized.exe", {"Sternenhafen", "Harbor Works", "3.0", "Star Harbor"}},
        // "Star Harbor: Deluxe" has a colon.
        {"harbor.exe", {std::nullopt, "Harbor Works", "1.0", std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // A missing block has to stop the test here, because the next check dereferences the
        // optional.
        const auto block = read_version_block(std::filesystem::path(pe_fixture(c.file)));
        ASSERT_TRUE(block.has_value());
        EXPECT_EQ(read_version_strings(*block), c.expected);

        // Through a descriptor the caller keeps.
        const int fd = ::open(pe_fixture(c.file).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Comparing with the block read by path shows that both overloads return the same bytes.
        // The descriptor stays the caller's, which is why the test closes it itself.
        EXPECT_EQ(read_version_block(fd), block);
        ::close(fd);
    }
    const auto localized = read_version_block(std::filesystem::path(pe_fixture("localized.exe")));
    ASSERT_TRUE(localized.has_value());
    // The key is the language followed by the code page, each as four lower-case hex digits:
    // 0x0407 and 1252, which is 0x04e4, give 040704e4.
    EXPECT_EQ(first_translation_key(*localized), "040704e4");
}

// The committed files are what the toolchain builds from their scripts
// today, so the strings above are the toolchain's, not a stale copy's.
TEST(PeResources, FixturesMatchWhatTheToolchainBuilds) {
    // A missing tool fails the test instead of skipping it, so a machine without the toolchain
    // cannot report the fixtures as matching.
    for (const char* tool : {"x86_64-w64-mingw32-windres", "x86_64-w64-mingw32-ld"}) {
        ASSERT_TRUE(test_support::on_path(tool))
            << tool << " is missing: scripts/install-deps installs binutils-mingw-w64-x86-64";
    }
    test_support::TempDir dir;
    // The loop variable is a std::string, not a const char*, so that the suffixes below can be
    // appended with a plus sign.
    for (const std::string name : {"game", "translated", "localized", "harbor"}) {
        SCOPED_TRACE(name);
        const std::string object = (dir / (name + ".o")).native();
        const std::string image = (dir / (name + ".exe")).native();
        // Using cat as the preprocessor passes the script through unchanged, so no C preprocessor
        // is needed. A fixture script that relied on includes or macros would not compile here.
        const auto compiled =
            test_support::run_process({"x86_64-w64-mingw32-windres", "--preprocessor=cat",
                                       pe_fixture(name + ".rc"), "-O", "coff", "-o", object});
        ASSERT_EQ(compiled.exit_code, 0) << compiled.output;
        // The object holds only resources and has no code to start, hence a DLL with its entry
        // point set to 0.
        const auto linked = test_support::run_process(
            {"x86_64-w64-mingw32-ld", "--dll", "-e", "0", "-o", image, object});
        ASSERT_EQ(linked.exit_code, 0) << linked.output;
        const auto built = read_version_block(std::filesystem::path(image));
        // Without this check two unreadable files would compare equal below, as both sides would
        // be empty.
        ASSERT_TRUE(built.has_value());
        // Only the version blocks are compared, so differences elsewhere in the image, such as a
        // header timestamp, do not fail the test.
        EXPECT_EQ(built, read_version_block(std::filesystem::path(pe_fixture(name + ".exe"))));
    }
}

TEST(PeResources, ReadsBothImageFormats) {
    const auto block =
        version_block(u"040904b0", {{u"ProductName", u"Example Game"}}, {{0x409, 1200}});
    // The 32-bit and 64-bit optional headers differ in length, so the data directories start at
    // offset 96 in one and 112 in the other. A reader with one fixed offset would miss the
    // resources of the other format.
    for (const auto format : {test_support::PeFormat::pe32, test_support::PeFormat::pe32_plus}) {
        const auto image = test_support::pe_with_version_block(block, format);
        EXPECT_EQ(read_version_block(image), block);
    }
}

TEST(PeResources, ListsAndReadsResourcesByName) {
    const base::Bytes first{1, 2, 3};
    const base::Bytes second{4, 5};
    // Name 5 is given before name 2 and an icon of another type is mixed in. The listing must come
    // back as 2, 5 and leave the icon out.
    const auto bytes = test_support::pe_image({{resource_type_group_icon, 5, second},
                                               {resource_type_group_icon, 2, first},
                                               {resource_type_icon, 1, {9}}});
    const auto image = PeImage::open(bytes);
    ASSERT_TRUE(image.has_value());
    const std::vector<ResourceName> expected{{2, {}}, {5, {}}};
    EXPECT_EQ(image->resource_names(resource_type_group_icon), expected);
    const auto data = image->find_resource(resource_type_group_icon, {5, {}});
    ASSERT_TRUE(data.has_value());
    // The cap is the largest size the caller accepts. The two bytes fit under 16, while a cap of 1
    // gives nothing rather than the first byte.
    EXPECT_EQ(image->read_resource(*data, 16), second);
    EXPECT_EQ(image->read_resource(*data, 1), std::nullopt);  // over the cap
    EXPECT_EQ(image->find_resource(resource_type_group_icon, {3, {}}), std::nullopt);
    // A type the image does not have gives an empty list, whereas a missing name of a known type
    // gives an empty optional.
    EXPECT_TRUE(image->resource_names(resource_type_version).empty());
}

TEST(PeResources, TakesVersionBlocksUpToTheirLimit) {
    auto block = version_block(u"040904b0", {{u"ProductName", u"Example Game"}}, std::nullopt);
    // The zeros added here lie beyond the encoded tree, yet they are expected back. The block is
    // therefore everything the resource entry covers, and the limit applies to that size: exactly
    // the maximum passes and one byte more is refused.
    block.resize(max_version_block_bytes, 0);
    EXPECT_EQ(read_version_block(test_support::pe_with_version_block(block)), block);
    block.push_back(0);
    EXPECT_EQ(read_version_block(test_support::pe_with_version_block(block)), std::nullopt);
}

TEST(PeResources, RefusesFilesThatDoNotFollowTheLayout) {
    const auto image = test_support::pe_with_version_block(
        version_block(u"040904b0", {{u"ProductName", u"Example Game"}}, std::nullopt));
    // A file cut short gives the whole block or nothing, never a part.
    const auto whole = read_version_block(image);
    ASSERT_TRUE(whole.has_value());
    for (std::size_t size = 0; size < image.size(); ++size) {
        const auto block = read_version_block(base::ByteView(image).first(size));
        // The first 512 bytes are not enough for any block. For longer prefixes both outcomes are
        // allowed, because bytes cut off after the block do not matter to it.
        if (size <= 0x200) {
            EXPECT_EQ(block, std::nullopt) << size;
        } else if (block) {
            EXPECT_EQ(block, whole) << size;
        }
    }

    struct Case {
        const char* what;
        std::size_t at;
        std::uint8_t value;
    };
    // Each offset hits one header field. 0x3F is the top byte of the little-endian PE header
    // offset, so 0x7F moves it to at least 0x7F000000. With the header at 0x40, the optional
    // header follows 24 bytes later, at 0x58. The resource directory entry is 112 + 2 * 8 = 128
    // bytes into that, and the section table starts after its 240 bytes, with the raw data offset
    // 20 bytes into the first entry.
    const Case cases[] = {
        {"no MZ", 0, 'X'},
        {"PE header past the end", 0x3F, 0x7F},
        {"no PE signature", 0x41, 'Q'},
        {"unknown optional header", 0x58, 0x07},
        {"resource directory outside every section", 0x40 + 24 + 128 + 2, 0x40},
        {"section data past the end of the file", 0x40 + 24 + 240 + 20 + 2, 0x10},
    };
    for (const Case& c : cases) {
        // Every case starts from a fresh copy, so only the one changed byte can cause the refusal.
        auto broken = image;
        broken[c.at] = c.value;
        EXPECT_EQ(read_version_block(broken), std::nullopt) << c.what;
    }

    test_support::TempDir dir;
    EXPECT_EQ(read_version_block(dir.path()), std::nullopt);  // a directory
    EXPECT_EQ(read_version_block(dir / "missing.exe"), std::nullopt);
    // An invalid descriptor is answered like a missing file, with an empty optional.
    EXPECT_EQ(read_version_block(-1), std::nullopt);
}

std::optional<std::string> product_of(const base::Bytes& block) {
    return read_version_strings(block).product;
}

std::u16string repeated(char16_t unit, std::size_t count) {
    // The parentheses matter: braces would select the constructor that takes a list of characters,
    // not a count and a unit.
    return std::u16string(count, unit);
}

TEST(PeResources, KeepsOnlyValuesThatAreWholeAndClean) {
    struct Case {
        const char* what;
        std::u16string value;
        std::optional<std::string> expected;
    };
    // A high surrogate needs a low one, 0xDC00 to 0xDFFF, directly after it. The letter B is not
    // one, so the whole value is refused instead of having the bad unit replaced.
    const std::u16string unpaired_high{u'A', char16_t{0xD800}, u'B'};
    const std::u16string unpaired_low{char16_t{0xDC00}, u'B'};
    // Overlong values are dropped, not shortened to 160. White space is repaired: the ends are
    // trimmed and the two U+3000 become one plain space. The terminator case passes its length of
    // 9, since a constructor taking only the pointer would stop at the zero and lose the part
    // being tested.
    const Case cases[] = {
        {"160 characters", repeated(u'x', 160), std::string(160, 'x')},
        {"161 characters", repeated(u'x', 161), std::nullopt},
        {"an unpaired high surrogate", unpaired_high, std::nullopt},
        {"an unpaired low surrogate", unpaired_low, std::nullopt},
        {"a pair outside the basic plane", u"Game \U0001F3AE", "Game \xF0\x9F\x8E\xAE"},
        {"blanks only", u"   ", std::nullopt},
        {"white space inside", u" Example\u3000\u3000Game\t", "Example Game"},
        {"a colon", u"Star Harbor: Deluxe", std::nullopt},
        {"a terminator inside", std::u16string(u"Game\0Junk", 9), "Game"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(product_of(version_block(u"040904b0", {{u"ProductName", c.value}}, std::nullopt)),
                  c.expected)
            << c.what;
    }
}

TEST(PeResources, RefusesValuesTheBlockDoesNotHold) {
    using test_support::version_group;
    using test_support::version_text;
    using test_support::VersionNode;
    // Wraps one value node in the root, string and table levels that the lookup walks, using the
    // fixed key, so no translation is needed to reach it.
    const auto block_with = [](VersionNode value) {
        VersionNode root{.key = u"VS_VERSION_INFO"};
        root.children.push_back(
            version_group(u"StringFileInfo", {version_group(u"040904b0", {std::move(value)})}));
        return test_support::encode_version_block(root);
    };

    // Without its terminator: the stated length is the text itself.
    auto bare = version_text(u"ProductName", u"Game");
    // Four UTF-16 units take 8 bytes, so this removes just the two-byte terminator.
    bare.value.resize(8);
    EXPECT_EQ(product_of(block_with(bare)), "Game");

    auto empty = version_text(u"ProductName", u"Game");
    // The text is still in the block, but the stated length decides, and zero means there is no
    // value.
    empty.stated_length = 0;
    EXPECT_EQ(product_of(block_with(empty)), std::nullopt);

    // The value is said to run past the end of the block.
    auto long_value = version_text(u"ProductName", u"Game");
    // Text lengths count UTF-16 units, so 40 claims 80 bytes where the block has only the few of
    // the short text.
    long_value.stated_length = 40;
    EXPECT_EQ(product_of(block_with(long_value)), std::nullopt);

    // The block ends with the key: the value would start past its end.
    VersionNode no_value{.key = u"ProductName", .is_text = true, .stated_length = 5};
    auto cut = block_with(no_value);
    // The node has a 6-byte header and a 24-byte key, 30 bytes in all, and its value would start
    // at the next multiple of four, 32. Cutting two bytes ends the block at 30.
    cut.resize(cut.size() - 2);  // the key's padding
    const auto place = find_version_value(cut, "\\StringFileInfo\\040904b0\\ProductName");
    ASSERT_TRUE(place.has_value());
    // The lookup reports the place even though it lies outside the block, so a caller must check
    // the offset against the size before reading there.
    EXPECT_GT(place->offset, cut.size());
    EXPECT_EQ(product_of(cut), std::nullopt);

    // A translation cut short gives no key.
    VersionNode root{.key = u"VS_VERSION_INFO"};
    // A translation entry is two 16-bit words, language and code page. These two bytes supply only
    // the language.
    VersionNode translation{.key = u"Translation", .value = {0x09, 0x04}};
    root.children.push_back(version_group(u"VarFileInfo", {translation}));
    EXPECT_EQ(first_translation_key(test_support::encode_version_block(root)), std::nullopt);
}

TEST(PeResources, FindsStringsThroughTheTranslationKey) {
    struct Case {
        const char* what;
        std::u16string table;
        std::optional<std::pair<std::uint16_t, std::uint16_t>> translation;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"the translation's table", u"040704e4", {{0x407, 0x4E4}}, "Spiel"},
        {"the fixed key when the translation names another", u"040904b0", {{0x407, 1252}}, "Spiel"},
        {"the fixed key without a translation", u"040904b0", std::nullopt, "Spiel"},
        {"keys compare without case", u"040904B0", std::nullopt, "Spiel"},
        {"no key names the table", u"040704e4", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // The value is stored as productname in every case, so each expected hit also shows that
        // value names are matched without regard to case.
        EXPECT_EQ(product_of(version_block(c.table, {{u"productname", u"Spiel"}}, c.translation)),
                  c.expected)
            << c.what;
    }

    // Only the first entry of the translation counts.
    using test_support::version_group;
    test_support::VersionNode root{.key = u"VS_VERSION_INFO"};
    root.children.push_back(version_group(
        u"StringFileInfo",
        {version_group(u"041104b0", {test_support::version_text(u"ProductName", u"Spiel")})}));
    auto translation = test_support::version_translation(0x407, 1252);
    // The added bytes are the little-endian words 0x0411 and 0x04B0, which name the table that
    // exists. The first entry gives 040704e4 and the fixed key is 040904b0; neither is present, so
    // using the second entry is the only way a product could appear.
    translation.value.insert(translation.value.end(), {0x11, 0x04, 0xB0, 0x04});
    root.children.push_back(version_group(u"VarFileInfo", {translation}));
    EXPECT_EQ(product_of(test_support::encode_version_block(root)), std::nullopt);
}

}  // namespace pe_resources_test
}  // namespace
}  // namespace application_metadata
