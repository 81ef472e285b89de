/*
 * The constructor exchanges the two paths twice to find out whether the file system can do it,
 * which leaves them as they were, then starts a thread that keeps trading them. The destructor
 * joins that thread before it reads the trade count.
 */
#include "support/path_swap.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <utility>

namespace test_support {

namespace {

bool exchange(const std::filesystem::path& first, const std::filesystem::path& second) {
    return ::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0;
}

}  // namespace

PathSwap::PathSwap(std::filesystem::path first, std::filesystem::path second)
    : first_(std::move(first)), second_(std::move(second)) {
    if (!exchange(first_, second_) || !exchange(first_, second_)) {
        supported_.store(false);
        return;
    }
    thread_ = std::thread([this] {
        while (!stop_.load()) {
            if (!exchange(first_, second_))
                return;
            ++trades_;
        }
    });
}

PathSwap::~PathSwap() {
    stop_.store(true);
    if (thread_.joinable())
        thread_.join();
    // After 3 trades the entries are crossed, and one more exchange puts them back.
    if (trades_.load() % 2 == 1)
        exchange(first_, second_);
}

}  // namespace test_support
