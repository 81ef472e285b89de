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

#include "kit/color.hpp"
#include "kit/geometry.hpp"

namespace ui {

class Canvas;

inline constexpr std::string_view kSystemUiFont = ".SystemUIFont";

struct Font {
    std::string family;  // empty or ".SystemUIFont": the platform UI font
    float size = 13;     // px; shaped at the nearest whole pixel size
    int weight = 400;
};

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

// One line of shaped text without wrapping.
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
    // width, one inside a character the character's start.
    float x_for_index(std::size_t index) const;
    // The caret position nearest to x (start left of the line, end right of it).
    std::size_t closest_index_for_x(float x) const;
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
