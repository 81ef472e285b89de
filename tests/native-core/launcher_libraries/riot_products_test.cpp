// Riot Client product settings: the one install-path line, its strict
// form, and whether a file lies at a given place below an installed
// product.
#include "native-core/launcher_libraries/riot_products.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"
#include "support/temp_known_folders.hpp"

namespace launcher_libraries {
namespace {
namespace riot_products_test {

namespace fs = std::filesystem;

// The parser works on the text alone; the accepted paths are not created here. It tidies "."
// components, doubled inner slashes and a trailing slash, but refuses ".." instead of resolving
// it, and refuses the bare root even when written as "/./".
TEST(ProductSettings, OnlyOneWellFormedAbsoluteInstallPathNamesAProduct) {
    struct Case {
        std::string text;
        std::optional<fs::path> path;
    };
    // Blanks may stand between the colon and the opening quote and after the closing quote, but
    // not before the key. A quote or control character inside the value refuses it, and so does a
    // leading double slash, although a double slash further in is merely collapsed.
    const Case cases[] = {
        {"product_install_full_path: \"/opt/Riot Games/TFT\"\n", "/opt/Riot Games/TFT"},
        {"locale: en_US\r\nproduct_install_full_path: \"/opt/TFT\"\r\nother: 1\r\n", "/opt/TFT"},
        {"product_install_full_path:\t \"/opt/TFT\"  ", "/opt/TFT"},
        {"product_install_full_path: \"/opt/TFT\"\r", "/opt/TFT"},  // last line, no feed
        {"product_install_full_path: \"/opt/./TFT/\"\n", "/opt/TFT"},
        {"product_install_full_path: \"/opt//TFT\"\n", "/opt/TFT"},
        {"product_install_full_path: \"/caf\xC3\xA9\"\n", "/caf\xC3\xA9"},
        // Two lines leave the installation ambiguous, even when equal.
        {"product_install_full_path: \"/opt/TFT\"\nproduct_install_full_path: \"/opt/TFT\"\n",
         std::nullopt},
        {" product_install_full_path: \"/opt/TFT\"\n", std::nullopt},
        {"Product_install_full_path: \"/opt/TFT\"\n", std::nullopt},
        {"product_install_full_path: \"\\\\opt\\\\TFT\"\n", std::nullopt},
        {"product_install_full_path: \"C:\\\\Riot Games\\\\TFT\"\n", std::nullopt},
        {"product_install_full_path: \"C:/Riot Games/TFT\"\n", std::nullopt},
        {"product_install_full_path: \"opt/TFT\"\n", std::nullopt},
        {"product_install_full_path: \"/\"\n", std::nullopt},
        {"product_install_full_path: \"/./\"\n", std::nullopt},
        {"product_install_full_path: \"//server/share/TFT\"\n", std::nullopt},
        {"product_install_full_path: \"/opt/../etc\"\n", std::nullopt},
        {"product_install_full_path: \"/opt/TFT/..\"\n", std::nullopt},
        {"product_install_full_path: /opt/TFT\n", std::nullopt},
        {"product_install_full_path: \"\n", std::nullopt},
        {"product_install_full_path: \"\"\n", std::nullopt},
        {"product_install_full_path: \"/opt/\"TFT\"\n", std::nullopt},
        {"product_install_full_path: \"/opt/\tTFT\"\n", std::nullopt},
        {"product_install_full_path: \"/opt/\xC2\x85TFT\"\n", std::nullopt},  // U+0085
        {"install: \"/opt/TFT\"\n", std::nullopt},
        {"", std::nullopt},
    };
    // Paths are compared by component, and a trailing slash would add an empty last component, so
    // "/opt/./TFT/" matches the expected path only if that slash has really been removed.
    for (const Case& c : cases) EXPECT_EQ(parse_product_settings(c.text), c.path) << c.text;
}

TEST(ProductSettings, InstallPathLinesAreFoundOneAtATime) {
    // Only a line feed ends a line; a carriage return just before it is
    // dropped, any other stays.
    TextLines lines(
        "a\nproduct_install_full_path:1\r\nb\rproduct_install_full_path:2\n"
        "product_install_full_path:3\r");
    // Each call carries on from where the previous one stopped in the same TextLines, so the order
    // of these calls matters. The value comes back as it stands after the colon; quotes and
    // absoluteness are not checked at this stage.
    EXPECT_EQ(product_install_path(lines), "1");
    // The second key is passed over because a lone carriage return does not start a new line: that
    // line begins with b. The third has no line feed after it, so its carriage return remains in
    // the value.
    EXPECT_EQ(product_install_path(lines), "3\r");
    // With the text used up the result is empty, which is how a reader can tell that no second
    // install line follows.
    EXPECT_EQ(product_install_path(lines), std::nullopt);
}

// Lays out a ProgramData tree and install folders under one temporary root, so that settings and
// clients are found through the same folder lookup the code under test uses.
class RiotProducts : public ::testing::Test {
  protected:
    // The root is made canonical first, because the code compares resolved paths. If the temporary
    // folder were itself reached through a link, the paths built from it would not match.
    RiotProducts() : root_(fs::canonical(tmp_.path())), folders_(root_ / "ProgramData") {}

