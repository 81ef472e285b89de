// The system clipboard, as plain-text items. The platform form talks to the
// Qt clipboard; tests install an in-memory one. UI thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ui {

namespace platform {
class Clipboard;
}

struct ClipboardEntry {
    enum class Kind : unsigned char { Text, Other };
    Kind kind = Kind::Text;
    std::string data;  // UTF-8 for text
};

// One clipboard item: one or more entries (a paste of mixed content).
struct ClipboardItem {
    std::vector<ClipboardEntry> entries;

    static ClipboardItem plain_text(std::string text) {
        return {{ClipboardEntry{ClipboardEntry::Kind::Text, std::move(text)}}};
    }
    // The text entries joined, or nothing when the item holds no text.
    std::optional<std::string> text() const {
        std::optional<std::string> out;
        for (const ClipboardEntry& e : entries) {
            if (e.kind != ClipboardEntry::Kind::Text)
                continue;
            if (!out)
                out.emplace();
            *out += e.data;
        }
        return out;
    }
    friend bool operator==(const ClipboardItem& a, const ClipboardItem& b) {
        if (a.entries.size() != b.entries.size())
            return false;
        for (std::size_t i = 0; i < a.entries.size(); ++i) {
            if (a.entries[i].kind != b.entries[i].kind || a.entries[i].data != b.entries[i].data)
                return false;
        }
        return true;
    }
};

std::optional<ClipboardItem> read_from_clipboard();
void write_to_clipboard(const ClipboardItem& item);
// Replaces the platform clipboard (the Qt one, made on first use).
void set_clipboard(std::shared_ptr<platform::Clipboard> clipboard);

}  // namespace ui
