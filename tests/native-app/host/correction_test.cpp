/*
 * Checks how a user's correction of one application spreads over a list of discovered processes.
 * The list mixes the corrected process with near matches, is relabelled in place, and is then
 * reduced to category and label pairs for comparison.
 */
#include "native-app/host/correction.hpp"

#include <gtest/gtest.h>

namespace {
namespace correction_test {

using classification::Category;
using classification::DiscoveredApp;
using classification::Evidence;

// Leaves the category at its default, unknown. A launcher kind also sets the launcher evidence
// flag, so the two fields agree.
DiscoveredApp app(std::string name, std::uint32_t pid, std::uint64_t start,
                  std::optional<std::string> launcher_kind = std::nullopt) {
    DiscoveredApp entry;
    entry.process_name = std::move(name);
    entry.pid = pid;
    entry.start_time = start;
    entry.label = "not identified";
    entry.launcher_evidence = launcher_kind.has_value();
    entry.launcher_kind = std::move(launcher_kind);
    return entry;
}

std::vector<std::pair<Category, std::string>> labels(const std::vector<DiscoveredApp>& apps) {
    std::vector<std::pair<Category, std::string>> out;
    for (const auto& entry : apps) out.emplace_back(entry.category, entry.label);
    return out;
}

TEST(CorrectionRelabel, RelabelsEveryInstanceButAReusedProcessId) {
    // The key holds the name, then start time 100, then process id 10. Processes 10/100 and 11/200
    // match by name, but 10/300 has the same id with another start time and is left out.
    const host::ApplicationKey key{"Game.exe", 100, 10};
    const application_metadata::Metadata metadata{.executable = "Game.exe", .product = "Game"};
    // Builds a fresh list on each call, because relabelling changes its argument and the two
    // halves of the test need the same start.
    const auto list = [] {
        return std::vector<DiscoveredApp>{
            app("Game.exe", 10, 100),            // the corrected process
            app("Game.exe", 11, 200),            // a second instance
            app("Game.exe", 10, 300),            // another process that reuses the id
            app("Other.exe", 12, 100),           // another application
            app("Game.exe", 13, 400, "Pad Go"),  // an instance the launcher named
        };
    };
    const std::pair<Category, std::string> untouched{Category::unknown, "not identified"};

    auto excluded = list();
    // The result tells whether an entry changed, which is why the same call returns false the
    // second time.
    ASSERT_TRUE(host::relabel_discovered(excluded, key,
                                         Evidence{Category::other, "your exclusion"}, metadata));
    const std::pair<Category, std::string> exclusion{Category::other, "your exclusion"};
    EXPECT_EQ(labels(excluded),
              (std::vector{exclusion, exclusion, untouched, untouched, exclusion}));
    // Relabelling again changes nothing.
    EXPECT_FALSE(host::relabel_discovered(excluded, key,
                                          Evidence{Category::other, "your exclusion"}, metadata));

    // Undone: the launcher's own evidence comes back for its instance.
    auto undone = list();
    // With unknown evidence the instance the launcher named becomes a game labelled "Pad Go"
    // instead of pending, whereas the exclusion above overrode it.
    ASSERT_TRUE(host::relabel_discovered(undone, key, Evidence{Category::unknown, "pending"},
                                         metadata));
    const std::pair<Category, std::string> pending{Category::unknown, "pending"};
    EXPECT_EQ(labels(undone), (std::vector{pending, pending, untouched, untouched,
                                           std::pair<Category, std::string>{Category::game,
                                                                            "Pad Go"}}));
}

}  // namespace correction_test
}  // namespace
