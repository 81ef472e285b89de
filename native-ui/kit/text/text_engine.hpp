// The kit's text layout service for the layout and paint passes: intrinsic
// widths and wrapped blocks of text for a resolved style, cached across
// frames by content. Internal to the kit; UI thread only.
#pragma once

#include <memory>
#include <string>

#include "native-ui/kit/tree/element.hpp"

class QPainter;

namespace ui::text_engine {

struct Intrinsic {
    float min_width = 0;  // the widest piece that cannot be broken
    float max_width = 0;  // the whole text on one line
};

// A text broken into lines at a width, with line clamp and truncation
// applied. Its definition (glyph runs) lives with the painter.
struct Block;

Intrinsic intrinsic(const std::string& text, const ResolvedTextStyle& style);
std::shared_ptr<const Block> layout(const std::string& text, const ResolvedTextStyle& style,
                                    float width);
float block_height(const Block& block);
float block_width(const Block& block);
int block_lines(const Block& block);
// The line height a style gives (its own, or the font's spacing).
float line_height(const ResolvedTextStyle& style);

// Draws `block` inside `box` (lines aligned by `align`) in `color`.
void paint(QPainter& painter, const Block& block, const Rect& box, Rgba color, TextAlign align);

// Ends a frame of the caches: entries unused for a while are dropped once
// the caches grow large.
void end_frame();
void clear_caches();

// A one-line string of digits and separators is laid out from a table of
// its font's glyphs, without shaping, when the font's digits neither kern
// nor join. Tests switch the tables off to compare with shaped text; the
// switch clears the caches.
void use_digit_tables(bool use);
// Whether the style's font lays digit strings out from its table.
bool digits_from_table(const ResolvedTextStyle& style);

}  // namespace ui::text_engine
