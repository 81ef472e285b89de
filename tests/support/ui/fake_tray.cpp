#include "support/ui/fake_tray.hpp"

#include <stdexcept>

namespace test_support {
namespace {

tray_icon::MenuEntry* find_in(std::vector<tray_icon::MenuEntry>& entries, std::string_view id) {
    for (auto& entry : entries) {
        if (entry.id == id && entry.kind != tray_icon::MenuEntry::Kind::Submenu)
            return &entry;
        if (auto* inner = find_in(entry.children, id))
            return inner;
    }
    return nullptr;
}

class FakeIcon final : public tray_icon::TrayIcon {
  public:
    explicit FakeIcon(std::shared_ptr<FakeTrayLibrary::Shown> shown) : shown_(std::move(shown)) {}
    ~FakeIcon() override { shown_->removed = true; }

    void set_label(std::string_view id, const std::string& label) override {
        shown_->changes.push_back("label " + std::string(id) + " " + label);
        if (auto* entry = find_in(shown_->spec.menu, id))
            entry->label = label;
    }
    void set_enabled(std::string_view id, bool enabled) override {
        shown_->changes.push_back("enabled " + std::string(id) + (enabled ? " 1" : " 0"));
        if (auto* entry = find_in(shown_->spec.menu, id))
            entry->enabled = enabled;
    }
    void set_checked(std::string_view id, bool checked) override {
        shown_->changes.push_back("checked " + std::string(id) + (checked ? " 1" : " 0"));
        if (auto* entry = find_in(shown_->spec.menu, id))
            entry->checked = checked;
    }

  private:
    std::shared_ptr<FakeTrayLibrary::Shown> shown_;
};

}  // namespace

base::Result<std::unique_ptr<tray_icon::TrayIcon>> FakeTrayLibrary::create(
    tray_icon::IconSpec spec, tray_icon::MenuHandler on_menu, tray_icon::IconHandler on_icon) {
    ++creations_;
    if (failure_)
        return base::fail(*failure_);
    shown_ = std::make_shared<Shown>(
        Shown{std::move(spec), std::move(on_menu), std::move(on_icon), {}, false});
    return std::unique_ptr<tray_icon::TrayIcon>(std::make_unique<FakeIcon>(shown_));
}

namespace {

class FakeWatch final : public tray_icon::HostWatch {
  public:
    FakeWatch(std::shared_ptr<std::function<void()>*> slot, std::function<void()> on_change)
        : slot_(std::move(slot)), on_change_(std::move(on_change)) {
        *slot_ = &on_change_;
    }
    ~FakeWatch() override { *slot_ = nullptr; }

  private:
    std::shared_ptr<std::function<void()>*> slot_;
    std::function<void()> on_change_;
};

}  // namespace

std::unique_ptr<tray_icon::HostWatch> FakeTrayLibrary::watch_host(std::function<void()> on_change) {
    if (!watchable_)
        return nullptr;
    return std::make_unique<FakeWatch>(watch_, std::move(on_change));
}

void FakeTrayLibrary::host_appears() {
    available_ = true;
    if (*watch_ != nullptr)
        (**watch_)();
}

FakeTrayLibrary::Shown& FakeTrayLibrary::shown() {
    if (!shown_)
        throw std::runtime_error("no tray icon was shown");
    return *shown_;
}

tray_icon::MenuEntry* FakeTrayLibrary::entry(std::string_view id) {
    return shown_ ? find_in(shown_->spec.menu, id) : nullptr;
}

void FakeTrayLibrary::click_item(std::string_view id) {
    shown().on_menu(id);
}

void FakeTrayLibrary::click_icon(tray_icon::IconClick click) {
    shown().on_icon(click);
}

}  // namespace test_support
