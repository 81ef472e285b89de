/*
 * Turns the icon's PNG into RGBA pixels, builds the menu, and keeps the menu's labels, check marks
 * and enabled state in step with the language and the updater. build_tray joins these parts and
 * wraps the created icon in a Tray. Clicks go from the library's callbacks straight to the command
 * channel and don't touch the Tray; set_language and set_update_state carry changes the other way,
 * to the icon. The Tray remembers what it last showed and sends only differences, so that memory
 * must match the real menu.
 */
#include "native-app/tray/tray.hpp"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <limits>

#include "native-ui/resources/resources.hpp"

namespace tray {
namespace {

using updates::UpdatePolicy;
using updates::UpdateStatus;
using Kind = tray_icon::MenuEntry::Kind;

// Applied separately to libpng's chunk allocations and to the pixel buffer. A 4096 x 4096 RGBA
// image needs exactly this many bytes and still passes.
constexpr std::size_t kDecoderMemoryLimit = 67'108'864;  // 64 MiB

// The localized text, or the English literal when no table has the key.
std::string localized_or(resources::Language language, std::string_view key, std::string fallback,
                         std::initializer_list<resources::Placeholder> pairs = {}) {
    auto text = resources::localize(language, key, pairs);
    if (auto found = text.found())
        return std::string(*found);
    // The pairs go only to the table lookup, so callers pass a fallback with its values already
    // filled in.
    return fallback;
}

// A read position over bytes it doesn't own. The offset never passes the end, so the subtraction
// in read_from can't wrap.
struct PngSource {
    std::span<const std::uint8_t> bytes;
    std::size_t offset = 0;
};

void read_from(png_structp png, png_bytep out, png_size_t count) {
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    // Compares with what is left rather than adding to the offset, which could overflow. With 100
    // bytes, offset 96 and a count of 8, 4 < 8 ends the decode; png_error doesn't return.
    if (source->bytes.size() - source->offset < count)
        png_error(png, "The tray icon data ends early.");
    std::memcpy(out, source->bytes.data() + source->offset, count);
    source->offset += count;
}

// libpng requires that its error handler never returns. The message is first copied into
// decode_frame's string, which is still alive after the jump.
void record_error(png_structp png, png_const_charp message) {
    auto* error = static_cast<std::string*>(png_get_error_ptr(png));
    *error = message;
    std::longjmp(png_jmpbuf(png), 1);
}

// Warnings are dropped, and decoding goes on.
void ignore_warning(png_structp, png_const_charp) {}

// The decoded frame, its colour type and the size from its header. Only
// plain data crosses the setjmp boundary.
struct Frame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // The type after libpng's conversions, not the one stored in the file.
    int color_type = 0;
    std::vector<std::uint8_t> pixels;
};

std::uint32_t samples_per_pixel(int color_type) {
    switch (color_type) {
        case PNG_COLOR_TYPE_GRAY:
        case PNG_COLOR_TYPE_PALETTE:
            return 1;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            return 2;
        case PNG_COLOR_TYPE_RGB:
            return 3;
        default:
            return 4;
    }
}

// ((width x depth x samples + 7) / 8) x height, or nothing on overflow.
std::optional<std::uint64_t> buffer_size(std::uint64_t width, std::uint64_t depth,
                                         std::uint64_t samples, std::uint64_t height) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The limits are tested by division before each multiplication, so the test itself can't wrap.
    // The product of depth and samples is unchecked, so callers must keep both small.
    if (width != 0 && depth * samples > kMax / width)
        return std::nullopt;
    const std::uint64_t bits = width * depth * samples;
    if (bits > kMax - 7)
        return std::nullopt;
    // Rounds up to whole bytes. For 32 x 32 RGBA at depth 8: 1024 bits, 128 bytes a line, 4096 in
    // all.
    const std::uint64_t line = (bits + 7) / 8;
    if (line != 0 && height > kMax / line)
        return std::nullopt;
    return line * height;
}

