#include "native-core/platform/process_list.hpp"

#include <algorithm>
#include <string_view>

namespace platform {

namespace {

// The length of the well-formed UTF-8 character at the start of `text`, or
// 0 when there is none: shortest forms only, no surrogates, nothing above
// U+10FFFF.
std::size_t utf8_character_length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    }
    return length;
}

// The system's names are bytes; what is not UTF-8 becomes U+FFFD, one per
// byte that cannot start a character.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const std::size_t length = utf8_character_length(bytes);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            bytes.remove_prefix(1);
        } else {
            out.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
        }
    }
    return out;
}

}  // namespace

void ProcessList::refresh_one(std::uint32_t pid) {
    auto status = source_->status(pid);
    if (!status) {
        processes_.erase(pid);
        command_names_.erase(pid);
        return;
    }
    const auto known = processes_.find(pid);
    // The same process as before: the same start time and the same short
    // name (a new program run in place renames it). Its path is read again
    // only while it is still unknown.
    if (known != processes_.end() && known->second.start_time == status->start_time &&
        command_names_[pid] == status->command_name) {
        if (!known->second.executable) {
            if (auto link = source_->executable(pid); link && !link->file_name.empty()) {
                known->second.name = lossy_utf8(link->file_name);
                known->second.executable = std::move(link->path);
            }
        }
        return;
    }
    ProcessInfo info{.pid = pid,
                     .name = lossy_utf8(status->command_name),
                     .executable = std::nullopt,
                     .start_time = status->start_time};
    if (auto link = source_->executable(pid); link && !link->file_name.empty()) {
        info.name = lossy_utf8(link->file_name);
        info.executable = std::move(link->path);
    }
    processes_.insert_or_assign(pid, std::move(info));
    command_names_.insert_or_assign(pid, std::move(status->command_name));
}

void ProcessList::refresh(std::span<const std::uint32_t> pids) {
    for (const std::uint32_t pid : pids) refresh_one(pid);
}

void ProcessList::refresh_all() {
    std::vector<std::uint32_t> running = source_->running_pids();
    std::sort(running.begin(), running.end());
    std::erase_if(processes_, [&](const auto& entry) {
        return !std::binary_search(running.begin(), running.end(), entry.first);
    });
    std::erase_if(command_names_, [&](const auto& entry) {
        return !std::binary_search(running.begin(), running.end(), entry.first);
    });
    refresh(running);
}

const ProcessInfo* ProcessList::find(std::uint32_t pid) const {
    const auto found = processes_.find(pid);
    return found == processes_.end() ? nullptr : &found->second;
}

}  // namespace platform
