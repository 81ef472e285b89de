/*
 * Works out the geometry of rounded boxes: corner radii that fit a box, the radii and rectangle
 * left inside its borders, and whether a point lies within the rounded shape. The functions keep
 * no state. rounded_contains takes its radii as given, so pass it ones already fitted by
 * used_radii, or derived from those by inner_radii for the padding box.
 */
#include "native-ui/kit/layout/shape.hpp"

#include <algorithm>

namespace ui {
namespace {

float resolve_radius(Length l) {
    switch (l.unit) {
        case Length::Unit::Px:
            return l.value;
        case Length::Unit::Rem:
            return l.value * kRootFontSize;
        // Any other unit, a percentage included, gives a square corner.
        default:
            return 0;
    }
}

}  // namespace

Corners<float> used_radii(const Style& s, const Rect& b) {
    Corners<float> r{std::max(0.0f, resolve_radius(s.radius.top_left)),
                     std::max(0.0f, resolve_radius(s.radius.top_right)),
                     std::max(0.0f, resolve_radius(s.radius.bottom_right)),
                     std::max(0.0f, resolve_radius(s.radius.bottom_left))};
    // One factor shrinks all four corners, so their proportions survive. With radii of 30 on a 100
    // by 40 box, the height gives 40 / 60, and every radius becomes 20.
    float f = 1;
    auto limit = [&f](float side, float a, float c) {
        if (a + c > side && a + c > 0)
            f = std::min(f, side / (a + c));
    };
    limit(b.width, r.top_left, r.top_right);
    limit(b.width, r.bottom_left, r.bottom_right);
    limit(b.height, r.top_left, r.bottom_left);
    limit(b.height, r.top_right, r.bottom_right);
    if (f < 1) {
        r.top_left *= f;
        r.top_right *= f;
        r.bottom_right *= f;
        r.bottom_left *= f;
    }
    return r;
}

// Subtracts the thicker adjoining border, keeping corners circular: radius 10 with borders 2 and 4
// leaves 6.
Corners<float> inner_radii(const Corners<float>& r, const Edges<float>& w) {
    return {std::max(0.0f, r.top_left - std::max(w.left, w.top)),
            std::max(0.0f, r.top_right - std::max(w.right, w.top)),
            std::max(0.0f, r.bottom_right - std::max(w.right, w.bottom)),
            std::max(0.0f, r.bottom_left - std::max(w.left, w.bottom))};
}

Rect padding_box(const Rect& b, const Edges<float>& w) {
    return {b.x + w.left, b.y + w.top, std::max(0.0f, b.width - w.left - w.right),
            std::max(0.0f, b.height - w.top - w.bottom)};
}

bool any_round(const Corners<float>& r) {
    return r.top_left > 0 || r.top_right > 0 || r.bottom_right > 0 || r.bottom_left > 0;
}

bool rounded_contains(const Rect& b, const Corners<float>& r, Point p) {
    if (!b.contains(p))
        return false;
    // Outside a corner's circle, within the square the corner cuts from.
    auto outside = [&p](float radius, float cx, float cy, bool left, bool top) {
        // Only points on the corner's side of both centre lines are tested against the circle.
        if (radius <= 0 || (left ? p.x >= cx : p.x < cx) || (top ? p.y >= cy : p.y < cy))
            return false;
        const float dx = p.x - cx, dy = p.y - cy;
        return dx * dx + dy * dy > radius * radius;
    };
    return !outside(r.top_left, b.x + r.top_left, b.y + r.top_left, true, true) &&
           !outside(r.top_right, b.right() - r.top_right, b.y + r.top_right, false, true) &&
           !outside(r.bottom_right, b.right() - r.bottom_right, b.bottom() - r.bottom_right, false,
                    false) &&
           !outside(r.bottom_left, b.x + r.bottom_left, b.bottom() - r.bottom_left, true, false);
}

}  // namespace ui
