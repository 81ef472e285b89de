// Where clipboard items go and come from. The Qt form uses the system
// clipboard through QGuiApplication; tests hand the kit an in-memory one.
// UI thread only.
#pragma once

#include <memory>
#include <optional>

#include "native-ui/kit/input/clipboard.hpp"

namespace ui::platform {

class Clipboard {
  public:
    virtual ~Clipboard() = default;
    virtual std::optional<ClipboardItem> read() = 0;
    virtual void write(const ClipboardItem& item) = 0;
};

// The system clipboard (needs the Qt application).
std::shared_ptr<Clipboard> make_qt_clipboard();

// Kept in memory; starts empty.
std::shared_ptr<Clipboard> make_memory_clipboard();

}  // namespace ui::platform
