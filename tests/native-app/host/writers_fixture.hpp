// The fixture of the view-state writers' tests: a live host whose worker
// stands idle, with the offline preview's notice cleared.
#pragma once

#include <cstdint>
#include <functional>

#include "native-app/host/host_cells.hpp"
#include "native-app/host/host_fixture.hpp"

namespace writers_fixture {

using host::HostViewState;
using host_fixture::HostFixture;

struct Writers : ::testing::Test {
    Writers() {
        f.runtime.run_until_idle();
        set([](HostViewState& s) { s.notice.reset(); });  // the offline preview's
    }
    std::uint64_t generation() { return f.cells().account_generation.load(); }
    void set(const std::function<void(HostViewState&)>& change) {
        host::publish(f.cells(), change);
        f.wakes();
    }

    HostFixture f{false, host_fixture::idle_parts()};
};

}  // namespace writers_fixture
