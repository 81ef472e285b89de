#include "native-app/instance.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

base::Result<instance::Acquisition> acquire(const std::filesystem::path& folder) {
    rt::Runtime runtime;
    auto [sender, receiver] = app_channels::make_launch_requests();
    return instance::acquire_single_instance(runtime, folder, lib::LaunchRequest::open(),
                                             std::move(sender), instance::InstanceKind::Installed,
                                             1);
}

TEST(SingleInstance, CreatesTheFolderAndHoldsTheLock) {
    test_support::TempDir temp;
    const auto folder = temp / "a" / "com.walkora.desktop";
    auto first = acquire(folder);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(std::holds_alternative<instance::Primary>(*first));
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "instance.lock"));
    EXPECT_EQ(std::filesystem::file_size(folder / "instance.lock"), 0U);

    // A second open of the same file conflicts, even in this process.
    auto second = acquire(folder);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "The existing Walkora process did not accept the launch request.");

    first = base::fail("released");  // drops the guard
    EXPECT_TRUE(acquire(folder));
}

TEST(SingleInstance, RefusesALinkedDataFolder) {
    test_support::TempDir temp;
    std::filesystem::create_directory(temp / "elsewhere");
    std::filesystem::create_directory_symlink(temp / "elsewhere", temp / "data");
    auto result = acquire(temp / "data");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Native app data must not redirect to another installation.");
    EXPECT_FALSE(std::filesystem::exists(temp / "elsewhere" / "instance.lock"));
}

}  // namespace
