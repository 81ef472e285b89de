// The tray: its menu as built for each updater configuration, the codes its
// clicks send (also into a full channel), the update item and check marks
// for each status and policy, the language, and the icon picture's checks.
#include "native-app/tray/tray.hpp"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include "native-ui/resources/resources.hpp"
#include "support/ui/fake_tray.hpp"
#include "support/ui/qt_app.hpp"

namespace {
namespace tray_test {

using app_channels::AppCommand;
using tray_icon::IconClick;
using tray_icon::MenuEntry;
using updates::UpdatePolicy;
using updates::UpdateStatus;

// Encodes in memory, so the decoder under test gets real PNG bytes without a file on disk. The
// buffer writes into `bytes`, which is then copied into the byte vector that the tray code takes.
std::vector<std::uint8_t> png_of(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return {bytes.begin(), bytes.end()};
}

// Takes codes until try_recv() has none left, in the order they arrive. The channel is empty
// afterwards, so a second drain in the same test sees only what was sent in between.
std::vector<AppCommand> drain(app_channels::AppCommandReceiver& receiver) {
    std::vector<AppCommand> codes;
    while (auto code = receiver.try_recv()) codes.push_back(*code);
    return codes;
}

class TrayTest : public ::testing::Test {
  protected:
    void SetUp() override { test_support::ensure_qt_app(); }

    // Builds a tray on the fake library with an empty icon picture. A failure is recorded with its
    // error text and gives null instead of dereferencing an empty result, so tests that expect a
    // failure call tray::build_tray() themselves.
    std::unique_ptr<tray::Tray> build(bool configured, UpdatePolicy policy = UpdatePolicy::Manual,
                                      resources::Language language = resources::Language::English) {
        auto built = tray::build_tray(
            library_,
            {sender_, "com.walkora.desktop", "Walkora", language, configured, policy, {}});
        EXPECT_TRUE(built.has_value()) << (built ? "" : built.error());
        return built ? std::move(*built) : nullptr;
    }

    test_support::FakeTrayLibrary library_;
    std::pair<app_channels::AppCommandSender, app_channels::AppCommandReceiver> channel_ =
        app_channels::make_app_commands();
    // These two refer into `channel_`, so they must stay declared after it: members are
    // initialised in the order of declaration.
    app_channels::AppCommandSender& sender_ = channel_.first;
    app_channels::AppCommandReceiver& receiver_ = channel_.second;
};

TEST_F(TrayTest, MenuHasTheUpdatesSubmenuOnlyWhenTheUpdaterIsConfigured) {
    auto plain = build(false);
    auto& shown = library_.shown();
    EXPECT_EQ(shown.spec.identifier, "walkora-desktop");
    EXPECT_EQ(shown.spec.tooltip, "Walkora");
    EXPECT_EQ(shown.spec.image.width, 32u);
    // Four bytes for each pixel, alpha included: 32 x 32 x 4 = 4096. The size holds although
    // build() passed no picture.
    EXPECT_EQ(shown.spec.image.rgba.size(), 32u * 32u * 4u);
    ASSERT_EQ(shown.spec.menu.size(), 2u);
    EXPECT_EQ(shown.spec.menu[0],
              (MenuEntry{MenuEntry::Kind::Item, "native-open", "Open Walkora", true, false, {}}));
    EXPECT_EQ(shown.spec.menu[1],
              (MenuEntry{MenuEntry::Kind::Item, "native-quit", "Quit Walkora", true, false, {}}));
    // A status with no visible item to change still changes nothing.
    plain->set_update_state(UpdateStatus::available("0.2.0"), UpdatePolicy::Never);
    EXPECT_TRUE(shown.changes.empty());

    auto configured = build(true, UpdatePolicy::Automatic);
    // Asked for again after the second build, because the tray to look at is now the configured
    // one. Its submenu sits at index 1, between the open and quit items.
    auto& menu = library_.shown().spec.menu;
    ASSERT_EQ(menu.size(), 3u);
    EXPECT_EQ(menu[1].kind, MenuEntry::Kind::Submenu);
    EXPECT_EQ(menu[1].label, "Updates");
    std::vector<std::string> items;
    // Each child becomes one string of id, label and check mark, so a single comparison covers
    // order, wording and the mark. With the Automatic policy only that entry carries the "x".
    for (const auto& entry : menu[1].children)
        items.push_back(entry.id + "|" + entry.label + "|" + (entry.checked ? "x" : "-"));
    EXPECT_EQ(items, (std::vector<std::string>{
                         "native-update-check|Check for Updates|-", "native-update-manual|Manual|-",
                         "native-update-ask|Ask first|-", "native-update-auto|Automatic|x",
                         "native-update-never|Never|-"}));
}

TEST_F(TrayTest, IdentifierFollowsTheApplicationId) {
    EXPECT_EQ(tray::icon_identifier("com.walkora.desktop"), "walkora-desktop");
    EXPECT_EQ(tray::icon_identifier("com.walkora.desktop.native-local"), "walkora-native-local");
    EXPECT_EQ(tray::icon_identifier("com.walkora.desktop.native-preview"),
              "walkora-native-preview");
    // An id that matches none of the known ones still gets an identifier, the same as the preview
    // build's, and not an error.
    EXPECT_EQ(tray::icon_identifier("anything"), "walkora-native-preview");
}

TEST_F(TrayTest, ClicksSendTheirCodes) {
    auto shown = build(true);
    for (const char* id :
         {"native-open", "native-update-check", "native-update-manual", "native-update-ask",
          "native-update-auto", "native-update-never", "native-quit", "unknown-item"})
        library_.click_item(id);
    // Eight clicks give seven codes: the unknown id is dropped without a code, and the others keep
    // the order of the clicks.
    EXPECT_EQ(drain(receiver_),
              (std::vector<AppCommand>{AppCommand::ShowMainWindow, AppCommand::CheckForUpdates,
                                       AppCommand::SetPolicyManual, AppCommand::SetPolicyAskFirst,
                                       AppCommand::SetPolicyAutomatic, AppCommand::SetPolicyNever,
                                       AppCommand::Quit}));

    // Only a single left click opens the window; a double click arrives
    // as two releases and the double-click report itself sends nothing.
    for (IconClick click : {IconClick::LeftRelease, IconClick::DoubleClick, IconClick::RightRelease,
                            IconClick::Middle, IconClick::Other, IconClick::LeftRelease})
        library_.click_icon(click);
    // Of the six clicks just the first and the last are left releases, hence two codes.
    EXPECT_EQ(drain(receiver_),
              (std::vector<AppCommand>{AppCommand::ShowMainWindow, AppCommand::ShowMainWindow}));
}

TEST_F(TrayTest, FullChannelDropsOpenAndPolicyButNeverQuit) {
    auto shown = build(true);
    // Fills the channel to its limit of eight. Each send must succeed, or the clicks below would
    // not meet a full channel.
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(sender_.try_send(AppCommand::CheckForUpdates), rt::SendStatus::Sent);
    library_.click_item("native-open");
    library_.click_item("native-update-never");
    library_.click_icon(IconClick::LeftRelease);
    library_.click_item("native-quit");
    const auto codes = drain(receiver_);
    // The size stays at eight although quit was accepted: one waiting check gives up its place,
    // leaving seven checks with Quit at the end. The open click, the policy click and the icon
    // click leave no trace.
    ASSERT_EQ(codes.size(), 8u);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), AppCommand::CheckForUpdates), 7);
    EXPECT_EQ(codes.back(), AppCommand::Quit);
}

