// The root view's image cache: the application and game icons of the view
// state (PNG data-URL texts) and the standings artwork (PNG bytes by
// artwork key), decoded into kit images once and looked up by the overview
// screens on every frame.
//
// The data comes from outside the program, so the cache admits only what
// passes fixed limits: a "data:image/png;base64," text of at most 262,144
// bytes, PNG data of at most 1 MiB, 1 to 512 pixels each way; refused data
// is simply absent. One build holds at most 100 icons and looks at no more
// than the first 200 artwork entries. A rebuild reuses every entry of the
// previous cache whose icon text, or whose artwork key and very bytes
// object, is unchanged, so unchanged pictures are neither decoded nor
// copied. UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "native-app/host/view_state.hpp"
#include "native-core/base/png.hpp"
#include "native-ui/kit/tree/image.hpp"

namespace native_ui {

inline constexpr std::size_t kIconBudget = 100;
inline constexpr std::size_t kArtworkLimit = 200;
inline constexpr std::string_view kPngDataUrlPrefix = "data:image/png;base64,";
inline constexpr std::size_t kMaxIconTextBytes = 262'144;
inline constexpr base::PngLimits kCachedPngLimits{1'048'576, 512, 512, std::nullopt};

using UiImage = std::shared_ptr<const ui::Image>;

struct ImageCache {
    struct Icon {
        host::SharedImage text;  // keeps the key's characters alive
        UiImage image;
    };
    // Keyed by the icon's text, which the entry's own shared text holds.
    std::map<std::string_view, Icon, std::less<>> icons;
    std::map<host::ArtworkKey, UiImage, std::less<>> artwork;
    std::map<host::ArtworkKey, host::SharedImage, std::less<>> artwork_bytes;

    // New references to the cached images, or nothing.
    UiImage icon(std::string_view text) const;
    UiImage artwork_image(const host::ArtworkKey& key) const;
    UiImage crest(std::string_view tier) const;
    UiImage companion(std::optional<std::string> content_id,
                      std::optional<std::string> species) const;
};

// A new cache for `view`, reusing what `old` already holds.
ImageCache build_images(const host::HostViewState& view, const ImageCache& old);

// One icon of a build: nothing once `budget` is spent or when the text is
// cached already; else the old entry or a newly decoded one, which takes one
// from the budget. A refused text is left out.
void add_icon(ImageCache& cache, const host::SharedImage& text, std::size_t& budget,
              const ImageCache& old);

// A kit image of PNG data within kCachedPngLimits, or nothing.
UiImage make_png_image(std::span<const std::uint8_t> bytes);

// Whether a cache built for `held` still serves `next`: the same icon
// objects in the same walk order (missing icons skipped) and the same first
// 200 artwork entries, keys equal and bytes the very same objects.
bool images_current(const host::HostViewState& held, const host::HostViewState& next);

}  // namespace native_ui
