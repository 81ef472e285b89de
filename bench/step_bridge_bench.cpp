// One step-bridge publication into the largest add-on a manifest may
// describe (3600 slots) and into a small one, and one walking-pad
// notification (parse plus locked reading update).
//
// Goals: a notification in a few microseconds, so a pad's once-a-second
// frames cost nothing noticeable; a 3600-slot publication whose own work
// (path checks, formatting, create, write, rename) stays well inside the
// shortest interval of 1 second. Run with TMPDIR on a tmpfs to see that
// work alone (about 0.2 s here); on ext4 every rename over an existing
// payload also starts the new data's write-back, and the disk then sets
// the pace (several seconds for 3600 slots on a busy virtual disk). The
// writer task skips the ticks a long publication overlaps, so that only
// lowers the publication rate.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "native-core/step_bridge.hpp"
#include "native-core/walking_pad/frames.hpp"
#include "native-core/walking_pad/readings.hpp"

namespace {

namespace fs = std::filesystem;

// A generated add-on with `slots` slots in a fresh temporary folder.
fs::path generate_addon(std::uint32_t slots) {
    std::string pattern = (fs::temp_directory_path() / "walkora-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        std::abort();
    const fs::path root = fs::canonical(pattern);
    fs::create_directories(root / "Walkora");
    std::ofstream(root / "Walkora" / "step-bridge-manifest.json")
        << fmt::format(R"({{"schemaVersion":1,"slots":{},"intervalSeconds":1,)"
                       R"("staleSeconds":15,"interface":110002}})",
                       slots);
    for (std::uint32_t n = 1; n <= slots; ++n) {
        const fs::path slot = root / step_bridge::slot_folder_name(n);
        fs::create_directory(slot);
        std::ofstream(slot / "Payload.lua") << "\n";
    }
    return root;
}

void BM_PublishPayload(benchmark::State& state) {
    const auto slots = static_cast<std::uint32_t>(state.range(0));
    const fs::path root = generate_addon(slots);
    {
        auto publisher = step_bridge::open_publisher(root / "Walkora");
        if (!publisher)
            std::abort();
        const std::uint64_t now = 1'760'000'000;
        const step_bridge::Values values{7, walking_pad::DeviceState::Live, 4321, 0, now};
        for (auto _ : state) {
            if (!step_bridge::publish_payload(*publisher, values, now))
                std::abort();
        }
    }
    fs::remove_all(root);
    state.SetItemsProcessed(state.iterations() * slots);
}
BENCHMARK(BM_PublishPayload)->Arg(3)->Arg(3600)->Unit(benchmark::kMillisecond);

void BM_PadNotification(benchmark::State& state) {
    base::FakeClock clock;
    auto pad = walking_pad::WalkingPadState::create(clock);
    pad->record.lock()->owner =
        std::make_shared<const ble::DeviceOwner>(ble::DeviceOwner{0, "account"});
    auto samples = pad->subscribe_samples();
    std::uint8_t frame[20] = {0xF8, 0xA2, 0x01, 0x3C, 0x01, 0x00, 0x02, 0x2A, 0x00, 0x00,
                              0x4F, 0x00, 0x03, 0xD1, 0xB4, 0x00, 0x00, 0x00, 0xE3, 0xFD};
    for (auto _ : state) {
        clock.advance(std::chrono::seconds(1));
        walking_pad::apply_step_reading(*pad, 0, walking_pad::parse_wilink_frame(frame));
        benchmark::DoNotOptimize(samples.try_recv());
    }
}
BENCHMARK(BM_PadNotification);

}  // namespace
