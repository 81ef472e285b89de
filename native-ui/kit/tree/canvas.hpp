// The painting surface handed to custom elements and canvases. It wraps the
// window's painter; coordinates are logical pixels in window space. Only
// valid during the paint call that received it. UI thread only.
#pragma once

#include "native-ui/kit/geometry.hpp"
#include "native-ui/kit/tree/color.hpp"

class QPainter;

namespace ui {

class ShapedLine;

class Canvas {
  public:
    Canvas(QPainter& painter, float scale_factor) : painter_(painter), scale_(scale_factor) {}

    // The window's device pixels per logical pixel.
    float scale_factor() const { return scale_; }

    void fill_rect(const Rect& rect, Rgba color);
    // The outline of `rect`, drawn inside it with strokes `width` wide.
    void stroke_rect(const Rect& rect, float width, Rgba color);
    void line(Point from, Point to, float width, Rgba color);
    // A shaped line of text with its top-left corner at `origin`, centred
    // vertically in `line_height`.
    void draw_text(const ShapedLine& line, Point origin, float line_height);
    // Restricts drawing to `rect` (intersected with the clip in force)
    // until the matching pop_clip.
    void push_clip(const Rect& rect);
    void pop_clip();

    // For drawing the kit does not offer; keep to the UI thread.
    QPainter& painter() { return painter_; }

  private:
    QPainter& painter_;
    float scale_;
};

}  // namespace ui
