#include "native-core/base/files/private_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace {
namespace private_folder_test {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The umask of a typical session lets others read what is created: the
// folders on the way to the data must be private all the same, and the
// folders that were there keep the mode their owner gave them.
TEST(PrivateFolder, CreatesEveryMissingFolderPrivateAndLeavesExistingOnesAlone) {
    test_support::TempDir dir;
    const fs::path existing = dir / "share";
    fs::create_directory(existing);
    ASSERT_EQ(::chmod(existing.c_str(), 0755), 0);
    const fs::path data = existing / "walkora" / "profiles" / "main";

    const mode_t umask_before = ::umask(022);
    const auto error = base::create_private_directories(data);
    const auto again = base::create_private_directories(data);
    ::umask(umask_before);

    ASSERT_FALSE(error) << error.message();
    EXPECT_FALSE(again) << "an existing folder is success";
    EXPECT_EQ(mode_of(existing), 0755u);
    for (const fs::path& made : {existing / "walkora", existing / "walkora" / "profiles", data}) {
        EXPECT_EQ(mode_of(made), 0700u) << made;
    }

    // An existing data folder keeps its mode too.
    ASSERT_EQ(::chmod(data.c_str(), 0750), 0);
    EXPECT_FALSE(base::create_private_directories(data));
    EXPECT_EQ(mode_of(data), 0750u);
}

TEST(PrivateFolder, RefusesWhatCannotBeAFolder) {
    test_support::TempDir dir;
    std::ofstream(dir / "file") << "x";
    struct Case {
        fs::path path;
        std::errc error;
    };
    const Case cases[] = {
        {dir / "file", std::errc::not_a_directory},
        {dir / "file" / "below", std::errc::not_a_directory},
        {fs::path(), std::errc::no_such_file_or_directory},
        {fs::path((dir / "cut").native() + std::string(1, '\0') + "x"),
         std::errc::invalid_argument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.native());
        const auto error = base::create_private_directories(c.path);
        EXPECT_TRUE(error == c.error) << error.message();
    }
    EXPECT_FALSE(fs::exists(dir / "cut"));
}

}  // namespace private_folder_test
}  // namespace
