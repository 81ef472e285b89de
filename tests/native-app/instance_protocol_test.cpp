/*
 * Tests the launch hand-over without sockets or processes: how a data folder becomes a socket
 * name, which sentence an incompatible peer leads to, and what the server answers byte by byte.
 * The exchange runs in one order: hello, acknowledgement, request, final answer. ScriptStream
 * plays the client from a prepared string and keeps the server's replies, while RecordingHandler
 * counts what was delivered and supplies the yes or no. serve_launch_connection runs between the
 * two on the test's own thread, so the results can be compared as soon as it returns.
 */
#include "native-app/instance_protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace instance {
namespace {
namespace instance_protocol_test {

using platform::IoStatus;

// ---- pipe name ---------------------------------------------------------------

TEST(LaunchSocketName, HashesThePathComponentStream) {
    // Reference values of SipHash-1-3 (zero keys) over the component stream.
    struct Case {
        const char* path;
        const char* name;
    };
    // Rows that share a name are spellings that must reach the same socket. The empty path and "/"
    // agree because neither has a component to hash, while ".." is not resolved, so "/a/.." does
    // not become the same as "/".
    const Case cases[] = {
        {"/home/u/.local/share/com.walkora.desktop", "walkora-native-preview-944e068e882d1520"},
        // A trailing slash, doubled slashes and "." pieces name the same folder.
        {"/home/u/.local/share/com.walkora.desktop/", "walkora-native-preview-944e068e882d1520"},
        {"/home//u/./.local/share/com.walkora.desktop/.",
         "walkora-native-preview-944e068e882d1520"},
        {"", "walkora-native-preview-bd60acb658c79e45"},
        {"/", "walkora-native-preview-bd60acb658c79e45"},
        // A leading "." does not follow a separator, so it is hashed.
        {"./a", "walkora-native-preview-d9127419e9f03fd2"},
        {"a/.b/./c", "walkora-native-preview-4e65ea0791018f57"},
        // Only the slash separates here; a backslash is part of the name.
        {"/tmp/x\\y", "walkora-native-preview-a49d444ae6854076"},
        {"/a/..", "walkora-native-preview-cee4f1bcc5920655"},
        {"relative/path", "walkora-native-preview-2ae737011d5faa8a"},
        // No leading zeros.
        {"/data/folder126", "walkora-native-preview-a2570f5d807e36"},
        {"/data/folder741", "walkora-native-preview-5d42b6b183c972"},
    };
    for (const auto& c : cases) EXPECT_EQ(launch_socket_name(c.path), c.name) << c.path;
}

TEST(LaunchSocketName, PieceBoundariesChangeTheName) {
    // The rotated length counter keeps "a/bc" and "ab/c" apart.
    EXPECT_NE(launch_socket_name("/a/bc"), launch_socket_name("/ab/c"));
}

// ---- sentences ---------------------------------------------------------------

TEST(IncompatibleInstanceError, NamesBothFlavoursOrTheLegacyPeer) {
    // The first argument is the app being opened and the second the one already running; nullopt
    // stands for a peer that could not be identified.
    EXPECT_EQ(incompatible_instance_error(InstanceKind::Installed, InstanceKind::OfflinePreview),
              "Quit the existing Native app before opening the installed Walkora app: the offline "
              "Native Preview is already running.");
    EXPECT_EQ(incompatible_instance_error(InstanceKind::OfflinePreview, InstanceKind::LocalOAuth),
              "Quit the existing Native app before opening the offline Native Preview: the local "
              "OAuth Native app is already running.");
    EXPECT_EQ(incompatible_instance_error(InstanceKind::LocalOAuth, std::nullopt),
              "Quit the existing Native app before opening the local OAuth Native app: a legacy or "
              "incompatible Native app is already running.");
}

// ---- the server's exchange ---------------------------------------------------

// A client script in memory: reads take from `input` and come up short
// (closed) when it runs out; writes land in `output`.
class ScriptStream final : public LaunchStream {
  public:
    explicit ScriptStream(std::string input) : input_(std::move(input)) {}