// One row of the table below: the status and policy to set, and the label and enabled state the
// update item must then show. `name` only marks the row in a failure message.
struct ItemCase {
    const char* name;
    UpdateStatus status;
    UpdatePolicy policy;
    std::string text;
    bool enabled;
};

TEST_F(TrayTest, UpdateItemFollowsStatusAndPolicy) {
    // The label follows the status alone, while the enabled state depends on both. In the rows
    // with the Never policy the item keeps its usual label but is disabled; checking, downloading
    // and restarting disable it even under Manual.
    const ItemCase cases[] = {
        {"idle", UpdateStatus::idle(), UpdatePolicy::Manual, "Check for Updates", true},
        {"idle never", UpdateStatus::idle(), UpdatePolicy::Never, "Check for Updates", false},
        {"up to date", UpdateStatus::up_to_date(), UpdatePolicy::AskFirst, "Check for Updates",
         true},
        {"failed", UpdateStatus::failed("x"), UpdatePolicy::Manual, "Check for Updates", true},
        {"checking", UpdateStatus::checking(), UpdatePolicy::Manual, "Checking for Updates…",
         false},
        {"available", UpdateStatus::available("2"), UpdatePolicy::Manual, "Download Update", true},
        {"available never", UpdateStatus::available("2"), UpdatePolicy::Never, "Download Update",
         false},
        {"downloading", UpdateStatus::downloading("2", 7), UpdatePolicy::Manual,
         "Downloading update… 7%", false},
        {"downloaded", UpdateStatus::downloaded("2"), UpdatePolicy::Automatic, "Install Update",
         true},
        {"waiting never", UpdateStatus::waiting("2"), UpdatePolicy::Never, "Install Update", false},
        {"restarting", UpdateStatus::restarting("2"), UpdatePolicy::Manual, "Restarting to Update…",
         false},
    };
    // One tray goes through all the rows, so each row also tests the step from the state before
    // it. It has to be a configured tray, since the update item exists only in the submenu.
    auto shown = build(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shown->set_update_state(c.status, c.policy);
        const MenuEntry* item = library_.entry("native-update-check");
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->label, c.text);
        EXPECT_EQ(item->enabled, c.enabled);
    }
    // The translated tables give their own texts with the percent in place.
    const auto pt = tray::update_item_text(UpdateStatus::downloading("2", 42), UpdatePolicy::Manual,
                                           resources::Language::Portuguese);
    // Looks for the number and for a text other than the English one, so the translation can be
    // reworded without breaking the test.
    EXPECT_NE(pt.text.find("42"), std::string::npos);
    EXPECT_NE(pt.text, "Downloading update… 42%");
}

