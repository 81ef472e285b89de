// A real core started in a temporary folder, with scripted processes, a fake
// clock, a browser that only records and no background loops; the tests set
// the account state directly, as the account task would.
//
// Two forms share these parts:
// - `CoreFixture`, for the loop tests: a virtual-time runtime of its own and
//   an account task that answers the service requests the way the test
//   scripts them. Each test starts the loops it looks at with the receivers
//   that start-up handed over.
// - `TestCore`, for the shell's and the host's tests: started on a runtime
//   the test owns, with an account task that is parked.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native-core/base/clock.hpp"
#include "native-core/operations.hpp"
#include "native-core/platform/process_list.hpp"
#include "native-core/services/loops.hpp"
#include "native-core/services/services.hpp"
#include "support/recording_browser.hpp"
#include "support/scripted_processes.hpp"
#include "support/temp_dir.hpp"

namespace core_fixture {

using namespace std::chrono_literals;

// What the account task is asked and answers.
struct AccountScript {
    // The answer to a session upload; unset: the reply channel is dropped.
    std::function<base::Result<std::string>(const std::string& document)> sessions;
    // The answer to a step request; unset: the reply channel is dropped.
    std::function<auth::StepShareOutcome(const auth::request::ShareWalkingPadSteps&)> steps;
    std::vector<std::string> session_documents;
    struct StepAsk {
        std::string cursor;
        std::vector<std::string> skip;
    };
    std::vector<StepAsk> step_asks;
};

inline rt::Task<> scripted_account_task(std::shared_ptr<AccountScript> script,
                                        auth::AccountTaskStart start) {
    for (;;) {
        auto message = co_await start.requests.recv();
        if (!message)
            co_return;
        if (auto* sessions = std::get_if<auth::request::ShareGameSessions>(&message->request)) {
            script->session_documents.push_back(sessions->document);
            if (script->sessions)
                sessions->reply.send(script->sessions(sessions->document));
        } else if (auto* steps =
                       std::get_if<auth::request::ShareWalkingPadSteps>(&message->request)) {
            script->step_asks.push_back({steps->query.resume_position, steps->query.skip});
            if (script->steps)
                steps->reply.send(script->steps(*steps));
        }
        // Sign-in requests are left unanswered: the tests set the state.
    }
}

inline rt::Task<> parked_account_task(auth::AccountTaskStart start) {
    auto requests = std::move(start.requests);  // keeps the channel open
    co_await rt::sleep(std::chrono::hours(24 * 365));
}

inline auth::AccountState signed_in(std::string id) {
    return auth::AccountState{auth::AccountStatus::Authenticated,
                              auth::AccountUser{std::move(id), "Player", "player@example.com", {}},
                              {},
                              {}};
}

// The process list starts with this process running as the program.
inline void add_this_process(test_support::ScriptedProcesses& processes) {
    processes.start(platform::current_pid(), {"walkora", 1, std::nullopt});
}

// What every test core starts with: a browser that only records, the
// scripted processes, the fake clock, and no background loops.
inline services::CoreDependencies test_dependencies(test_support::ScriptedProcesses& processes,
                                                    base::FakeClock& clock) {
    services::CoreDependencies made;
    made.browser = std::make_shared<test_support::RecordingBrowser>();
    made.processes = &processes;
    made.clock = &clock;
    made.spawn_loops = [](const services::Handle&, services::LoopReceivers) {};
    return made;
}

// Sets the account state as the account task would after a new request.
inline void become(const services::Handle& core, const auth::AccountState& state) {
    if (core->account.has_pending_request()) {  // the restoration at start
        ASSERT_TRUE(core->account.finish_request(core->account.generation(), state));
        return;
    }
    auto generation = core->account.begin_request(auth::request::VerifyAccount{});
    ASSERT_TRUE(generation) << generation.error();
    ASSERT_TRUE(core->account.finish_request(*generation, state));
}

class CoreFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        operations::install_recorder(std::make_shared<operations::OperationsRecorder>());
        add_this_process(processes);
    }
    void TearDown() override {
        if (core)
            services::shutdown(core);
        runtime.run_until_idle();
        // Loops a test spawned without registering them end here, before
        // the test's own members go.
        runtime.shutdown();
    }

    void start(services::CoreStartFlags flags = {1, 1, 0, 2}) {
        services::CoreDependencies made = test_dependencies(processes, clock);
        made.account_task = [script = script](auth::AccountTaskStart start) {
            return scripted_account_task(script, std::move(start));
        };
        made.foreground = [] { return 0u; };
        made.open_recognition = open_recognition;
        made.spawn_loops = [this](const services::Handle&, services::LoopReceivers receivers) {
            loops = std::move(receivers);
        };
        if (spawner)
            made.spawn_loops = spawner;
        auto started = services::start_core(dir.path(), runtime, flags, std::move(made));
        runtime.run_until_idle();
        ASSERT_TRUE(started) << started.error();
        core = std::move(*started);
    }

    // Sets the account state as the account task would after a new request.
    void become(const auth::AccountState& state) { core_fixture::become(core, state); }

    // Spawns a loop and keeps its handle until the test ends.
    void spawn(rt::Task<> loop) { services::register_task(core, runtime.spawn(std::move(loop))); }

    rt::TestRuntime runtime;
    test_support::TempDir dir;
    base::FakeClock clock;
    test_support::ScriptedProcesses processes;
    std::shared_ptr<AccountScript> script = std::make_shared<AccountScript>();
    services::RecognitionOpener open_recognition;
    std::optional<services::LoopReceivers> loops;
    services::LoopSpawner spawner;  // unset: the receivers are kept in `loops`
    services::Handle core;
};

struct TestCore {
    test_support::ScriptedProcesses processes;
    base::FakeClock clock;
    std::uint32_t foreground = 0;
    services::Handle core;

    TestCore() { add_this_process(processes); }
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
        services::CoreDependencies made = test_dependencies(processes, clock);
        made.account_task = std::move(account_task);
        made.foreground = [this] { return foreground; };
        auto started = services::start_core(folder, runtime, flags, std::move(made));
        ASSERT_TRUE(started) << started.error();
        core = std::move(*started);
        become(auth::signed_out_state());
    }

    // Sets the account state as the account task would after a request.
    void become(const auth::AccountState& state) { core_fixture::become(core, state); }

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