    platform::IoResult read_exact(std::span<std::uint8_t> out, platform::Deadline) override {
        // A read is filled completely or not at all. With the two-byte script of "short hello",
        // the four bytes of a hello cannot be had, so the rest is used up and the result is
        // closed. taken_ does not pass the input's size, so the subtraction cannot wrap.
        if (input_.size() - taken_ < out.size()) {
            taken_ = input_.size();
            return {IoStatus::closed, {}};
        }
        std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(taken_), out.size(), out.begin());
        taken_ += out.size();
        return {IoStatus::done, {}};
    }
    platform::IoResult write_all(std::span<const std::uint8_t> bytes, platform::Deadline) override {
        output.append(bytes.begin(), bytes.end());
        return {IoStatus::done, {}};
    }

    std::string output;

  private:
    std::string input_;
    std::size_t taken_ = 0;
};

class RecordingHandler final : public LaunchHandler {
  public:
    // No lock is needed here, because the server code calls the handler on the test's thread. What
    // `answer` holds is returned by both deliveries and so decides the last byte of the final
    // answer.
    bool deliver_open() override {
        ++opens;
        return answer;
    }
    bool deliver_callback(std::string_view text) override {
        callbacks.emplace_back(text);
        return answer;
    }
    bool answer = true;
    int opens = 0;
    std::vector<std::string> callbacks;
};

// Builds a frame from numbers, so zero bytes and bytes above 127 go in as they are. A std::string
// made from a plain C literal would stop at the first zero.
std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (const int v : values) s.push_back(static_cast<char>(v));
    return s;
}

std::string callback_request(std::size_t length, char fill = 'a') {
    // The length travels as two bytes, high byte first: 2048 becomes 8 and 0, and 5 becomes 0 and
    // 5. Two bytes can express at most 65535.
    return bytes({'C', static_cast<int>(length >> 8), static_cast<int>(length & 0xFF)}) +
           std::string(length, fill);
}

// A hello is the tag, the protocol version, the kind and the callback flag. The acknowledgement
// gives the server's own three values and ends with 1 when both sides match, 0 when they do not.
const std::string kInstalledHello = bytes({'H', 1, 3, 1});
const std::string kInstalledAck = bytes({'A', 1, 3, 1, 1});
const std::string kAccepted = bytes({'F', 1});
const std::string kRefused = bytes({'F', 0});

TEST(ServeLaunchConnection, AnswersEveryRowOfTheExchange) {
    struct Case {
        const char* name;
        std::string input;
        std::string output;
        int opens;
        std::size_t callbacks;
        // A refusal or a mismatched peer still counts as done, because the exchange reached a
        // proper end. In this table only input that runs out too early gives closed.
        IoStatus status = IoStatus::done;
    };
    // The length counts bytes, not characters: 42 for the ASCII part and 2 for the accented letter
    // make 44.
    const std::string utf8_callback = "com.walkora.desktop://auth/callback#token=\xC3\xA9";
    // A wrong magic or protocol version gets no reply at all, whereas a wrong kind or flag gets an
    // acknowledgement ending in 0. In both cases the "O" that follows is not delivered. The row
    // that is not UTF-8 fails because 0xC3 opens a two-byte character and 'b' cannot continue it.
    const Case cases[] = {
        {"open", kInstalledHello + "O", kInstalledAck + kAccepted, 1, 0},
        {"probe shows nothing", kInstalledHello + "Q", kInstalledAck + kAccepted, 0, 0},
        {"callback", kInstalledHello + callback_request(5), kInstalledAck + kAccepted, 0, 1},
        {"longest callback", kInstalledHello + callback_request(2048), kInstalledAck + kAccepted, 0,
         1},
        {"multi-byte text",
         kInstalledHello + bytes({'C', 0, static_cast<int>(utf8_callback.size())}) + utf8_callback,
         kInstalledAck + kAccepted, 0, 1},
        {"length 0", kInstalledHello + bytes({'C', 0, 0}), kInstalledAck + kRefused, 0, 0},
        // Refused from the length alone: not a byte of the text is awaited.
        {"length 2049", kInstalledHello + bytes({'C', 0x08, 0x01}), kInstalledAck + kRefused, 0, 0},
        {"length 65535", kInstalledHello + bytes({'C', 0xFF, 0xFF}), kInstalledAck + kRefused, 0,
         0},
        {"not UTF-8", kInstalledHello + bytes({'C', 0, 3, 'a', 0xC3, 'b'}),
         kInstalledAck + kRefused, 0, 0},
        {"unknown request", kInstalledHello + "X", kInstalledAck + kRefused, 0, 0},
        {"wrong magic", bytes({'G', 1, 3, 1}) + "O", "", 0, 0},
        {"other protocol version", bytes({'H', 2, 3, 1}) + "O", "", 0, 0},
        {"other flavour", bytes({'H', 1, 1, 0}) + "O", bytes({'A', 1, 3, 1, 0}), 0, 0},
        {"other callback flag", bytes({'H', 1, 3, 0}) + "O", bytes({'A', 1, 3, 1, 0}), 0, 0},
        {"kind 0", bytes({'H', 1, 0, 1}) + "O", bytes({'A', 1, 3, 1, 0}), 0, 0},
        {"kind 4", bytes({'H', 1, 4, 1}) + "O", bytes({'A', 1, 3, 1, 0}), 0, 0},
        {"flag 2", bytes({'H', 1, 3, 2}) + "O", bytes({'A', 1, 3, 1, 0}), 0, 0},
        {"short hello", bytes({'H', 1}), "", 0, 0, IoStatus::closed},
        {"closed before the request", kInstalledHello, kInstalledAck, 0, 0, IoStatus::closed},
        {"closed inside the length", kInstalledHello + bytes({'C', 0}), kInstalledAck, 0, 0,
         IoStatus::closed},
        {"closed inside the text", kInstalledHello + bytes({'C', 0, 9, 'a', 'b'}), kInstalledAck, 0,
         0, IoStatus::closed},
    };
    for (const auto& c : cases) {
        // A new stream and handler for each row keep the replies and counts from adding up.
        ScriptStream stream(c.input);
        RecordingHandler handler;
        const auto result = serve_launch_connection(stream, platform::Deadline::max(),
                                                    InstanceKind::Installed, 1, handler);
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_EQ(stream.output, c.output) << c.name;
        EXPECT_EQ(handler.opens, c.opens) << c.name;
        EXPECT_EQ(handler.callbacks.size(), c.callbacks) << c.name;
    }
}

