// Plays arbitrary client bytes against the running instance's side of one
// launch hand-over exchange. The first input byte picks the server's flavour
// and callback flag; the rest is what the client sends, cut short wherever
// the input ends (a closed connection).
//
// Beyond not crashing: the server says nothing to a bad hello, only the
// acknowledgement to an incompatible client, at most an acknowledgement and
// one final answer otherwise; it hands on at most one request, only to a
// compatible client, and a callback only when its flavour takes callbacks,
// with 1 to 2048 bytes of valid UTF-8.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "native-app/instance_protocol.hpp"
#include "native-core/base/text.hpp"

namespace {

class Stream final : public instance::LaunchStream {
  public:
    explicit Stream(std::span<const std::uint8_t> input) : input_(input) {}

    platform::IoResult read_exact(std::span<std::uint8_t> out, platform::Deadline) override {
        if (input_.size() < out.size()) {
            input_ = {};
            return {platform::IoStatus::closed, {}};
        }
        std::copy_n(input_.begin(), out.size(), out.begin());
        input_ = input_.subspan(out.size());
        return {platform::IoStatus::done, {}};
    }
    platform::IoResult write_all(std::span<const std::uint8_t> bytes, platform::Deadline) override {
        output.append(bytes.begin(), bytes.end());
        return {platform::IoStatus::done, {}};
    }

    std::string output;

  private:
    std::span<const std::uint8_t> input_;
};

class Handler final : public instance::LaunchHandler {
  public:
    explicit Handler(bool answer) : answer_(answer) {}
    bool deliver_open() override {
        ++deliveries;
        return answer_;
    }
    bool deliver_callback(std::string_view text) override {
        ++deliveries;
        if (text.empty() || text.size() > instance::kMaxCallbackBytes)
            std::abort();
        if (!base::is_valid_utf8(text))
            std::abort();
        callback = true;
        return answer_;
    }
    int deliveries = 0;
    bool callback = false;

  private:
    bool answer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const auto own_kind = static_cast<instance::InstanceKind>(data[0] % 3 + 1);
    const std::uint8_t own_flag = (data[0] >> 2) & 1;
    const bool answer = (data[0] >> 3) & 1;
    const std::span<const std::uint8_t> client(data + 1, size - 1);

    Stream stream(client);
    Handler handler(answer);
    instance::serve_launch_connection(stream, platform::Deadline::max(), own_kind, own_flag,
                                      handler);

    const bool good_hello = client.size() >= 4 && client[0] == 'H' && client[1] == 1;
    const bool compatible =
        good_hello && client[2] == static_cast<std::uint8_t>(own_kind) && client[3] == own_flag;
    const std::string& out = stream.output;
    if (!good_hello) {
        if (!out.empty() || handler.deliveries != 0)
            std::abort();
        return 0;
    }
    if (out.size() < instance::kAckSize || out[0] != 'A' || out[1] != 1 ||
        static_cast<std::uint8_t>(out[2]) != static_cast<std::uint8_t>(own_kind) ||
        static_cast<std::uint8_t>(out[3]) != own_flag || out[4] != (compatible ? 1 : 0))
        std::abort();
    if (!compatible && (out.size() != instance::kAckSize || handler.deliveries != 0))
        std::abort();
    if (handler.deliveries > 1)
        std::abort();
    if (handler.callback && own_flag != 1)
        std::abort();
    if (out.size() != instance::kAckSize) {
        if (out.size() != instance::kAckSize + instance::kFinalSize || out[5] != 'F')
            std::abort();
        const bool probe = client.size() > 4 && client[4] == 'Q';
        const bool expected = probe || (handler.deliveries == 1 && answer);
        if (out[6] != (expected ? 1 : 0))
            std::abort();
    }
    return 0;
}
