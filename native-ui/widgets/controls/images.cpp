/*
 * Decodes the pictures a host record refers to and keeps them in a cache looked up by icon text or
 * artwork key. build_images makes a new cache for each record, taking over pictures from the old
 * one where it can, so only new ones are decoded. images_current compares two records to tell
 * whether the cache built for the first still fits the second. Both walk the icons through
 * icons_of, so a change to that order affects them together. Lookups of absent pictures give null.
 */
#include "native-ui/widgets/controls/images.hpp"

#include <utility>
#include <vector>

#include "native-core/base/bytes.hpp"

namespace native_ui {
namespace {

// The icons of a record in walk order: the session's, the recognized games',
// the playtime rows'.
std::vector<const host::SharedImage*> icons_of(const host::HostViewState& view) {
    // These pointers borrow from the record, so the list must not outlive it or be used after its
    // rows change.
    std::vector<const host::SharedImage*> out;
    if (view.current_session && view.current_session->icon)
        out.push_back(&*view.current_session->icon);
    if (const auto* loaded = std::get_if<host::RecognitionLoaded>(&view.recognition)) {
        for (const host::GameRow& game : loaded->games) {
            if (game.icon)
                out.push_back(&*game.icon);
        }
    }
    if (const auto* rows = std::get_if<host::PlaytimeRows>(&view.playtime)) {
        for (const host::PlaytimeRow& row : rows->rows) {
            if (row.icon)
                out.push_back(&*row.icon);
        }
    }
    return out;
}

// The icon text's PNG bytes, or nothing when the text is refused.
std::optional<base::Bytes> png_of_icon_text(std::string_view text) {
    // The size is checked before any decoding, so an overlong text costs no base64 work. A text of
    // exactly kMaxIconTextBytes is still accepted.
    if (text.size() < kPngDataUrlPrefix.size() || text.size() > kMaxIconTextBytes ||
        !text.starts_with(kPngDataUrlPrefix))
        return std::nullopt;
    return base::base64_decode(text.substr(kPngDataUrlPrefix.size()));
}

}  // namespace

UiImage ImageCache::icon(std::string_view text) const {
    const auto found = icons.find(text);
    return found == icons.end() ? nullptr : found->second.image;
}

UiImage ImageCache::artwork_image(const host::ArtworkKey& key) const {
    const auto found = artwork.find(key);
    return found == artwork.end() ? nullptr : found->second;
}

UiImage ImageCache::crest(std::string_view tier) const {
    return artwork_image(host::RankCrestArtwork{std::string(tier)});
}

UiImage ImageCache::companion(std::optional<std::string> content_id,
                              std::optional<std::string> species) const {
    return artwork_image(host::CompanionArtwork{std::move(content_id), std::move(species)});
}

UiImage make_png_image(std::span<const std::uint8_t> bytes) {
    // The kit's decoder checks the byte count and the header's size before
    // it decodes a pixel, then decodes the whole picture once.
    auto decoded = ui::decode_png(bytes, kCachedPngLimits);
    return decoded ? std::move(*decoded) : nullptr;
}

// The budget counts icons that enter the cache, whether reused or decoded. A repeated text, a
// refused one and one that fails to decode all leave it unchanged, so they take no place from
// later icons.
void add_icon(ImageCache& cache, const host::SharedImage& text, std::size_t& budget,
              const ImageCache& old) {
    if (budget == 0)
        return;
    const std::string_view key = text.bytes();
    if (cache.icons.contains(key))
        return;
    if (const auto reused = old.icons.find(key); reused != old.icons.end()) {
        const ImageCache::Icon& entry = reused->second;
        // The key is taken from the entry's own text instead of the record's, so the key and the
        // text stored beside it belong together.
        cache.icons.emplace(entry.text.bytes(), entry);
        --budget;
        return;
    }
    const auto png = png_of_icon_text(key);
    if (!png)
        return;
    UiImage image = make_png_image(*png);
    if (!image)
        return;
    cache.icons.emplace(key, ImageCache::Icon{text, std::move(image)});
    --budget;
}

ImageCache build_images(const host::HostViewState& view, const ImageCache& old) {
    ImageCache cache;
    std::size_t budget = kIconBudget;
    // When the budget runs out, the icons latest in walk order are the ones left out; the
    // session's icon comes first and so has first claim.
    for (const host::SharedImage* icon : icons_of(view)) add_icon(cache, *icon, budget, old);

    std::size_t walked = 0;
    for (const auto& [key, bytes] : view.standings_artwork.get()) {
        // The count is compared before it grows, so exactly kArtworkLimit entries are handled.
        // Unlike the icon budget, it also counts entries that fail to decode.
        if (walked++ == kArtworkLimit)
            break;
        UiImage image;
        const auto old_bytes = old.artwork_bytes.find(key);
        const auto old_image = old.artwork.find(key);
        // The key alone is not enough for reuse: if its bytes were replaced, the picture is
        // decoded again, so an outdated one cannot stay under the same key.
        if (old_bytes != old.artwork_bytes.end() && old_bytes->second.shares_with(bytes) &&
            old_image != old.artwork.end()) {
            image = old_image->second;
        } else {
            const std::string& png = bytes.bytes();
            image = make_png_image(
                std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
            if (!image)
                continue;
        }
        // Both maps are filled together, since the next build needs the image and its bytes to
        // reuse an entry. Failed artwork enters neither and is tried again then.
        cache.artwork.emplace(key, std::move(image));
        cache.artwork_bytes.emplace(key, bytes);
    }
    return cache;
}

bool images_current(const host::HostViewState& held, const host::HostViewState& next) {
    const auto before = icons_of(held);
    const auto after = icons_of(next);
    if (before.size() != after.size())
        return false;
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (!before[i]->shares_with(*after[i]))
            return false;
    }
    if (held.standings_artwork.shares_with(next.standings_artwork))
        return true;
    auto a = held.standings_artwork->begin();
    auto b = next.standings_artwork->begin();
    // Entries past kArtworkLimit are ignored because build_images never reads them. The end tests
    // come before the iterators are dereferenced: with three entries against four and a higher
    // limit, the fourth pass finds only one side ended and returns false.
    for (std::size_t n = 0; n < kArtworkLimit; ++n, ++a, ++b) {
        const bool a_end = a == held.standings_artwork->end();
        const bool b_end = b == next.standings_artwork->end();
        if (a_end || b_end)
            return a_end && b_end;
        if (a->first != b->first || !a->second.shares_with(b->second))
            return false;
    }
    return true;
}

}  // namespace native_ui