    fs::path metadata() const { return root_ / "ProgramData" / "Riot Games" / "Metadata"; }

    void write_settings(const std::string& product, const std::string& text) {
        const fs::path folder = metadata() / product;
        fs::create_directories(folder);
        // The settings file repeats the product's name in its folder and its file name. Binary
        // mode keeps line ends and stray bytes exactly as the case wrote them.
        std::ofstream(folder / (product + ".product_settings.yaml"), std::ios::binary) << text;
    }
    // Installs `product` at `install` with a client executable.
    fs::path install(const std::string& product, const fs::path& install) {
        fs::create_directories(install);
        // The path goes into the quotes unescaped, so it has to be absolute and free of quotes and
        // backslashes to pass the strict form.
        write_settings(product, "product_install_full_path: \"" + install.string() + "\"\n");
        std::ofstream(install / "TFTClient.exe") << "client";
        return install / "TFTClient.exe";
    }

    // Members are initialised in this order: the root is taken from the temporary folder and the
    // known folders from the root. Moving them would read a member before it is built.
    test_support::TempDir tmp_;
    fs::path root_;
    test_support::TempKnownFolders folders_;
};

TEST_F(RiotProducts, TheClientOfEitherProductIsRecognisedByItsCanonicalPath) {
    // Only this product has settings so far, so recognition may not depend on the other product
    // being installed.
    const fs::path pbe = install("teamfighttactics.pbe", root_ / "pbe");
    EXPECT_TRUE(is_riot_client(pbe, folders_));
    // Reached through a link, it is the same file.
    fs::create_directory_symlink(root_ / "pbe", root_ / "link");
    EXPECT_TRUE(is_riot_client(root_ / "link" / "TFTClient.exe", folders_));

    const fs::path live = install("teamfighttactics.live", root_ / "live");
    EXPECT_TRUE(is_riot_client(live, folders_));
    // Asked again after the second product is installed, since finding one product must not hide
    // the other.
    EXPECT_TRUE(is_riot_client(pbe, folders_));

    // A copy elsewhere, a name in another case, a missing file.
    fs::copy_file(live, root_ / "TFTClient.exe");
    // The name and the content match the client, but the file does not lie in an install folder,
    // so it is the place that decides.
    EXPECT_FALSE(is_riot_client(root_ / "TFTClient.exe", folders_));
    // On a case-sensitive file system this is a second file beside the real client. It exists in
    // the right folder, so the refusal comes from the spelling of its name.
    std::ofstream(root_ / "live" / "tftclient.exe") << "client";
    EXPECT_FALSE(is_riot_client(root_ / "live" / "tftclient.exe", folders_));
    EXPECT_FALSE(is_riot_client(root_ / "live" / "gone.exe", folders_));

    test_support::TempKnownFolders no_program_data;
    // The same file was recognised above with the other folders. With no ProgramData there are no
    // settings to read, and the answer is false instead of an error.
    EXPECT_FALSE(is_riot_client(live, no_program_data));
}

TEST_F(RiotProducts, AnInstallPathThatIsALinkIsComparedByItsTarget) {
    fs::create_directories(root_ / "real");
    fs::create_directory_symlink(root_ / "real", root_ / "alias");
    install("teamfighttactics.live", root_ / "alias");
    // The settings name the alias, but that path is resolved before the comparison, so the file is
    // found under the real folder.
    EXPECT_TRUE(
        riot_product_contains(metadata(), root_ / "real" / "TFTClient.exe", "TFTClient.exe"));
    // The file argument is compared as given and not resolved here. Callers must pass a canonical
    // path, as is_riot_client does when it accepts a client reached through a link.
    EXPECT_FALSE(
        riot_product_contains(metadata(), root_ / "alias" / "TFTClient.exe", "TFTClient.exe"));
}

TEST_F(RiotProducts, AMissingInstallFolderOrABrokenFileNamesNoProduct) {
    write_settings("teamfighttactics.live",
                   "product_install_full_path: \"" + (root_ / "absent").string() + "\"\n");
    fs::create_directories(root_ / "absent");
    // The folder is gone again before the question is asked, so the settings line is well formed
    // but its path cannot be resolved.
    fs::remove(root_ / "absent");
    EXPECT_FALSE(
        riot_product_contains(metadata(), root_ / "absent" / "TFTClient.exe", "TFTClient.exe"));

    fs::create_directories(root_ / "pbe");
    // The install line is well formed and its folder exists. The byte 0xFF on the next line is not
    // valid UTF-8, and it spoils the whole file, not just its own line.
    write_settings("teamfighttactics.pbe",
                   "product_install_full_path: \"" + (root_ / "pbe").string() + "\"\n\xFF\n");
    EXPECT_FALSE(
        riot_product_contains(metadata(), root_ / "pbe" / "TFTClient.exe", "TFTClient.exe"));
}

}  // namespace riot_products_test
}  // namespace
}  // namespace launcher_libraries
