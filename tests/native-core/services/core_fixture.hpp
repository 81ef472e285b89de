// A started core for the loop tests: a virtual-time runtime, a fake clock,
// scripted processes, a real local store in a temporary folder and an
// account task that answers the service requests the way the test scripts
// them (the tests set the account state directly). The loops are not
// spawned: each test starts the ones it looks at with the receivers that
// start-up handed over.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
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

inline auth::AccountState signed_in(std::string id) {
    return auth::AccountState{auth::AccountStatus::Authenticated,
                              auth::AccountUser{std::move(id), "Player", "player@example.com", {}},
                              {},
                              {}};
}

class CoreFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        operations::install_recorder(std::make_shared<operations::OperationsRecorder>());
        processes.start(platform::current_pid(), {"walkora", 1, std::nullopt});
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
        services::CoreDependencies made;
        made.browser = std::make_shared<test_support::RecordingBrowser>();
        made.account_task = [script = script](auth::AccountTaskStart start) {
            return scripted_account_task(script, std::move(start));
        };
        made.processes = &processes;
        made.foreground = [] { return 0u; };
        made.clock = &clock;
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
    void become(const auth::AccountState& state) {
        if (core->account.has_pending_request()) {  // the restoration at start
            ASSERT_TRUE(core->account.finish_request(core->account.generation(), state));
            return;
        }
        auto generation = core->account.begin_request(auth::request::VerifyAccount{});
        ASSERT_TRUE(generation) << generation.error();
        ASSERT_TRUE(core->account.finish_request(*generation, state));
    }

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

}  // namespace core_fixture