TEST_F(TrayTest, PolicyChangeMovesTheCheckMarkAndTouchesOnlyChangedItems) {
    auto shown = build(true, UpdatePolicy::Manual);
    auto& changes = library_.shown().changes;
    // Drops whatever was recorded up to this point, so the list below holds only the calls made by
    // set_update_state().
    changes.clear();
    shown->set_update_state(UpdateStatus::available("2"), UpdatePolicy::Never);
    // Manual loses its mark and Never gains it; the label moves on from "Check for Updates", and
    // Never disables the item. Ask first and Automatic were unchecked before and after, so no call
    // is made for them. The comparison also fixes the order of the calls.
    EXPECT_EQ(changes,
              (std::vector<std::string>{
                  "checked native-update-manual 0", "checked native-update-never 1",
                  "label native-update-check Download Update", "enabled native-update-check 0"}));
    for (const auto id : tray::kPolicyIds)
        EXPECT_EQ(library_.entry(id)->checked, id == tray::kPolicyNeverId) << id;

    // Repeating the same status and policy must make no calls at all, so the tray has to compare
    // with what it already shows.
    changes.clear();
    shown->set_update_state(UpdateStatus::available("2"), UpdatePolicy::Never);
    EXPECT_TRUE(changes.empty());
}

TEST_F(TrayTest, LanguageRelabelsOnlyOnChange) {
    auto shown = build(true);
    auto& changes = library_.shown().changes;
    changes.clear();
    shown->set_language(resources::Language::English);
    EXPECT_TRUE(changes.empty());

    shown->set_language(resources::Language::Vietnamese);
    // The expected labels come from the function that supplies the texts, not from literals. The
    // two checks after it make sure that it does not simply return English and that the
    // application name is put into the text.
    const auto [open, quit] = tray::menu_item_text("Walkora", resources::Language::Vietnamese);
    EXPECT_NE(open, "Open Walkora");
    EXPECT_NE(open.find("Walkora"), std::string::npos);
    EXPECT_EQ(library_.entry("native-open")->label, open);
    EXPECT_EQ(library_.entry("native-quit")->label, quit);
    EXPECT_EQ(shown->language(), resources::Language::Vietnamese);
    // The fixed English labels stay.
    EXPECT_EQ(library_.entry("native-update-ask")->label, "Ask first");
}

TEST_F(TrayTest, FailedCreationIsTheLibrarysSentenceAndShowsNothing) {
    library_.fail_creation("The tray host went away.");
    // Calls build_tray() directly, because the fixture's build() would report the expected error
    // as a test failure. The failure has to be arranged on the library beforehand.
    auto built = tray::build_tray(library_, {sender_,
                                             "com.walkora.desktop",
                                             "Walkora",
                                             resources::Language::English,
                                             true,
                                             UpdatePolicy::Manual,
                                             {}});
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), "The tray host went away.");
    EXPECT_FALSE(library_.has_icon());
}

TEST_F(TrayTest, IconPictureMustBeRgb) {
    QImage rgb(2, 1, QImage::Format_RGB888);
    rgb.setPixel(0, 0, qRgb(10, 20, 30));
    rgb.setPixel(1, 0, qRgb(40, 50, 60));
    auto expanded = tray::decode_tray_icon(png_of(rgb));
    ASSERT_TRUE(expanded.has_value()) << expanded.error();
    // Two pixels of three bytes become eight bytes: each keeps its red, green, blue order and is
    // followed by an alpha of 255.
    EXPECT_EQ(expanded->rgba, (std::vector<std::uint8_t>{10, 20, 30, 255, 40, 50, 60, 255}));

    // A valid PNG with a single grey channel: it is refused with its own error, not converted to
    // RGB.
    QImage grey(4, 4, QImage::Format_Grayscale8);
    grey.fill(128);
    auto refused = tray::decode_tray_icon(png_of(grey));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), tray::kIconNotRgb);

    // A picture that is not there at all fails before anything is shown.
    const std::vector<std::uint8_t> junk{1, 2, 3, 4};
    EXPECT_FALSE(tray::decode_tray_icon(junk).has_value());
    auto built = tray::build_tray(
        library_, {sender_, "com.walkora.desktop", "Walkora", resources::Language::English, false,
                   UpdatePolicy::Manual, png_of(grey)});
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error(), tray::kIconNotRgb);
    // The picture is checked before the library is asked for an icon, so a bad one leaves nothing
    // to take down. The count can be compared with zero because each test gets a new fixture and
    // library.
    EXPECT_EQ(library_.creations(), 0);

    EXPECT_EQ(tray::rgb_to_rgba({1, 2, 3, 4, 5, 6}),
              (std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
}

}  // namespace tray_test
}  // namespace
