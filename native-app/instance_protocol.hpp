// The launch hand-over as bytes: the pipe's name, the flavour bytes, the
// server's side of one exchange and the incompatible-instance sentence.
//
// This is the pure half of the single-instance module (instance.hpp holds
// the lock, the launch server's thread, the client and the channel
// delivery). It knows neither sockets nor channels: an exchange runs on a
// `LaunchStream` and hands what it accepts to a `LaunchHandler`, so tests
// and the fuzzer drive it with bytes in memory.
//
// Any thread; no locks. An exchange blocks only inside its stream, which
// bounds every wait by the exchange's deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "native-app/platform/launch_pipe.hpp"

namespace instance {

// The build flavour as the hand-over names it.
enum class InstanceKind : std::uint8_t { OfflinePreview = 1, LocalOAuth = 2, Installed = 3 };

// The flavour's name in messages: "offline Native Preview", "local OAuth
// Native app", "installed Walkora app".
std::string_view kind_message_name(InstanceKind kind);

// Wire values other than 1 to 3 name no flavour.
std::optional<InstanceKind> kind_from_wire(std::uint8_t byte);

// ---- wire format ---------------------------------------------------------

inline constexpr std::uint8_t kProtocolVersion = 1;
inline constexpr std::uint8_t kHelloTag = 'H';
inline constexpr std::uint8_t kAckTag = 'A';
inline constexpr std::uint8_t kOpenTag = 'O';
inline constexpr std::uint8_t kProbeTag = 'Q';
inline constexpr std::uint8_t kCallbackTag = 'C';
inline constexpr std::uint8_t kFinalTag = 'F';
inline constexpr std::size_t kHelloSize = 4;
inline constexpr std::size_t kAckSize = 5;
inline constexpr std::size_t kFinalSize = 2;
// The most callback text one request may carry.
inline constexpr std::size_t kMaxCallbackBytes = 2048;

// The server's limit for one whole exchange, and the client's for each of
// its two reads.
inline constexpr std::chrono::milliseconds kExchangeLimit{250};
// The later launch's limit for the whole hand-over: connecting, writing,
// reading.
inline constexpr std::chrono::seconds kHandOverLimit{2};

inline constexpr std::string_view kPipeNamePrefix = "walkora-native-preview-";

// ---- sentences -----------------------------------------------------------

inline constexpr std::string_view kRedirectedDataFolder =
    "Native app data must not redirect to another installation.";
// Without a private runtime folder the hand-over's name is one every account
// can take; another account holding it keeps this start from listening.
inline constexpr std::string_view kSharedLaunchNameTaken =
    "The runtime folder is missing (XDG_RUNTIME_DIR names no private folder of yours), so "
    "Walkora's launch name is shared by every account, and another account holds it; start "
    "Walkora from your desktop session, or set XDG_RUNTIME_DIR to a folder only you can use.";
// The running instance answered, but refused the request or never said so.
inline constexpr std::string_view kRequestNotAccepted =
    "The existing Native app did not accept the launch request.";
// The whole hand-over ran out of time. Not the sentence above: this one
// means the other process never got as far as answering.
inline constexpr std::string_view kHandOverTimedOut =
    "The existing Walkora process did not accept the launch request.";

// The sentence for a peer that may not take this launch's request: a peer
// that named its flavour (`peer`), or one whose answer was unusable
// (nullopt), e.g. "Quit the existing Native app before opening the installed
// Walkora app: the offline Native Preview is already running."
std::string incompatible_instance_error(InstanceKind own, std::optional<InstanceKind> peer);

// ---- pipe name -----------------------------------------------------------

// "walkora-native-preview-" and the lower-case hexadecimal (no leading
// zeros) of SipHash-1-3 with zero keys over the path's component stream:
// every non-empty piece between slashes, a "." piece after a slash skipped,
// then a counter of the pieces' lengths, each step rotated right by 2 bits,
// as 8 little-endian bytes. Paths that differ only in doubled slashes, a
// trailing slash or "." pieces get the same name. A path on this system
// has no prefix and only the slash separates, so the name never fails.
std::string launch_socket_name(const std::filesystem::path& data_folder);

// ---- the server's exchange -----------------------------------------------

// Where an exchange reads and writes: the accepted connection in the
// program, bytes in memory in tests and the fuzzer. Each call waits at most
// until the deadline.
class LaunchStream {
  public:
    virtual ~LaunchStream() = default;
    virtual platform::IoResult read_exact(std::span<std::uint8_t> out,
                                          platform::Deadline deadline) = 0;
    virtual platform::IoResult write_all(std::span<const std::uint8_t> bytes,
                                         platform::Deadline deadline) = 0;
};

// What an exchange does with a request it accepts; the answer is what the
// later launch is told (true: 'F', 1). Neither call may wait.
class LaunchHandler {
  public:
    virtual ~LaunchHandler() = default;
    // Show the main window.
    virtual bool deliver_open() = 0;
    // Pass a callback on. `text` is 1 to 2048 bytes of valid UTF-8 and has
    // not been checked against the callback syntax yet.
    virtual bool deliver_callback(std::string_view text) = 0;
};

// One exchange on one connection, as the running instance serves it: hello,
// acknowledgement, request, final answer, each step only when the one before
// allows it, all before `deadline`. A bad hello gets no answer, an
// incompatible client only the acknowledgement. Returns how the last read
// or write went (done also when the exchange closed early on purpose); the
// caller closes the connection either way.
platform::IoResult serve_launch_connection(LaunchStream& stream, platform::Deadline deadline,
                                           InstanceKind own_kind,
                                           std::uint8_t own_callbacks_allowed,
                                           LaunchHandler& handler);

}  // namespace instance