TEST(ServeLaunchConnection, HandsTheCallbackTextOverExactly) {
    const std::string text = "com.walkora.desktop://auth/callback#token=abc-_=";
    ScriptStream stream(kInstalledHello + bytes({'C', 0, static_cast<int>(text.size())}) + text);
    RecordingHandler handler;
    serve_launch_connection(stream, platform::Deadline::max(), InstanceKind::Installed, 1, handler);
    // Asserted before the element is read, since indexing an empty vector would be undefined. The
    // table above only counts callbacks; this test compares the text.
    ASSERT_EQ(handler.callbacks.size(), 1U);
    EXPECT_EQ(handler.callbacks[0], text);
}

TEST(ServeLaunchConnection, AnswersWhatDeliveryReports) {
    for (const std::string& request : {std::string("O"), callback_request(4)}) {
        ScriptStream stream(kInstalledHello + request);
        RecordingHandler handler;
        handler.answer = false;  // the receiving end is gone
        serve_launch_connection(stream, platform::Deadline::max(), InstanceKind::Installed, 1,
                                handler);
        // The acknowledgement is the accepting one even here, because it answers the hello and
        // goes out before the handler is asked.
        EXPECT_EQ(stream.output, kInstalledAck + kRefused) << request.substr(0, 1);
    }
}

TEST(ServeLaunchConnection, AFlavourWithoutCallbacksDropsThem) {
    // Kind and flag agree on both sides, so the acknowledgement ends in 1 and the exchange goes
    // on. The callback is then refused without reaching the handler, which proves that the flag 0
    // matters beyond the hello.
    const std::string preview_hello = bytes({'H', 1, 1, 0});
    const std::string preview_ack = bytes({'A', 1, 1, 0, 1});

    ScriptStream callback(preview_hello + callback_request(10));
    RecordingHandler handler;
    serve_launch_connection(callback, platform::Deadline::max(), InstanceKind::OfflinePreview, 0,
                            handler);
    EXPECT_EQ(callback.output, preview_ack + kRefused);
    EXPECT_TRUE(handler.callbacks.empty());

    // An open over a second connection still works for the same flavour.
    ScriptStream open(preview_hello + "O");
    serve_launch_connection(open, platform::Deadline::max(), InstanceKind::OfflinePreview, 0,
                            handler);
    EXPECT_EQ(open.output, preview_ack + kAccepted);
    EXPECT_EQ(handler.opens, 1);
}

}  // namespace instance_protocol_test
}  // namespace
}  // namespace instance
