// Finding the session bus: the variable's address, the runtime folder's
// socket as an address, and no bus at all, which nothing may start.
#include "native-core/platform/session_bus.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace {
namespace session_bus_test {

// A listening Unix socket at `path`, closed with the object.
class Socket {
  public:
    // Binding creates the socket file at the path. The address starts zeroed and at most its size
    // less one is copied, so the path stays terminated; it has to fit in sun_path to be bound
    // under its full name.
    explicit Socket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        bound_ = fd_ >= 0 &&
                 ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    }
    // Closing the descriptor leaves the socket file in its folder.
    ~Socket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    bool bound() const { return bound_; }

  private:
    int fd_;
    bool bound_ = false;
};

TEST(SessionBus, TheAddressComesFromTheVariableOrTheRuntimeFolder) {
    test_support::TempDir dir;
    // The space is deliberate: it must appear as %20 in the address built from this folder.
    const auto with_bus = dir / "run dir";
    const auto without_bus = dir / "empty";
    std::filesystem::create_directories(with_bus);
    std::filesystem::create_directories(without_bus);
    Socket socket((with_bus / "bus").string());
    ASSERT_TRUE(socket.bound());

    // For the two inputs nullopt means the variable is unset, which differs from "", set but
    // empty. For the address it means that no bus is found.
    struct Case {
        const char* name;
        std::optional<std::string> variable;
        std::optional<std::string> runtime;
        std::optional<std::string> address;
    };
    // This goes into the expected addresses as it is, so the temporary folder's own path must hold
    // nothing that needs escaping.
    const std::string prefix = dir.path().string();
    const Case cases[] = {
        {"the variable wins", "unix:path=/run/user/7/bus", with_bus.string(),
         "unix:path=/run/user/7/bus"},
        {"the runtime folder's socket, escaped", std::nullopt, with_bus.string(),
         "unix:path=" + prefix + "/run%20dir/bus"},
        {"an empty variable is none", "", with_bus.string(),
         "unix:path=" + prefix + "/run%20dir/bus"},
        {"no socket there", std::nullopt, without_bus.string(), std::nullopt},
        {"a relative runtime folder", std::nullopt, "run", std::nullopt},
        {"no runtime folder", std::nullopt, std::nullopt, std::nullopt},
        {"the address that starts nothing", platform::kNoSessionBusAddress, with_bus.string(),
         std::nullopt},
    };
    // Every row sets or unsets both variables, so nothing carries over from the row before. The
    // last row offers a folder with a socket and still expects no bus: the special address ends
    // the search.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.variable)
            setenv("DBUS_SESSION_BUS_ADDRESS", c.variable->c_str(), 1);
        else
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
        if (c.runtime)
            setenv("XDG_RUNTIME_DIR", c.runtime->c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(platform::session_bus_address(), c.address);
        // Availability follows from having an address, not from a connection: the first row's path
        // is merely text here, yet it counts as available.
        EXPECT_EQ(platform::session_bus_available(), c.address.has_value());
    }
}

TEST(SessionBus, WithoutABusProgramsStartedLaterLookForTheirOwn) {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("XDG_RUNTIME_DIR");
    // With both variables unset there is no bus to find, and the call then puts the special
    // address into this process's environment.
    platform::keep_session_bus_unstarted();
    EXPECT_STREQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), platform::kNoSessionBusAddress);
    EXPECT_FALSE(platform::session_bus_available());

    std::string ours = std::string("DBUS_SESSION_BUS_ADDRESS=") + platform::kNoSessionBusAddress;
    std::string other = "HOME=/home/someone";
    // The block has the form of environ: pointers to NAME=value strings, ended by a null pointer.
    std::vector<char*> environment{ours.data(), other.data(), nullptr};
    const std::vector<char*> child = platform::child_environment(environment.data());
    // The special entry is dropped, which leaves the other one and the closing null. The size is
    // asserted first because both places are indexed next.
    ASSERT_EQ(child.size(), 2u);
    // This compares pointers, not text: the result refers to the caller's strings, which must
    // therefore outlive it.
    EXPECT_EQ(child[0], other.data());
    EXPECT_EQ(child[1], nullptr);
}

}  // namespace session_bus_test
}  // namespace
