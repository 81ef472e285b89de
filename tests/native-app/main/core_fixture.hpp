// A real core started in a temporary folder for the update tests: scripted
// processes, a fake clock, no background loops and an account service whose
// task is parked (the tests set its state directly).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "native-core/base/clock.hpp"
#include "native-core/platform/process_list.hpp"
#include "native-core/services/services.hpp"
#include "support/recording_browser.hpp"
#include "support/scripted_processes.hpp"

namespace core_fixture {

inline rt::Task<> parked_account_task(auth::AccountTaskStart start) {
    auto requests = std::move(start.requests);  // keeps the channel open
    co_await rt::sleep(std::chrono::hours(24 * 365));
}

struct TestCore {
    test_support::ScriptedProcesses processes;
    base::FakeClock clock;
    std::uint32_t foreground = 0;
    services::Handle core;

    TestCore() { processes.start(platform::current_pid(), {"walkora", 1, std::nullopt}); }
    ~TestCore() {
        if (core)
            services::shutdown(core);
    }
    TestCore(const TestCore&) = delete;
    TestCore& operator=(const TestCore&) = delete;

    // Starts the core in `folder`, online with callbacks unless `flags` say
    // otherwise, with the parked account task unless given another, then
    // leaves the account signed out.
    void start(const std::filesystem::path& folder, const rt::Handle& runtime,
               services::CoreStartFlags flags = {1, 1, 0, 2},
               auth::AccountTaskBody account_task = parked_account_task) {
        services::CoreDependencies made;
        made.browser = std::make_shared<test_support::RecordingBrowser>();
        made.account_task = std::move(account_task);
        made.processes = &processes;
        made.foreground = [this] { return foreground; };
        made.clock = &clock;
        made.spawn_loops = [](const services::Handle&, services::LoopReceivers) {};
        auto started = services::start_core(folder, runtime, flags, std::move(made));
        ASSERT_TRUE(started) << started.error();
        core = std::move(*started);
        become(auth::signed_out_state());
    }

    // Sets the account state as the account task would after a request.
    void become(const auth::AccountState& state) {
        if (core->account.has_pending_request()) {  // the restoration at start
            ASSERT_TRUE(core->account.finish_request(core->account.generation(), state));
            return;
        }
        auto generation = core->account.begin_request(auth::request::VerifyAccount{});
        ASSERT_TRUE(generation) << generation.error();
        ASSERT_TRUE(core->account.finish_request(*generation, state));
    }

    // A recognised game in the foreground, tracked after one tick.
    void track_game(std::uint32_t pid) {
        processes.start(pid, std::filesystem::path("/games") / "Game.exe", 1'699'990'000);
        foreground = pid;
        {
            auto cell = core->tracker.lock();
            cell->tracker->sync_account(core->account);
            cell->tracker->candidates.push_back({"Game.exe", 1'699'990'000, pid});
        }
        clock.advance(std::chrono::seconds(2));
        services::tick(core);
        ASSERT_TRUE(core->tracker.lock()->tracker->active);
    }

    services::SessionTracker& tracker() { return *core->tracker.lock()->tracker; }

    bool account_closed() {
        bool closed = false;
        core->account.with_state_locked([&](bool is_closed, const auto&) { closed = is_closed; });
        return closed;
    }
};

}  // namespace core_fixture
