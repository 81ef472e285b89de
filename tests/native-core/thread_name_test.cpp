// A thread's name as the system keeps it: whole up to 15 bytes, cut there
// beyond (the system refuses a longer one outright).
#include "native-core/base/thread_name.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <string>
#include <thread>

namespace {
namespace thread_name_test {

std::string name_after(std::string_view name) {
    std::string seen;
    std::thread([&] {
        base::name_current_thread(name);
        std::array<char, 16> read{};
        ::pthread_getname_np(::pthread_self(), read.data(), read.size());
        seen = read.data();
    }).join();
    return seen;
}

TEST(ThreadName, KeepsFifteenBytesOfTheName) {
    EXPECT_EQ(name_after("rt-worker"), "rt-worker");
    EXPECT_EQ(name_after("foreground-even"), "foreground-even");
    EXPECT_EQ(name_after("foreground-events"), "foreground-even");
}

}  // namespace thread_name_test
}  // namespace
