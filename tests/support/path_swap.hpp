// Two entries of the file system traded back and forth on a thread of its
// own, each trade one atomic exchange (renameat2 with RENAME_EXCHANGE), as
// a hostile program would do to slip a link in between a check of a path
// and its use. Code that opens what it checked never sees the link's target.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace test_support {

class PathSwap {
  public:
    // Starts trading `first` and `second`, which must both exist.
    PathSwap(std::filesystem::path first, std::filesystem::path second);
    // Stops, leaving the two entries where an even number of trades puts them.
    ~PathSwap();
    PathSwap(const PathSwap&) = delete;
    PathSwap& operator=(const PathSwap&) = delete;

    // False when the file system cannot exchange entries (the test then
    // has nothing to race).
    bool supported() const { return supported_.load(); }
    std::size_t trades() const { return trades_.load(); }

  private:
    std::filesystem::path first_;
    std::filesystem::path second_;
    std::atomic<bool> supported_{true};
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> trades_{0};
    std::thread thread_;
};

}  // namespace test_support
