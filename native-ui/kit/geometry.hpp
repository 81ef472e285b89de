// Geometry and lengths of the UI kit: points, sizes and rectangles in
// logical pixels, per-side and per-corner values, and the style lengths
// (px, rem, percent, automatic). Plain values, usable on any thread.
#pragma once

#include <algorithm>
#include <cmath>

namespace ui {

struct Point {
    float x = 0;
    float y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
    float width = 0;
    float height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;

    float left() const { return x; }
    float top() const { return y; }
    float right() const { return x + width; }
    float bottom() const { return y + height; }
    Point origin() const { return {x, y}; }
    Size size() const { return {width, height}; }
    bool empty() const { return !(width > 0) || !(height > 0); }
    bool contains(Point p) const { return p.x >= x && p.x < right() && p.y >= y && p.y < bottom(); }
    bool intersects(const Rect& o) const {
        return !empty() && !o.empty() && x < o.right() && o.x < right() && y < o.bottom() &&
               o.y < bottom();
    }
    Rect intersected(const Rect& o) const {
        const float l = std::max(x, o.x), t = std::max(y, o.y);
        const float r = std::min(right(), o.right()), b = std::min(bottom(), o.bottom());
        if (r <= l || b <= t)
            return {l, t, 0, 0};
        return {l, t, r - l, b - t};
    }
    // The smallest rectangle holding both; an empty rectangle adds nothing.
    Rect united(const Rect& o) const {
        if (o.empty())
            return *this;
        if (empty())
            return o;
        const float l = std::min(x, o.x), t = std::min(y, o.y);
        const float r = std::max(right(), o.right()), b = std::max(bottom(), o.bottom());
        return {l, t, r - l, b - t};
    }
    Rect translated(float dx, float dy) const { return {x + dx, y + dy, width, height}; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

// One value per side, in CSS order of the fields' names.
template <typename T>
struct Edges {
    T top{};
    T right{};
    T bottom{};
    T left{};
    friend bool operator==(const Edges&, const Edges&) = default;
};

template <typename T>
struct Corners {
    T top_left{};
    T top_right{};
    T bottom_right{};
    T bottom_left{};
    friend bool operator==(const Corners&, const Corners&) = default;
};

// A style length. Automatic means "decided by the layout" (content size,
// free space for margins).
struct Length {
    enum class Unit : unsigned char { Auto, Px, Rem, Percent };
    Unit unit = Unit::Auto;
    float value = 0;

    bool is_auto() const { return unit == Unit::Auto; }
    friend bool operator==(const Length&, const Length&) = default;
};

inline constexpr Length automatic{};
inline constexpr Length px(float v) {
    return {Length::Unit::Px, v};
}
inline constexpr Length rems(float v) {
    return {Length::Unit::Rem, v};
}
// `v` is in percent: pct(100) is the whole reference length.
inline constexpr Length pct(float v) {
    return {Length::Unit::Percent, v};
}

// The root font size that rem lengths multiply.
inline constexpr float kRootFontSize = 16.0f;

// Snaps a logical coordinate to the device pixel grid of `scale`.
inline float snap(float v, float scale) {
    return std::round(v * scale) / scale;
}

}  // namespace ui
