// Feeds arbitrary bytes to the standings reader for both metrics. It may
// not crash, hang or read out of bounds, and a board it accepts keeps its
// promises: the metric asked for, at most 100 entries, every entry within
// its limits, and every hidden player masked.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "native-core/leaderboard.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    for (auto metric :
         {leaderboard::StandingsMetric::minutes, leaderboard::StandingsMetric::steps}) {
        const auto board = leaderboard::parse_standings(body, metric);
        if (!board)
            continue;
        if (board->type != metric || board->entries.size() > leaderboard::kMaxEntries ||
            board->month.size() != 7 || leaderboard::check_entries(board->entries))
            __builtin_trap();
        for (const auto& entry : board->entries) {
            if (entry.profile_hidden &&
                (entry.game_name != "Hidden player" || !entry.tag_line.empty() ||
                 entry.companion_species || entry.companion_content_id))
                __builtin_trap();
        }
    }
    return 0;
}
