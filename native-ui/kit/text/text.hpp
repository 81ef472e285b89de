// Fonts and shaped text. Fonts come from embedded bytes registered once at
// start-up; ".SystemUIFont" names the platform's UI font. Text is always
// plain text (never markup), shaped by the platform's shaper (HarfBuzz), so
// Vietnamese and Portuguese marks combine correctly. Indices are UTF-8 byte
// offsets into the text. UI thread only (needs the Qt application).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native-ui/kit/geometry.hpp"
#include "native-ui/kit/tree/color.hpp"

namespace ui {

class Canvas;

inline constexpr std::string_view kSystemUiFont = ".SystemUIFont";

struct Font {
    std::string family;  // empty or ".SystemUIFont": the platform UI font
    float size = 13;     // px; shaped at the nearest whole pixel size
    int weight = 400;
};

// Starts reading the system's font configuration on a thread of its own,
// before the toolkit exists: fontconfig parses some sixty files and its
// caches on first use, which otherwise happens on the UI thread when the
// first fonts are registered. `register_fonts` waits for it. Any thread,
// once, before the toolkit starts.
void start_reading_font_configuration();

// Registers font files (TrueType or OpenType) whose bytes stay valid for
// the life of the process; nothing is copied. Answers false when any file is
// refused; the files before it stay registered.
bool register_fonts(std::span<const std::span<const std::uint8_t>> files);

// The family ".SystemUIFont" stands for. Defaults to the platform's general
// font; set_system_ui_font pins another (tests pin a bundled font so that
// measurements do not depend on the machine).
std::string system_ui_font();
void set_system_ui_font(std::string family);

// The resolved family name that `family` stands for.
std::string resolve_family(std::string_view family);

// A stretch of the text in one colour, `length` bytes long.
struct TextRun {
    std::size_t length = 0;
    Rgba color = kBlack;
    bool underline = false;  // 1 px, straight, in the run's colour
};

// A stretch of a line between two x positions, left <= right.
struct LineSpan {
    float left = 0;
    float right = 0;
    friend bool operator==(const LineSpan&, const LineSpan&) = default;
};

// One line of shaped text without wrapping, laid out in the text's visual
// order: right-to-left runs read from right to left, so positions are not
// ordered like the indices. Line and paragraph separators show as spaces.
class ShapedLine {
  public:
    ShapedLine();
    ~ShapedLine();
    ShapedLine(const ShapedLine&);
    ShapedLine& operator=(const ShapedLine&);

    // Logical width in px.
    float width() const;
    // The text's length in bytes.
    std::size_t len() const;
    // The x of the caret before byte `index`; an index past the end gives the
    // caret after the last character (the width for left-to-right text, 0
    // for right-to-left), one inside a character the character's start.
    float x_for_index(std::size_t index) const;
    // The caret position nearest to x; left or right of the line, the
    // position at that visual edge (the start of left-to-right text, the end
    // of right-to-left text on the left).
    std::size_t closest_index_for_x(float x) const;
    // Where the characters of bytes [start, end) lie, left to right: one
    // span for text of one direction, more where the range takes in parts
    // of runs of both directions. Empty for an empty range.
    std::vector<LineSpan> spans_for_range(std::size_t start, std::size_t end) const;
    // The byte index of the character under x, or nothing outside the glyphs.
    std::optional<std::size_t> index_for_x(float x) const;

    struct Impl;
    explicit ShapedLine(std::shared_ptr<const Impl> impl);
    const Impl* impl() const { return impl_.get(); }

  private:
    std::shared_ptr<const Impl> impl_;
};

// Shapes `text` as one line. The runs cover the text from its start; bytes
// past the last run take the last run's look (black when there is none).
ShapedLine shape_line(std::string_view text, const Font& font, std::span<const TextRun> runs);

}  // namespace ui