// A libpng error raised after the setjmp lands in the failure branch below it. Objects with
// destructors must be declared above that point, because a jump would skip their cleanup.
base::Result<Frame> decode_frame(std::span<const std::uint8_t> bytes) {
    std::string error;
    PngSource source{bytes};
    Frame frame;
    png_structp png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, record_error, ignore_warning);
    if (png == nullptr)
        return base::fail(std::string("The tray icon decoder could not start."));
    png_infop info = png_create_info_struct(png);
    // Lets an oversized image reach the same release of the decoder as a good one. It is volatile
    // because a plain local changed after setjmp has no dependable value after a jump.
    volatile bool size_invalid = false;
    // Made before the jump point: a decoding error jumps back over it.
    std::vector<png_bytep> rows;
    // Entered when the info struct couldn't be made, in which case setjmp isn't run and the error
    // is normally empty, or when record_error jumps back here.
    if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
        return base::fail(error.empty() ? std::string("The tray icon could not be decoded.")
                                        : error);
    }
    png_set_chunk_malloc_max(png, kDecoderMemoryLimit);
    png_set_read_fn(png, &source, read_from);
    png_read_info(png, info);
    // Palettes and depths below 8 are expanded, 16-bit samples reduced.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_interlace_handling(png);
    // Must follow the conversion requests: it updates the info, so the values read below describe
    // the output rows. A palette image now reports RGB, or RGBA if it has transparency.
    png_read_update_info(png, info);
    frame.width = png_get_image_width(png, info);
    frame.height = png_get_image_height(png, info);
    frame.color_type = png_get_color_type(png, info);
    const auto size = buffer_size(frame.width, png_get_bit_depth(png, info),
                                  samples_per_pixel(frame.color_type), frame.height);
    const std::size_t row_bytes = png_get_rowbytes(png, info);
    // The last test makes sure that the rows as libpng will write them fit the buffer computed
    // here.
    if (!size || *size > kDecoderMemoryLimit || row_bytes * frame.height > *size) {
        size_invalid = true;
    } else {
        frame.pixels.assign(static_cast<std::size_t>(*size), 0);
        rows.resize(frame.height);
        // These pointers lead into the pixel buffer, so it must not be resized until the image has
        // been read.
        for (std::uint32_t y = 0; y < frame.height; ++y)
            rows[y] = frame.pixels.data() + y * row_bytes;
        png_read_image(png, rows.data());
        frame.pixels.resize(row_bytes * frame.height);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    if (size_invalid)
        return base::fail(std::string(kInvalidIconSize));
    return frame;
}

tray_icon::MenuEntry item(std::string_view id, std::string label) {
    return {Kind::Item, std::string(id), std::move(label), true, false, {}};
}

}  // namespace

std::string_view icon_identifier(std::string_view application_id) {
    if (application_id == "com.walkora.desktop")
        return "walkora-desktop";
    if (application_id == "com.walkora.desktop.native-local")
        return "walkora-native-local";
    // Any other id, an empty one included, gets the preview name.
    return "walkora-native-preview";
}

std::pair<std::string, std::string> menu_item_text(std::string_view display_name,
                                                   resources::Language language) {
    const std::string name(display_name);
    return {localized_or(language, "native.trayOpen", "Open " + name, {{"name", name}}),
            localized_or(language, "native.trayQuit", "Quit " + name, {{"name", name}})};
}

UpdateItem update_item_text(const UpdateStatus& status, UpdatePolicy policy,
                            resources::Language language) {
    // The Never policy greys out the actions but keeps their text; the busy states are disabled
    // under every policy.
    const bool allowed = policy != UpdatePolicy::Never;
    switch (status.kind) {
        case UpdateStatus::Kind::Checking:
            return {localized_or(language, "native.updateCheckingTray", "Checking for Updates…"),
                    false};
        case UpdateStatus::Kind::Available:
            return {localized_or(language, "native.updateDownloadTray", "Download Update"),
                    allowed};
        case UpdateStatus::Kind::Downloading: {
            const std::string percent = std::to_string(status.percent);
            return {localized_or(language, "native.updateDownloadingTray",
                                 "Downloading update… " + percent + "%", {{"percent", percent}}),
                    false};
        }
        case UpdateStatus::Kind::Downloaded:
        case UpdateStatus::Kind::Waiting:
            return {localized_or(language, "native.updateInstallTray", "Install Update"), allowed};
        case UpdateStatus::Kind::Restarting:
            return {localized_or(language, "native.updateRestartingTray", "Restarting to Update…"),
                    false};
        default:
            return {localized_or(language, "native.updateCheckTray", "Check for Updates"), allowed};
    }
}

std::vector<std::uint8_t> rgb_to_rgba(const std::vector<std::uint8_t>& rgb) {
    std::vector<std::uint8_t> rgba;
    rgba.reserve(rgb.size() / 3 * 4);
    // An incomplete last triple is dropped: 7 bytes give two pixels, 8 bytes out.
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
        rgba.insert(rgba.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
    }
    return rgba;
}

base::Result<tray_icon::IconImage> decode_tray_icon(std::span<const std::uint8_t> png) {
    auto frame = decode_frame(png);
    if (!frame)
        return base::fail(std::move(frame.error()));
    tray_icon::IconImage image{frame->width, frame->height, {}};
    // Palette images pass, since they were expanded during decoding; greyscale ones are refused.
    if (frame->color_type == PNG_COLOR_TYPE_RGB)
        image.rgba = rgb_to_rgba(frame->pixels);
    else if (frame->color_type == PNG_COLOR_TYPE_RGB_ALPHA)
        image.rgba = std::move(frame->pixels);
    else
        return base::fail(std::string(kIconNotRgb));
    return image;
}

