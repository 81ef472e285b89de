// A background host over a started core, for the tests of the command
// dispatch, the command handling and the loaders: a virtual-time runtime, a
// real local store in a temporary folder (the shared test core), an account task that answers the
// validated-workouts requests the way the test scripts them (the tests set
// the account state directly), a local server that answers the host's own
// requests with 404, no core loops, no Bluetooth adapter, and a
// worker that only hands its record to the test. The test runs the worker's
// operations itself on that record and reads both queues.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "native-app/host/native_host.hpp"
#include "native-app/host/worker.hpp"
#include "native-core/auth/account_request.hpp"
#include "native-core/backend.hpp"
#include "native-core/base/clock.hpp"
#include "native-core/ble/central.hpp"
#include "native-core/https/client.hpp"
#include "native-core/runtime/runtime.hpp"
#include "native-core/services/services.hpp"
#include "support/api_client.hpp"
#include "support/core_fixture.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace context_fixture {

// What the account task answers.
struct AccountScript {
    // The answer to a workouts request; unset: the reply is dropped.
    std::function<base::Result<auth::WorkoutsPage>(std::optional<std::uint64_t> cursor)> workouts;
    std::vector<std::optional<std::uint64_t>> cursors;  // as asked
    // Never reads a request, so the request channel fills up.
    bool deaf = false;
};

// Fills the account task's request channel with reports nobody reads.
inline void fill_account_channel(services::Handle services) {
    for (;;) {
        auto [reply, answer] = rt::oneshot<base::Status>();
        if (!services->account.try_queue_service_request(
                auth::request::SendFeedback{"filler", std::move(reply)}))
            return;
    }
}

inline rt::Task<> scripted_account_task(std::shared_ptr<AccountScript> script,
                                        auth::AccountTaskStart start) {
    if (script->deaf) {
        // Holds the channel open without reading it until shutdown.
        auto [never_sent, never] = rt::oneshot<int>();
        const auto nothing = co_await never.recv();
        (void)nothing;
        co_return;
    }
    for (;;) {
        auto message = co_await start.requests.recv();
        if (!message)
            co_return;
        if (auto* load = std::get_if<auth::request::LoadValidatedWorkouts>(&message->request)) {
            script->cursors.push_back(load->cursor);
            if (script->workouts)
                load->reply.send(script->workouts(load->cursor));
        }
        // Sign-in requests are dropped unanswered: the tests set the state.
    }
}

// An account state with the status of `status`'s text ("authenticated").
inline auth::AccountState account(std::string_view status, std::optional<std::string> id,
                                  std::optional<std::string> puuid = std::nullopt) {
    auth::AccountState state;
    state.status = auth::parse_account_status(status).value();
    if (id)
        state.account = auth::AccountUser{*id, "Player", "player@example.com", std::move(puuid)};
    return state;
}

// The worker: hands its record to the test and ends.
inline rt::Task<> keep_context(std::shared_ptr<std::optional<host::WorkerContext>> slot,
                               host::WorkerContext context) {
    *slot = std::move(context);
    co_return;
}

struct ContextFixture {
    // `accounts`: what the host reads of the account instead of the core.
    explicit ContextFixture(bool online = true, bool deaf_account = false,
                            std::optional<host::AccountSource> accounts = std::nullopt) {
        const std::uint8_t on = online ? 1 : 0;
        script->deaf = deaf_account;
        core.start(dir.path(), runtime, {on, on, 0, 2},
                   [script = script](auth::AccountTaskStart start) {
                       return scripted_account_task(script, std::move(start));
                   });
        runtime.run_until_idle();

        host::HostParts parts;
        parts.clock = &core.clock;
        parts.central = ble::no_adapter_central();
        parts.worker = [slot = worker](host::WorkerContext context) {
            return keep_context(slot, std::move(context));
        };
        parts.account_watchdog = [](host::WatchdogContext) -> rt::Task<> { co_return; };
        parts.accounts = std::move(accounts);
        // The host's own requests go to a local server that answers 404.
        const https::ClientSettings settings = test_support::api_client_settings(server);
        parts.api_client = https::Client::build(settings);
        auto [made_host, receiver] = host::NativeHost::create(core.core, runtime.handle(), online,
                                                              std::nullopt, std::move(parts));
        host = std::move(made_host);
        wake.emplace(std::move(receiver));
        runtime.run_until_idle();
        EXPECT_TRUE(worker->has_value());
        // StartupPreferences, queued by the host itself.
        EXPECT_TRUE(context().commands.try_recv());
        host->set_window_active(true);
    }
    ~ContextFixture() {
        if (host)
            host->shutdown();
        host.reset();
        worker->reset();
        runtime.run_until_idle();
    }

    host::WorkerContext& context() { return **worker; }
    host::HostCells& cells() { return *host->cells(); }
    host::HostViewState stored() { return *cells().view_state.lock(); }
    template <class Change>
    void edit(Change&& change) {
        host::publish(cells(), std::forward<Change>(change));
    }

    // Sets the account state as the account task would after a request.
    void become(const auth::AccountState& state) { core.become(state); }

    // The messages waiting on the command queue, taken.
    std::vector<host::HostMessage> queued() {
        std::vector<host::HostMessage> messages;
        while (auto message = context().commands.try_recv())
            messages.push_back(std::move(*message));
        return messages;
    }
    std::vector<host::HostMessage> priority() {
        std::vector<host::HostMessage> messages;
        while (auto message = context().priority.try_recv())
            messages.push_back(std::move(*message));
        return messages;
    }

    void run(rt::Task<> task) { runtime.block_on(std::move(task)); }

    test_support::HttpServer server;
    rt::TestRuntime runtime;
    test_support::TempDir dir;
    std::shared_ptr<AccountScript> script = std::make_shared<AccountScript>();
    core_fixture::TestCore core;
    std::shared_ptr<std::optional<host::WorkerContext>> worker =
        std::make_shared<std::optional<host::WorkerContext>>();
    std::shared_ptr<host::NativeHost> host;
    std::optional<host::WakeReceiver> wake;
};

}  // namespace context_fixture
