/*
 * Checks how an application is recognised again: by a digest of its descriptive fields, or by an
 * identifier tied to one file on disk. `game()` supplies a complete record, and each test changes
 * the fields it is about. The expected JSON is spelled out by hand and hashed, so byte order,
 * escaping and null handling are all pinned. `application_identity` then chooses between the
 * digest and an identifier already in the record, and the last test covers how such an identifier
 * is made from path, size and write time.
 */
#include "native-core/application_metadata/identity.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "native-core/base/bytes.hpp"
#include "support/temp_dir.hpp"

namespace application_metadata {
namespace {
namespace identity_test {

namespace fs = std::filesystem;

std::string sha256_hex(std::string_view text) {
    return base::to_lower_hex(base::sha256(text));
}

// The platform is not set here, and the expected JSON shows its default to be "windows".
Metadata game() {
    Metadata metadata;
    metadata.executable = "Game.exe";
    metadata.product = "Example Game";
    metadata.publisher = "Example Studio";
    metadata.app_version = "1.0.2";
    return metadata;
}

TEST(IdentityDigest, HashesTheNormalisedFieldsAsCompactJson) {
    // A literal digest, so that a change to the format fails here even if the tests' own JSON were
    // changed along with it. Stored identities depend on these bytes staying the same.
    EXPECT_EQ(identity_digest(game()),
              "64c6f33714a8e7426471f4cbe6b8c403d2a0e063f14523139d05cbe1b28fb461");

    struct Case {
        const char* what;
        Metadata metadata;
        std::string json;
    };
    // Each row gets its own copy of the complete record, so changes do not add up.
    auto with = [](auto change) {
        Metadata metadata = game();
        change(metadata);
        return metadata;
    };
    // The order is a 1, the platform, executable, product, publisher, bundle id and version.
    // Values are trimmed and lower-cased, except the platform. A missing field is null, while a
    // blank one becomes the empty string, so the two hash differently. At the end of a word the
    // capital sigma becomes CF 82 and not CF 83.
    const Case cases[] = {
        {"surrounding blanks and capitals", with([](Metadata& m) { m.executable = "  Game.EXE "; }),
         R"([1,"windows","game.exe","example game","example studio",null,"1.0.2"])"},
        {"absent is null, empty stays empty", with([](Metadata& m) {
             m.product.reset();
             m.publisher = " ";
         }),
         R"([1,"windows","game.exe",null,"",null,"1.0.2"])"},
        {"the platform is kept as it is", with([](Metadata& m) { m.platform = " Windows"; }),
         R"([1," Windows","game.exe","example game","example studio",null,"1.0.2"])"},
        {"a quotation mark is escaped, other letters are raw UTF-8",
         with([](Metadata& m) { m.product = "Caf\xC3\x89 \"Noir\"/\x7F"; }),
         "[1,\"windows\",\"game.exe\",\"caf\xC3\xA9 \\\"noir\\\"/\x7F\",\"example "
         "studio\",null,\"1.0.2\"]"},
        {"full lower-casing with a final sigma",
         with([](Metadata& m) { m.product = "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"; }),
         "[1,\"windows\",\"game.exe\",\"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82\",\"example "
         "studio\",null,\"1.0.2\"]"},
        {"control characters",
         with([](Metadata& m) { m.bundle_id = std::string("a\x01\b\t\n\f\r\x1F", 8); }),
         R"([1,"windows","game.exe","example game","example studio","a\u0001\b\t\n\f\r\u001f","1.0.2"])"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(identity_digest(c.metadata), sha256_hex(c.json)) << c.what;

    // Neither the identifier, the description nor the flags enter it.
    Metadata other = game();
    other.identifier = "abc";
    other.description = "Something";
    other.state.report = true;
    EXPECT_EQ(identity_digest(other), identity_digest(game()));
}

// A Windows record gets the digest only with both product and publisher; other platforms need a
// bundle id instead. Failing that, the record's identifier is used if there is one. The platform
// is compared with its case, so "Windows" falls under the rule for other platforms.
TEST(ApplicationIdentity, ChoosesTheDigestOrTheIdentifier) {
    struct Case {
        const char* what;
        const char* platform;
        bool product;
        bool publisher;
        bool bundle_id;
        bool identifier;
        enum { digest, identifier_copy, none } expected;
    };
    const Case cases[] = {
        {"complete Windows record", "windows", true, true, false, true, Case::digest},
        {"Windows without publisher", "windows", true, false, false, true, Case::identifier_copy},
        {"Windows without either", "windows", false, false, false, false, Case::none},
        {"Windows, a bundle id does not count", "windows", true, false, true, false, Case::none},
        {"capital W is another platform", "Windows", true, true, false, true,
         Case::identifier_copy},
        {"another platform with a bundle id", "macos", false, false, true, true, Case::digest},
        {"another platform without", "macos", true, true, false, false, Case::none},
    };
    for (const Case& c : cases) {
        Metadata metadata = game();
        metadata.platform = c.platform;
        if (!c.product)
            metadata.product.reset();
        if (!c.publisher)
            metadata.publisher.reset();
        if (c.bundle_id)
            metadata.bundle_id = "com.example.game";
        // Has the length of a SHA-256 in hex but cannot be mistaken for this record's digest.
        if (c.identifier)
            metadata.identifier = std::string(64, 'a');
        const auto identity = application_identity(metadata);
        switch (c.expected) {
            case Case::digest:
                EXPECT_EQ(identity, identity_digest(metadata)) << c.what;
                break;
            case Case::identifier_copy:
                EXPECT_EQ(identity, metadata.identifier) << c.what;
                break;
            case Case::none:
                EXPECT_EQ(identity, std::nullopt) << c.what;
                break;
        }
    }
}

TEST(LocalFileIdentifier, HashesTheCanonicalPathSizeAndLastWrite) {
    test_support::TempDir dir;
    // A folder name that JSON must escape.
    const fs::path folder = dir / "odd\\\"name";
    fs::create_directory(folder);
    const fs::path file = folder / "tool";
    { std::ofstream(file) << "12345"; }
    // The access time is left alone. The write time is fixed to the nanosecond so that it can be
    // written into the expected JSON.
    const std::array<timespec, 2> times{timespec{0, UTIME_OMIT}, timespec{1'700'000'000, 42}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times.data(), 0), 0);

    Metadata metadata = game();
    metadata.publisher.reset();
    std::string escaped;
    // Only the backslash and the quotation mark need escaping in this path: odd\"name is written
    // as odd\\\"name. The plain path is compared with a canonical one, so the temporary folder
    // must not itself lie behind a link.
    for (const char c : file.native()) {
        if (c == '\\' || c == '"')
            escaped += '\\';
        escaped += c;
    }
    // The 5 is the file's length in bytes, followed by the seconds and nanoseconds of its last
    // write.
    const std::string json = fmt::format(R"(["local-file-v1","{}","{}",5,1700000000,42])",
                                         identity_digest(metadata), escaped);
    EXPECT_EQ(local_file_identifier(file, metadata), sha256_hex(json));

    // The same file through a link and a detour.
    fs::create_symlink(file, dir / "link");
    EXPECT_EQ(local_file_identifier(dir / "link", metadata), sha256_hex(json));
    // The detour through ".." resolves to the same canonical path, so the hash does not change.
    EXPECT_EQ(local_file_identifier(folder / ".." / "odd\\\"name" / "tool", metadata),
              sha256_hex(json));

    // A folder, a missing file and a write time before 1970 each give no identifier instead of a
    // hash of partial data.
    EXPECT_EQ(local_file_identifier(folder, metadata), std::nullopt);
    EXPECT_EQ(local_file_identifier(dir / "missing", metadata), std::nullopt);
    const std::array<timespec, 2> before_1970{timespec{0, UTIME_OMIT}, timespec{-5, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), before_1970.data(), 0), 0);
    EXPECT_EQ(local_file_identifier(file, metadata), std::nullopt);
}

}  // namespace identity_test
}  // namespace
}  // namespace application_metadata
