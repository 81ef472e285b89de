// The rounded shape of a box, shared by painting and hit testing: the corner
// radii as drawn (corners that would overlap are scaled down together, so a
// huge radius gives a fully round end), the radii of the padding box inside
// a border, and whether a point lies within the rounded shape. Plain values,
// usable on any thread.
#pragma once

#include "native-ui/kit/geometry.hpp"
#include "native-ui/kit/tree/element.hpp"

namespace ui {

Corners<float> used_radii(const Style& style, const Rect& box);
// The radii of the padding box of a box with `outer` radii and `border`.
Corners<float> inner_radii(const Corners<float>& outer, const Edges<float>& border);
// The box inside the border.
Rect padding_box(const Rect& box, const Edges<float>& border);
bool any_round(const Corners<float>& radii);
// Whether `point` lies in `box` and not in a corner cut away by `radii`.
bool rounded_contains(const Rect& box, const Corners<float>& radii, Point point);

}  // namespace ui
