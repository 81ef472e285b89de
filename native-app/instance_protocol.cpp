/*
 * Derives the launch pipe's name from the data folder and runs the server's side of one hand-over
 * on a stream. An exchange is strictly sequential: hello, acknowledgement, one request byte, for a
 * callback also a length and its text, then a final answer, all under the one deadline passed in.
 * Nothing is kept between exchanges. What an accepted request does is left to the handler, whose
 * bool becomes the last byte sent.
 */
#include "native-app/instance_protocol.hpp"

#include <array>
#include <bit>

#include "native-core/base/bytes.hpp"
#include "native-core/base/text.hpp"

namespace instance {

std::string_view kind_message_name(InstanceKind kind) {
    switch (kind) {
        case InstanceKind::OfflinePreview:
            return "offline Native Preview";
        case InstanceKind::LocalOAuth:
            return "local OAuth Native app";
        case InstanceKind::Installed:
            return "installed Walkora app";
    }
    // Reached only by a value outside the enumerators, which a cast could produce. With no default
    // in the switch, compilers can warn when a new enumerator is left out.
    return "installed Walkora app";
}

std::optional<InstanceKind> kind_from_wire(std::uint8_t byte) {
    // The range test comes before the cast; 0 or 4 would otherwise become an InstanceKind that
    // matches no enumerator.
    if (byte < 1 || byte > 3)
        return std::nullopt;
    return static_cast<InstanceKind>(byte);
}

std::string incompatible_instance_error(InstanceKind own, std::optional<InstanceKind> peer) {
    std::string text = "Quit the existing Native app before opening the ";
    text += kind_message_name(own);
    text += ": ";
    if (peer) {
        text += "the ";
        text += kind_message_name(*peer);
        text += " is already running";
    } else {
        text += "a legacy or incompatible Native app is already running";
    }
    text += '.';
    return text;
}

std::string launch_socket_name(const std::filesystem::path& data_folder) {
    // The path is hashed as it is spelled: links and ".." are not resolved, and a leading "./"
    // counts as a piece, so callers must spell the folder alike to meet on one name.
    const std::string& bytes = data_folder.native();
    base::SipHasher13 hasher;
    std::uint64_t counter = 0;
    const auto write_piece = [&](std::size_t begin, std::size_t end) {
        if (end <= begin)
            return;  // empty pieces (doubled or trailing slashes) add nothing
        hasher.write(std::string_view(bytes).substr(begin, end - begin));
        // The counter keeps piece boundaries apart: "/ab/c" and "/a/bc" both hash the bytes "abc",
        // but their counters end as 0x6000000000000000 and 0x9000000000000000.
        counter = std::rotr(counter + (end - begin), 2);
    };

    std::size_t piece_start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '/')
            continue;
        write_piece(piece_start, i);
        piece_start = i + 1;
        // A "." piece after a separator names the same folder as no piece;
        // skipping its byte leaves an empty piece, which writes nothing.
        const std::string_view tail = std::string_view(bytes).substr(piece_start);
        // In "/a/./b" the start moves from 3 to 4, where the next slash ends an empty piece.
        // ".config" and ".." are kept, as their second byte is no slash.
        if (tail == "." || (tail.size() >= 2 && tail[0] == '.' && tail[1] == '/'))
            ++piece_start;
    }
    write_piece(piece_start, bytes.size());
    hasher.write_u64_le(counter);

    static constexpr char kDigits[] = "0123456789abcdef";
    std::uint64_t hash = hasher.finish();
    std::string hex;
    // A do loop, so that a hash of zero still gives "0". The lowest digit comes out first, hence
    // the insertion at the front.
    do {
        hex.insert(hex.begin(), kDigits[hash & 0xF]);
        hash >>= 4;
    } while (hash != 0);
    return std::string(kPipeNamePrefix) + hex;
}

platform::IoResult serve_launch_connection(LaunchStream& stream, platform::Deadline deadline,
                                           InstanceKind own_kind,
                                           std::uint8_t own_callbacks_allowed,
                                           LaunchHandler& handler) {
    const platform::IoResult done{platform::IoStatus::done, {}};

    std::array<std::uint8_t, kHelloSize> hello{};
    if (auto r = stream.read_exact(hello, deadline); !r.ok())
        return r;
    // Not our protocol, or another version of it: say nothing at all.
    if (hello[0] != kHelloTag || hello[1] != kProtocolVersion)
        return done;

    const auto peer_kind = kind_from_wire(hello[2]);
    const bool valid = peer_kind.has_value() && hello[3] <= 1;
    // Testing `valid` first keeps the dereference of `peer_kind` from running on an empty
    // optional. An invalid flavour or flag byte still gets an acknowledgement, with a verdict of
    // 0.
    const bool compatible =
        valid && (hello[3] == 1) == (own_callbacks_allowed == 1) && *peer_kind == own_kind;
    const std::array<std::uint8_t, kAckSize> ack{
        kAckTag, kProtocolVersion, static_cast<std::uint8_t>(own_kind), own_callbacks_allowed,
        static_cast<std::uint8_t>(compatible ? 1 : 0)};
    if (auto r = stream.write_all(ack, deadline); !r.ok())
        return r;
    if (!compatible)
        return done;

    std::array<std::uint8_t, 1> request{};
    if (auto r = stream.read_exact(request, deadline); !r.ok())
        return r;
    // Stays false for an unknown tag, a bad length or invalid text; those still reach the final
    // answer, while a failed read returns without one.
    bool answer = false;
    switch (request[0]) {
        case kProbeTag:
            // Only a sign of life: a launch at login shows nothing.
            answer = true;
            break;
        case kOpenTag:
            answer = handler.deliver_open();
            break;
        case kCallbackTag: {
            std::array<std::uint8_t, 2> length_bytes{};
            if (auto r = stream.read_exact(length_bytes, deadline); !r.ok())
                return r;
            // High byte first: 0x08 0x00 is 2048, the longest text accepted.
            const std::size_t length =
                (static_cast<std::size_t>(length_bytes[0]) << 8) | length_bytes[1];
            // The length is checked before a byte of text is read, so no
            // client can make the server hold more than one callback's worth.
            if (length == 0 || length > kMaxCallbackBytes)
                break;
            std::array<std::uint8_t, kMaxCallbackBytes> text{};
            const std::span<std::uint8_t> used(text.data(), length);
            if (auto r = stream.read_exact(used, deadline); !r.ok())
                return r;
            const std::string_view view(reinterpret_cast<const char*>(used.data()), used.size());
            if (!base::is_valid_utf8(view))
                break;
            // A flavour that cannot sign in by browser drops callbacks.
            if (own_callbacks_allowed != 1)
                break;
            // The view points into this block's buffer, so the handler must copy whatever it needs
            // after the call returns.
            answer = handler.deliver_callback(view);
            break;
        }
        default:
            break;
    }

    const std::array<std::uint8_t, kFinalSize> final_answer{kFinalTag,
                                                            static_cast<std::uint8_t>(answer)};
    return stream.write_all(final_answer, deadline);
}

}  // namespace instance
