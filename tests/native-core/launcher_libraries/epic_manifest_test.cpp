/*
 * Feeds JSON text to deserialize_epic_manifest and checks either the whole Epic value it returns
 * or that it returns no value. The accepted texts show which members are read, which may be left
 * out and what they default to. The refused texts each break one rule of form, type or size, so a
 * failure points at that rule through the name printed with it.
 */
#include "native-core/launcher_libraries/epic_manifest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {
namespace epic_manifest_test {

using launcher_libraries::deserialize_epic_manifest;
using launcher_libraries::Epic;

TEST(EpicManifest, ReadsTheFiveMembersAndSkipsTheRest) {
    const auto full = deserialize_epic_manifest(R"({
        "FormatVersion": 0,
        "bIsIncompleteInstall": false,
        "LaunchCommand": "",
        "LaunchExecutable": "FortniteGame/Binaries/Win64/FortniteLauncher.exe",
        "DisplayName": "Fortnite",
        "InstallLocation": "C:\\Program Files\\Epic Games\\Fortnite",
        "AppCategories": ["public", "games", "applications"],
        "ExpectingDLCInstalled": {"a": [1, {"b": null}]},
        "InstallSize": 1.5e10
    })");
    ASSERT_TRUE(full) << full.error();
    // The comparison covers the whole struct, so a member read into the wrong place fails too. In
    // the raw literal the JSON holds doubled backslashes, and the expected path has them decoded
    // to single ones.
    EXPECT_EQ(*full, (Epic{.InstallLocation = "C:\\Program Files\\Epic Games\\Fortnite",
                           .LaunchExecutable = "FortniteGame/Binaries/Win64/FortniteLauncher.exe",
                           .AppCategories = {"public", "games", "applications"},
                           .bIsIncompleteInstall = false,
                           .DisplayName = "Fortnite"}));

    // Only the two paths: no categories, complete, no name.
    const auto minimal = deserialize_epic_manifest(
        R"({"InstallLocation": "/games/x", "LaunchExecutable": "x.exe"})");
    ASSERT_TRUE(minimal) << minimal.error();
    // The designated initialisers leave the other members at their defaults, and those defaults
    // are what an absent member must produce.
    EXPECT_EQ(*minimal, (Epic{.InstallLocation = "/games/x", .LaunchExecutable = "x.exe"}));

    // Null counts as absent for DisplayName alone among the members tried with it: the refusal
    // table below has a null path and null categories, and both fail.
    const auto null_name = deserialize_epic_manifest(
        R"({"InstallLocation": "/g", "LaunchExecutable": "x.exe", "DisplayName": null,
            "bIsIncompleteInstall": true})");
    ASSERT_TRUE(null_name) << null_name.error();
    EXPECT_EQ(null_name->DisplayName, std::nullopt);
    EXPECT_TRUE(null_name->bIsIncompleteInstall);
}

TEST(EpicManifest, RefusesAnythingButOneWellTypedObject) {
    // The two required members without their braces, so that a case can append one offending
    // member and close the object itself. The refusal then comes from the addition and not from a
    // path left out.
    const std::string paths = R"("InstallLocation": "/g", "LaunchExecutable": "x.exe")";
    struct Case {
        const char* name;
        std::string text;
    };
    // A repeated member is refused even when it is optional, so neither the first nor the last
    // value silently wins. The size case pads a member that would otherwise be skipped as unknown,
    // which leaves the length as the reason for refusal: 262144 filler bytes plus the rest of the
    // object exceed the limit.
    const Case cases[] = {
        {"missing InstallLocation", R"({"LaunchExecutable": "x.exe"})"},
        {"missing LaunchExecutable", R"({"InstallLocation": "/g"})"},
        {"member name with a small initial",
         R"({"installLocation": "/g", "LaunchExecutable": "x.exe"})"},
        {"repeated member", "{" + paths + R"(, "LaunchExecutable": "y.exe"})"},
        {"repeated optional member", "{" + paths + R"(, "DisplayName": "a", "DisplayName": "b"})"},
        {"boolean written as a string", "{" + paths + R"(, "bIsIncompleteInstall": "true"})"},
        {"categories as one string", "{" + paths + R"(, "AppCategories": "games"})"},
        {"category that is not a string", "{" + paths + R"(, "AppCategories": ["games", 1]})"},
        {"number as the name", "{" + paths + R"(, "DisplayName": 5})"},
        {"null path", R"({"InstallLocation": null, "LaunchExecutable": "x.exe"})"},
        {"null categories", "{" + paths + R"(, "AppCategories": null})"},
        {"second object", "{" + paths + "} {" + paths + "}"},
        {"trailing text", "{" + paths + "} x"},
        {"array form", R"(["/g", "x.exe", [], false, null])"},
        {"not JSON", "{" + paths},
        {"byte order mark", "\xEF\xBB\xBF{" + paths + "}"},
        {"empty", ""},
        {"over 262144 bytes", "{" + paths + R"(, "Pad": ")" + std::string(262144, 'x') + "\"}"},
    };
    for (const Case& c : cases) EXPECT_FALSE(deserialize_epic_manifest(c.text)) << c.name;

    // White space around the one object is allowed.
    EXPECT_TRUE(deserialize_epic_manifest("\r\n {" + paths + "}\n\t"));
}

}  // namespace epic_manifest_test
}  // namespace
