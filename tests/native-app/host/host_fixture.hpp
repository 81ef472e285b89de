// A host over a real core started in a temporary folder (online with
// sign-in callbacks, its account task parked, signed out), on virtual time,
// with no Bluetooth adapter. The test chooses the host's online flag and
// may replace its worker, watchdog, account source or API client.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "native-app/host/native_host.hpp"
#include "native-app/host/worker.hpp"
#include "native-core/ble/central.hpp"
#include "native-core/runtime/runtime.hpp"
#include "support/core_fixture.hpp"
#include "support/temp_dir.hpp"

namespace host_fixture {

// Holds its context, taking priority messages, until Shutdown or a closed
// queue: for tests that drive the cells without a worker.
inline rt::Task<> idle_worker(host::WorkerContext context) {
    for (;;) {
        auto message = co_await context.priority.recv();
        if (!message || std::holds_alternative<host::HostMessage::Shutdown>(message->value))
            co_return;
    }
}

// Runs on the started core in its data folder before the host is created.
using BeforeHost = std::function<void(const services::Handle&, const std::filesystem::path&)>;

struct HostFixture {
    explicit HostFixture(bool online = false, host::HostParts parts = {},
                         const BeforeHost& before_host = {}) {
        core.start(dir.path(), runtime.handle());
        if (before_host)
            before_host(core.core, dir.path());
        if (!parts.clock)
            parts.clock = &core.clock;
        parts.central = ble::no_adapter_central();
        auto [made, receiver] = host::NativeHost::create(core.core, runtime.handle(), online,
                                                         std::nullopt, std::move(parts));
        host = std::move(made);
        wake.emplace(std::move(receiver));
    }
    ~HostFixture() {
        if (host)
            host->shutdown();
        host.reset();
        runtime.run_until_idle();
    }
    HostFixture(const HostFixture&) = delete;
    HostFixture& operator=(const HostFixture&) = delete;

    // The wake-ups waiting, taken.
    int wakes() {
        int count = 0;
        while (wake->try_recv()) ++count;
        return count;
    }
    host::HostCells& cells() { return *host->cells(); }
    host::HostViewState stored() { return *cells().view_state.lock(); }
    // A worker record over the host's cells, for calling loaders directly.
    host::WorkerContext context() { return host::WorkerContext{.host = host->cells()}; }

    rt::TestRuntime runtime;
    test_support::TempDir dir;
    core_fixture::TestCore core;
    std::shared_ptr<host::NativeHost> host;
    std::optional<host::WakeReceiver> wake;
};

// Parts whose worker stands idle.
inline host::HostParts idle_parts() {
    host::HostParts parts;
    parts.worker = idle_worker;
    return parts;
}

}  // namespace host_fixture