void on_menu_event(const app_channels::AppCommandSender& sender, std::string_view item_id) {
    using app_channels::AppCommand;
    if (item_id == kQuitId) {
        // A quit is never lost: it displaces the oldest queued code.
        sender.force_push(AppCommand::Quit);
        return;
    }
    std::optional<AppCommand> code;
    if (item_id == kOpenId)
        code = AppCommand::ShowMainWindow;
    else if (item_id == kUpdateCheckId)
        code = AppCommand::CheckForUpdates;
    // The index becomes the command, so the first four AppCommand values must stay in the order of
    // kPolicyIds. An unknown id leaves the code empty and sends nothing.
    for (std::size_t i = 0; i < std::size(kPolicyIds); ++i) {
        if (item_id == kPolicyIds[i])
            code = static_cast<AppCommand>(i);
    }
    if (code)
        (void)sender.try_send(*code);  // a full channel drops it
}

void on_icon_event(const app_channels::AppCommandSender& sender, tray_icon::IconClick click) {
    if (click == tray_icon::IconClick::LeftRelease)
        (void)sender.try_send(app_channels::AppCommand::ShowMainWindow);
}

Tray::Tray(std::unique_ptr<tray_icon::TrayIcon> icon, std::string display_name, bool has_updates,
           resources::Language language, UpdatePolicy policy)
    : icon_(std::move(icon)),
      display_name_(std::move(display_name)),
      has_updates_(has_updates),
      language_(language),
      policy_(policy) {
    // build_tray has already checked this policy's entry, so it counts as shown.
    if (has_updates_)
        shown_policy_ = policy;
    // Nothing is recorded as shown yet, so with an updater this call always replaces the
    // provisional English label.
    apply_update_item();
}

void Tray::set_language(resources::Language language) {
    if (language == language_)
        return;
    auto [open, quit] = menu_item_text(display_name_, language);
    icon_->set_label(kOpenId, open);
    icon_->set_label(kQuitId, quit);
    // Set before the call below, which reads it to choose the update item's text.
    language_ = language;
    apply_update_item();
}

void Tray::set_update_state(const UpdateStatus& status, UpdatePolicy policy) {
    status_ = status;
    policy_ = policy;
    if (has_updates_) {
        // Touches only the entries that change: from Manual to Never, entry 0 is cleared and entry
        // 3 is checked.
        for (std::size_t i = 0; i < std::size(kPolicyIds); ++i) {
            const bool was = shown_policy_ && static_cast<std::size_t>(*shown_policy_) == i;
            const bool now = static_cast<std::size_t>(policy) == i;
            if (was != now)
                icon_->set_checked(kPolicyIds[i], now);
        }
        shown_policy_ = policy;
    }
    apply_update_item();
}

void Tray::apply_update_item() {
    if (!has_updates_)
        return;
    UpdateItem next = update_item_text(status_, policy_, language_);
    // Text and enabled state are compared together, so repeated reports of the same state don't
    // reach the icon.
    if (shown_item_ && *shown_item_ == next)
        return;
    icon_->set_label(kUpdateCheckId, next.text);
    icon_->set_enabled(kUpdateCheckId, next.enabled);
    shown_item_ = std::move(next);
}

base::Result<std::unique_ptr<Tray>> build_tray(tray_icon::TrayLibrary& library,
                                               TrayRequest request) {
    auto [open, quit] = menu_item_text(request.display_name, request.language);
    std::vector<tray_icon::MenuEntry> menu;
    menu.push_back(item(kOpenId, open));
    if (request.updater_configured) {
        tray_icon::MenuEntry updates_menu{Kind::Submenu, "", "Updates", true, false, {}};
        updates_menu.children.push_back(item(kUpdateCheckId, "Check for Updates"));
        // Must keep the order of kPolicyIds, because both are read with the same index.
        constexpr std::string_view kPolicyLabels[] = {"Manual", "Ask first", "Automatic", "Never"};
        for (std::size_t i = 0; i < std::size(kPolicyIds); ++i) {
            updates_menu.children.push_back({Kind::Check,
                                             std::string(kPolicyIds[i]),
                                             std::string(kPolicyLabels[i]),
                                             true,
                                             static_cast<std::size_t>(request.policy) == i,
                                             {}});
        }
        menu.push_back(std::move(updates_menu));
    }
    menu.push_back(item(kQuitId, quit));

    // The span may point into the request, so icon_png must stay untouched until decoding is done.
    const std::span<const std::uint8_t> png =
        request.icon_png.empty() ? resources::app_icon_png() : std::span(request.icon_png);
    auto image = decode_tray_icon(png);
    if (!image)
        return base::fail(std::move(image.error()));

    tray_icon::IconSpec spec{std::string(icon_identifier(request.application_id)),
                             request.display_name, std::move(*image), std::move(menu)};
    // Each callback needs a sender of its own: the first gets this copy, the second takes the
    // request's. Neither refers to the Tray, which doesn't exist yet.
    auto menu_sender = request.sender;
    auto icon = library.create(
        std::move(spec),
        [sender = std::move(menu_sender)](std::string_view id) { on_menu_event(sender, id); },
        [sender = std::move(request.sender)](tray_icon::IconClick click) {
            on_icon_event(sender, click);
        });
    if (!icon)
        return base::fail(std::move(icon.error()));
    return std::make_unique<Tray>(std::move(*icon), std::move(request.display_name),
                                  request.updater_configured, request.language, request.policy);
}

}  // namespace tray
