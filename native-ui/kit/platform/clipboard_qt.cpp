/*
 * Offers two clipboards behind one interface: one holds no state and asks Qt's system clipboard on
 * each call, the other keeps the last item written in memory.
 */
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include "native-ui/kit/platform/clipboard.hpp"

namespace ui::platform {
namespace {

class QtClipboard final : public Clipboard {
  public:
    std::optional<ClipboardItem> read() override {
        const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
        if (data == nullptr || data->formats().isEmpty())
            return std::nullopt;
        ClipboardItem item;
        // Text wins when several formats are present. Other content gives one entry without data,
        // so a caller can tell it from an empty clipboard, which answers nothing.
        if (data->hasText())
            item.entries.push_back({ClipboardEntry::Kind::Text, data->text().toStdString()});
        else
            item.entries.push_back({ClipboardEntry::Kind::Other, {}});
        return item;
    }
    void write(const ClipboardItem& item) override {
        // Only the text reaches the system clipboard; an item without text
        // leaves it as it was.
        if (const std::optional<std::string> text = item.text())
            QGuiApplication::clipboard()->setText(QString::fromStdString(*text));
    }
};

class MemoryClipboard final : public Clipboard {
  public:
    std::optional<ClipboardItem> read() override { return item_; }
    // Keeps the whole item, entries without text included, where the Qt form would pass on only
    // the text.
    void write(const ClipboardItem& item) override { item_ = item; }

  private:
    std::optional<ClipboardItem> item_;
};

}  // namespace

std::shared_ptr<Clipboard> make_qt_clipboard() {
    return std::make_shared<QtClipboard>();
}

std::shared_ptr<Clipboard> make_memory_clipboard() {
    return std::make_shared<MemoryClipboard>();
}

}  // namespace ui::platform
