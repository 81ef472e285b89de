// Steam appinfo files written the way Steam lays them out, for the tests
// of the appinfo reader and of the launcher scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native-core/launcher_libraries/appinfo.hpp"

namespace test_support {

inline std::string le32(std::uint32_t value) {
    std::string out(4, '\0');
    for (int k = 0; k < 4; ++k) out[k] = static_cast<char>((value >> (8 * k)) & 0xFF);
    return out;
}

inline std::string le64(std::uint64_t value) {
    return le32(static_cast<std::uint32_t>(value)) + le32(static_cast<std::uint32_t>(value >> 32));
}

// Writes appinfo files the way Steam lays them out: the header, entries of
// binary KeyValues, the closing app id 0 and, in version 29, the key table.
class AppinfoBuilder {
  public:
    explicit AppinfoBuilder(std::uint32_t magic) : magic_(magic) {}

    std::uint32_t magic() const { return magic_; }
    std::size_t header_bytes() const {
        return magic_ == launcher_libraries::appinfo_magic_27 ? 40 : 60;
    }
    std::size_t nodes() const { return nodes_; }

    // A key as the version writes it: an index into the table, or the text.
    std::string key(std::string_view text) {
        if (magic_ != launcher_libraries::appinfo_magic_29)
            return std::string(text) + '\0';
        const auto [found, added] =
            index_.try_emplace(std::string(text), static_cast<std::uint32_t>(table_.size()));
        if (added)
            table_.emplace_back(text);
        return le32(found->second);
    }

    std::string text(std::string_view k, std::string_view value) {
        ++nodes_;
        return '\x01' + key(k) + std::string(value) + '\0';
    }
    std::string object(std::string_view k, std::string_view body) {
        ++nodes_;
        return std::string(1, '\0') + key(k) + std::string(body) + '\x08';
    }
    std::string other(std::uint8_t type, std::string_view k, std::size_t width) {
        ++nodes_;
        return static_cast<char>(type) + key(k) + std::string(width, '\x01');
    }

    // An app entry whose KeyValues data is `body` closed by the end byte.
    AppinfoBuilder& entry(std::uint32_t appid, std::string_view body) {
        const std::string data = std::string(header_bytes(), '\x07') + std::string(body) + '\x08';
        entries_ += le32(appid) + le32(static_cast<std::uint32_t>(data.size())) + data;
        return *this;
    }
    AppinfoBuilder& raw(std::string_view bytes) {
        entries_ += bytes;
        return *this;
    }

    std::string file(bool terminated = true) const {
        std::string out = le32(magic_) + le32(1);
        const std::string list = entries_ + (terminated ? le32(0) : "");
        if (magic_ != launcher_libraries::appinfo_magic_29)
            return out + list;
        out += le64(16 + list.size()) + list + le32(static_cast<std::uint32_t>(table_.size()));
        for (const std::string& k : table_) out += k + '\0';
        return out;
    }

  private:
    std::uint32_t magic_;
    std::vector<std::string> table_;
    std::map<std::string, std::uint32_t, std::less<>> index_;
    std::string entries_;
    std::size_t nodes_ = 0;
};

struct Launch {
    std::string key;
    std::string executable;
    std::string oslist = "windows";
    std::optional<std::string> type = "default";
};

inline std::string launch_node(AppinfoBuilder& b, const Launch& l) {
    std::string body = b.text("executable", l.executable);
    if (l.type)
        body += b.text("type", *l.type);
    body += b.object("config", b.text("oslist", l.oslist));
    return b.object(l.key, body);
}

// The KeyValues of an app: its type, name and launch entries, plus `extra`
// nodes at the top level.
inline std::string app(AppinfoBuilder& b, std::string_view type, std::string_view name,
                       const std::vector<Launch>& launches, std::string_view extra = "") {
    std::string launch;
    for (const Launch& l : launches) launch += launch_node(b, l);
    const std::string common = b.other(2, "appid", 4) + b.text("type", type) + b.text("name", name);
    const std::string config = b.object("launch", launch);
    return b.object("appinfo", b.object("common", common) + b.object("config", config)) +
           std::string(extra);
}

}  // namespace test_support
