// The developer tool end to end: a key pair made by it signs a manifest
// into a feed that the program's verifier accepts under the printed key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "native-app/updates/feed.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace update_feed_tool_test {

namespace fs = std::filesystem;

const std::string kTool = test_support::binary_dir() + "/tools/update-feed-tool";

void write_file(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

std::string trim(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

constexpr std::string_view kManifest =
    R"({"schema":1,"sequence":3,"expiresAtMs":4102444800000,"version":"0.2.0",)"
    R"("channel":"beta","platform":"windows","architecture":"x86_64",)"
    R"("identity":"com.walkora.desktop","artifactUrl":"https://downloads.walkora.invalid/a.exe",)"
    R"("artifactBytes":1234,"artifactSha256Base64":"47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="})";

TEST(UpdateFeedTool, KeygenSignVerify) {
    test_support::TempDir dir;
    const auto seed = dir / "seed";
    const auto keygen = test_support::run_process({kTool, "keygen", seed.string()});
    ASSERT_EQ(keygen.exit_code, 0) << keygen.output;
    const std::string key = trim(keygen.output);
    EXPECT_EQ(key.size(), 44u);
    struct stat st {};
    ASSERT_EQ(::stat(seed.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // An existing seed is never overwritten.
    EXPECT_EQ(test_support::run_process({kTool, "keygen", seed.string()}).exit_code, 1);

    write_file(dir / "manifest.json", kManifest);
    const auto signed_feed =
        test_support::run_process({kTool, "sign", seed.string(), (dir / "manifest.json").string()});
    ASSERT_EQ(signed_feed.exit_code, 0) << signed_feed.output;
    write_file(dir / "feed.json", signed_feed.output);

    // The program's own verifier accepts it under the printed key.
    updates::UpdaterConfig config;
    const auto key_bytes = base::base64_decode(key);
    ASSERT_TRUE(key_bytes && key_bytes->size() == 32);
    std::copy(key_bytes->begin(), key_bytes->end(), config.verification_key.begin());
    const auto release = updates::verify_feed(trim(signed_feed.output), config, 1'800'000'000'000);
    ASSERT_TRUE(release) << release.error();
    EXPECT_EQ(release->payload_sha256, base::sha256(kManifest));

    const auto verified = test_support::run_process(
        {kTool, "verify", key, (dir / "feed.json").string(), "1800000000000"});
    EXPECT_EQ(verified.exit_code, 0) << verified.output;
    EXPECT_NE(verified.output.find("version 0.2.0"), std::string::npos);

    // Another key, and the expiry, give the program's sentences.
    const auto other = test_support::run_process({kTool, "keygen", (dir / "other").string()});
    const auto wrong_key = test_support::run_process(
        {kTool, "verify", trim(other.output), (dir / "feed.json").string(), "1800000000000"});
    EXPECT_EQ(wrong_key.exit_code, 1);
    EXPECT_EQ(wrong_key.output, "The release feed signature is invalid.\n");
    const auto expired = test_support::run_process(
        {kTool, "verify", key, (dir / "feed.json").string(), "4102444800000"});
    EXPECT_EQ(expired.exit_code, 1);
    EXPECT_EQ(expired.output,
              "The signed update feed has expired. Try again after it is refreshed.\n");

    // A manifest with a mistake is not signed.
    write_file(dir / "bad.json", R"({"schema":1})");
    EXPECT_EQ(test_support::run_process({kTool, "sign", seed.string(), (dir / "bad.json").string()})
                  .exit_code,
              1);
    EXPECT_EQ(test_support::run_process({kTool, "sign"}).exit_code, 2);
}

// What the program would refuse is never signed: the tool answers with the
// program's sentence and prints no feed.
TEST(UpdateFeedTool, SignRefusesWhatTheProgramRefuses) {
    test_support::TempDir dir;
    const auto seed = dir / "seed";
    ASSERT_EQ(test_support::run_process({kTool, "keygen", seed.string()}).exit_code, 0);
    const auto with = [](std::string_view from, std::string_view to) {
        std::string text(kManifest);
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    const std::string mismatch = "The signed release manifest does not match this application.\n";
    struct Case {
        std::string manifest;
        std::string output;
    };
    const Case cases[] = {
        {with("\"artifactBytes\":1234", "\"artifactBytes\":134217729"), mismatch},
        {with("\"artifactBytes\":1234", "\"artifactBytes\":0"), mismatch},
        {with("https://downloads", "http://downloads"), mismatch},
        {with("https://downloads", "https://user@downloads"), mismatch},
        {with("https://downloads", "https://user:secret@downloads"), mismatch},
        {with("\"channel\":\"beta\"", "\"channel\":\"stable\""), mismatch},
        {with("\"version\":\"0.2.0\"", "\"version\":\"0.2\""), mismatch},
        {with("\"sequence\":3", "\"sequence\":0"), mismatch},
        {with("47DEQpj8HBSa", "47DEQpj8"), "The signed artifact digest is invalid.\n"},
        {with("\"expiresAtMs\":4102444800000", "\"expiresAtMs\":1"),
         "The signed update feed has expired. Try again after it is refreshed.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.manifest);
        write_file(dir / "manifest.json", c.manifest);
        const auto signed_feed = test_support::run_process(
            {kTool, "sign", seed.string(), (dir / "manifest.json").string()});
        EXPECT_EQ(signed_feed.exit_code, 1);
        EXPECT_EQ(signed_feed.output, c.output);
    }
}

}  // namespace update_feed_tool_test
}  // namespace
