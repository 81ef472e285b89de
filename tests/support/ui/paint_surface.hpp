// Paints an element tree the way a window would, into an image, for tests
// that check pixels.
#pragma once

#include <QImage>
#include <functional>
#include <optional>

#include "native-ui/kit/geometry.hpp"
#include "native-ui/kit/tree/element.hpp"

namespace test_support {

// Paints `tree` in a window of `size` at `scale`, over white; only `region`
// when given (the rest stays transparent). Answers ARGB32 pixels.
QImage paint_tree(std::function<ui::Element()> tree, ui::Size size, float scale = 1,
                  std::optional<ui::Rect> region = std::nullopt);

}  // namespace test_support
