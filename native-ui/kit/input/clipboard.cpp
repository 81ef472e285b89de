/*
 * Forwards clipboard reads and writes to one shared backend that can be replaced at run time.
 */
#include "native-ui/kit/input/clipboard.hpp"

#include "native-ui/kit/platform/clipboard.hpp"

namespace ui {
namespace {

std::shared_ptr<platform::Clipboard>& current() {
    static auto& c = *new std::shared_ptr<platform::Clipboard>;
    return c;
}

platform::Clipboard& clipboard() {
    // Checked on each use, so after a null clipboard is set the next call makes the Qt one.
    if (!current())
        current() = platform::make_qt_clipboard();
    return *current();
}

}  // namespace

std::optional<ClipboardItem> read_from_clipboard() {
    return clipboard().read();
}

void write_to_clipboard(const ClipboardItem& item) {
    clipboard().write(item);
}

void set_clipboard(std::shared_ptr<platform::Clipboard> c) {
    current() = std::move(c);
}

}  // namespace ui
