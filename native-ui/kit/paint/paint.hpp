// The paint pass: draws a laid-out tree with QPainter. Boxes with rounded
// corners are drawn as cached corner pieces plus pixel-aligned fills, so an
// antialiased path is rasterised once per look, not once per frame;
// rounded gradient boxes, images and SVG documents are cached as
// device-pixel images, while square gradients (a window's backdrop) are drawn
// directly as one run of colours per frame. Large fills stay on the painting
// thread. Internal to the kit; UI thread only.
#pragma once

#include <cstddef>
#include <memory>

#include "native-ui/kit/layout/layout.hpp"

class QPainter;

namespace ui {

class PaintCache {
  public:
    PaintCache();
    ~PaintCache();
    PaintCache(const PaintCache&) = delete;
    PaintCache& operator=(const PaintCache&) = delete;

    // Drops pictures unused for a few frames once the cache is large, and
    // kept and big pictures unused for a few frames; after a frame that
    // painted the whole window, those unused in it.
    void end_frame(bool whole_window = false);
    void clear();
    // The bytes of the pictures held now: the cache, the kept pictures and
    // the group layers.
    std::size_t held_bytes() const;

    struct Impl;
    Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

// Paints the nodes of `tree` that reach into `region` (window coordinates),
// clipped to it.
void paint_tree(QPainter& painter, const LayoutTree& tree, const Rect& region, PaintCache& cache);

}  // namespace ui
