/*
 * Reads the account through ServiceAccountGate while the service behind it signs out, closes and
 * is poisoned. The gate follows the service, so a later read shows the new state. Its step-sharing
 * cache is the optional handed over at construction, seen through a pointer.
 */
#include "native-core/auth/account_gate.hpp"

#include <gtest/gtest.h>

#include "account_task_fixture.hpp"

namespace account_task_test {
namespace {
namespace account_gate_test {

std::optional<local_store::AccountGate::State> read_gate(local_store::AccountGate& gate) {
    std::optional<local_store::AccountGate::State> seen;
    // False means the state could not be read, so nullopt stands for unreadable and not for signed
    // out.
    if (!gate.while_locked([&](const local_store::AccountGate::State& state) { seen = state; }))
        return std::nullopt;
    return seen;
}

TEST_F(AccountTaskTest, TheGateSeesTheServicesAccountAndItsChanges) {
    start();
    std::optional<local_store::StepSharingCache> cache;
    ServiceAccountGate gate(*service, &cache);
    const auto signed_in = read_gate(gate);
    ASSERT_TRUE(signed_in);
    EXPECT_FALSE(signed_in->closed);
    EXPECT_EQ(signed_in->identity, (local_store::AccountIdentity{"u1", 0, true}));
    EXPECT_EQ(gate.step_sharing_cache(), nullptr);
    cache = local_store::StepSharingCache{"u1", 0, true};
    // The optional was filled after the gate was built, and the gate points into it without a
    // copy.
    EXPECT_EQ(gate.step_sharing_cache(), &*cache);

    // A sign-out is a new generation without an account.
    ASSERT_TRUE(service->try_submit(request::SignOut{}));
    const auto signed_out = read_gate(gate);
    ASSERT_TRUE(signed_out);
    EXPECT_EQ(signed_out->identity.account_id, std::nullopt);
    EXPECT_EQ(signed_out->identity.generation, 1u);
    EXPECT_FALSE(signed_out->identity.authenticated);

    service->close();
    EXPECT_TRUE(read_gate(gate)->closed);
    service->poison_state_for_test();
    EXPECT_EQ(read_gate(gate), std::nullopt);
}

}  // namespace account_gate_test
}  // namespace
}  // namespace account_task_test
