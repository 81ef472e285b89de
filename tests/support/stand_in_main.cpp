// walkora-stand-in: the local service stand-in as a process of its own, for
// the end-to-end tests and for scripts/run's development service.
//
//   walkora-stand-in --port PORT --ca-file PATH [--port-file PATH]
//                    [--game FILE_NAME=TITLE]... [--log]
//
// Serves on 127.0.0.1:PORT (port 0: one the system chooses), writes the port
// it serves on to the port file when one is named, then the authority the
// stand-in client trusts to the CA file (each replaced whole): a caller that
// sees the authority file can read the port. Lists the given games in the game catalog,
// prints every e-mail sign-in code on standard output, and stops on SIGTERM
// or SIGINT. With --log, every request and its status go to standard error. Exit status: 0 after a
// signal, 1 when it cannot serve, 2 for wrong usage.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/service_stand_in.hpp"

namespace {

int usage() {
    std::fputs(
        "usage: walkora-stand-in --port PORT --ca-file PATH [--port-file PATH]\n"
        "                        [--game FILE_NAME=TITLE]... [--log]\n",
        stderr);
    return 2;
}

// Written beside and renamed over the file, so that a reader never sees a
// port half written.
bool write_port_file(const std::filesystem::path& path, std::uint16_t port) {
    std::error_code error;
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path(), error);
    const std::filesystem::path partial = path.string() + ".partial";
    {
        std::ofstream out(partial, std::ios::trunc);
        out << port << '\n';
        if (!out.flush())
            return false;
    }
    std::filesystem::rename(partial, path, error);
    return !error;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::uint16_t> port;
    std::filesystem::path ca_file;
    std::filesystem::path port_file;
    std::vector<test_support::StandInGame> games;
    bool log = false;
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (!args.empty() && args.back() == "--log") {
        log = true;
        args.pop_back();
    }
    if (args.size() % 2 != 0)
        return usage();
    for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
        const std::string_view option = args[i];
        const std::string_view value = args[i + 1];
        if (option == "--port") {
            std::uint16_t number = 0;
            const auto [end, error] =
                std::from_chars(value.data(), value.data() + value.size(), number);
            if (error != std::errc{} || end != value.data() + value.size())
                return usage();
            port = number;
        } else if (option == "--port-file") {
            port_file = std::string(value);
        } else if (option == "--ca-file") {
            ca_file = std::string(value);
        } else if (option == "--game") {
            const auto equals = value.find('=');
            if (equals == std::string_view::npos || equals == 0 || equals + 1 == value.size())
                return usage();
            games.push_back(
                {std::string(value.substr(0, equals)), std::string(value.substr(equals + 1))});
        } else {
            return usage();
        }
    }
    if (!port || ca_file.empty())
        return usage();

    // The signals are taken by sigwait below, in this thread only: block
    // them before the server's threads start, which inherit the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        test_support::ServiceStandIn stand_in(*port);
        stand_in.set_catalog_games(std::move(games));
        stand_in.on_email_code([](std::string_view email, std::string_view code) {
            std::printf("walkora-stand-in: sign-in code for %.*s: %.*s\n",
                        static_cast<int>(email.size()), email.data(), static_cast<int>(code.size()),
                        code.data());
            std::fflush(stdout);
        });
        if (log)
            stand_in.on_request([](const test_support::HttpRequest& request, int status) {
                std::fprintf(stderr, "walkora-stand-in: %s %s %d\n", request.method.c_str(),
                             request.path.c_str(), status);
            });
        if (!port_file.empty() && !write_port_file(port_file, stand_in.port())) {
            std::fprintf(stderr, "walkora-stand-in: cannot write %s\n", port_file.c_str());
            return 1;
        }
        if (!stand_in.write_ca_file(ca_file)) {
            std::fprintf(stderr, "walkora-stand-in: cannot write %s\n", ca_file.c_str());
            return 1;
        }
        std::printf("walkora-stand-in: serving %s\n", stand_in.origin().c_str());
        std::fflush(stdout);
        int received = 0;
        sigwait(&stop_signals, &received);
        stand_in.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "walkora-stand-in: %s\n", e.what());
        return 1;
    }
    return 0;
}
