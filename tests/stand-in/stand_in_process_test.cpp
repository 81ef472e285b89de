// The stand-in as scripts/run starts it: on a port the system chooses, which
// it names in its port file before its authority file; on a port that is
// taken, it ends at once with a line that names the port.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/child_process.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/service_stand_in.hpp"
#include "support/temp_dir.hpp"

namespace stand_in_process_test {
namespace {

std::string stand_in_program() {
    return test_support::binary_dir() + "/walkora-stand-in";
}

TEST(StandInProcess, APortThatIsTakenIsNamedInTheOneLineItEndsWith) {
    const test_support::ServiceStandIn holder;  // holds a port of its own
    const test_support::TempDir folder;
    const std::string port = std::to_string(holder.port());
    const auto result = test_support::run_process(
        {stand_in_program(), "--port", port, "--port-file", (folder.path() / "port").string(),
         "--ca-file", (folder.path() / "ca.pem").string()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.output.find("127.0.0.1:" + port), std::string::npos) << result.output;
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "port"));
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "ca.pem"));
}

TEST(StandInProcess, PortZeroServesOnAFreePortNamedInThePortFile) {
    const test_support::TempDir folder;
    const auto port_file = folder.path() / "run" / "port";
    const auto ca_file = folder.path() / "run" / "ca.pem";
    test_support::ChildProcess stand_in({stand_in_program(), "--port", "0", "--port-file",
                                         port_file.string(), "--ca-file", ca_file.string()});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!std::filesystem::exists(ca_file) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(std::filesystem::exists(ca_file));
    // The port file is complete once the authority file is there.
    unsigned port = 0;
    std::ifstream(port_file) >> port;
    ASSERT_GT(port, 0U);
    ASSERT_LE(port, 65535U);
    // Something serves there: a second stand-in cannot take the port.
    const auto second =
        test_support::run_process({stand_in_program(), "--port", std::to_string(port), "--ca-file",
                                   (folder.path() / "second.pem").string()});
    EXPECT_EQ(second.exit_code, 1) << second.output;
}

}  // namespace
}  // namespace stand_in_process_test
