#include "native-ui/kit/text/text.hpp"

#include <fontconfig/fontconfig.h>

#include <QByteArray>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QPainter>
#include <QRawFont>
#include <QString>
#include <QTextLayout>
#include <QTextOption>
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "native-ui/kit/text/text_engine.hpp"
#include "native-ui/kit/tree/canvas.hpp"

namespace ui {
namespace {

constexpr char16_t kLineSeparator = 0x2028;
constexpr char16_t kParagraphSeparator = 0x2029;
constexpr float kNoWrapWidth = 1.0e7f;

// Every layout here measures with design metrics, wrapping at words or not
// at all.
QTextOption layout_option(QTextOption::WrapMode wrap) {
    QTextOption option;
    option.setWrapMode(wrap);
    option.setUseDesignMetrics(true);
    return option;
}

std::string& system_ui_override() {
    static std::string family;
    return family;
}

// Decodes UTF-8 into UTF-16 and records, for every UTF-16 unit boundary, the
// byte offset it starts at (one entry past the end too). A malformed byte
// becomes U+FFFD and consumes one byte, so the mapping stays exact.
struct DecodedUtf16 {
    QString text;
    std::vector<std::size_t> byte_of_unit;
};

DecodedUtf16 to_utf16(std::string_view s, bool line_breaks) {
    DecodedUtf16 out;
    out.text.reserve(static_cast<qsizetype>(s.size()));
    out.byte_of_unit.reserve(s.size() + 1);
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        char32_t cp = 0xFFFD;
        std::size_t n = 1;
        auto cont = [&](std::size_t k) {
            return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        };
        if (b0 < 0x80) {
            cp = b0;
        } else if (b0 >= 0xC2 && b0 < 0xE0 && cont(1)) {
            cp = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
            n = 2;
        } else if (b0 >= 0xE0 && b0 < 0xF0 && cont(1) && cont(2)) {
            const char32_t c = ((b0 & 0x0Fu) << 12) |
                               ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                               (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
            if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
                cp = c;
                n = 3;
            }
        } else if (b0 >= 0xF0 && b0 < 0xF5 && cont(1) && cont(2) && cont(3)) {
            const char32_t c = ((b0 & 0x07u) << 18) |
                               ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
                               ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) |
                               (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
            if (c >= 0x10000 && c <= 0x10FFFF) {
                cp = c;
                n = 4;
            }
        }
        if (line_breaks && cp == U'\n')
            cp = kLineSeparator;
        if (cp >= 0x10000) {
            out.text.append(QChar(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10))));
            out.text.append(QChar(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF))));
            out.byte_of_unit.push_back(i);
            out.byte_of_unit.push_back(i);
        } else {
            out.text.append(QChar(static_cast<char16_t>(cp)));
            out.byte_of_unit.push_back(i);
        }
        i += n;
    }
    out.byte_of_unit.push_back(s.size());
    return out;
}

int unit_of_byte(const std::vector<std::size_t>& byte_of_unit, std::size_t byte) {
    // First unit whose start is at or after `byte`; a byte inside a
    // character maps to that character's start.
    auto it = std::upper_bound(byte_of_unit.begin(), byte_of_unit.end(), byte);
    if (it != byte_of_unit.begin())
        --it;
    // Step back over the low surrogate of a pair, which shares its byte.
    while (it != byte_of_unit.begin() && *(it - 1) == *it) --it;
    return static_cast<int>(it - byte_of_unit.begin());
}

QFont make_font(const std::string& family, float size, int weight) {
    QFont f(QString::fromStdString(resolve_family(family)));
    f.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
    f.setWeight(static_cast<QFont::Weight>(std::clamp(weight, 100, 900)));
    // Unhinted outlines keep advances fractional and the same at every
    // scale factor, so layout numbers do not move between displays.
    f.setHintingPreference(QFont::PreferNoHinting);
    f.setKerning(true);
    return f;
}

const QFont& cached_font(const std::string& family, float size, int weight) {
    // Never destroyed: fonts must not outlive the application's font cache.
    static auto& fonts = *new std::unordered_map<std::string, QFont>;
    std::string key = resolve_family(family);
    key += '\x1f';
    key += std::to_string(std::lround(size));
    key += '\x1f';
    key += std::to_string(weight);
    auto it = fonts.find(key);
    if (it == fonts.end())
        it = fonts.emplace(std::move(key), make_font(family, size, weight)).first;
    return it->second;
}

}  // namespace

// ----- fonts -----

namespace {

// Joined by the first registration, or when the program ends before one.
struct FontConfigurationReader {
    std::thread thread;
    ~FontConfigurationReader() { wait(); }
    void wait() {
        if (thread.joinable())
            thread.join();
    }
};

FontConfigurationReader& font_configuration_reader() {
    static FontConfigurationReader reader;
    return reader;
}

}  // namespace

void start_reading_font_configuration() {
    FontConfigurationReader& reader = font_configuration_reader();
    if (reader.thread.joinable())
        return;
    try {
        reader.thread = std::thread([] { (void)FcInit(); });
    } catch (const std::system_error&) {
        // Without a thread the toolkit reads it when it first needs it.
    }
}

bool register_fonts(std::span<const std::span<const std::uint8_t>> files) {
    font_configuration_reader().wait();
    for (const auto& file : files) {
        const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(file.data()),
                                                         static_cast<qsizetype>(file.size()));
        if (QFontDatabase::addApplicationFontFromData(bytes) < 0)
            return false;
    }
    return true;
}

std::string system_ui_font() {
    if (!system_ui_override().empty())
        return system_ui_override();
    return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family().toStdString();
}

void set_system_ui_font(std::string family) {
    system_ui_override() = std::move(family);
    text_engine::clear_caches();
}

std::string resolve_family(std::string_view family) {
    if (family.empty() || family == kSystemUiFont)
        return system_ui_font();
    return std::string(family);
}

// ----- shaped lines -----

struct ShapedLine::Impl {
    DecodedUtf16 text;
    std::unique_ptr<QTextLayout> layout;
    std::vector<TextRun> runs;
    float width = 0;
    float ascent = 0;
    float descent = 0;

    QTextLine line() const { return layout->lineAt(0); }
};

namespace {

// The UTF-16 position of byte `index`; past the end, the end.
int unit_at(const ShapedLine::Impl& impl, std::size_t index) {
    if (index >= impl.text.byte_of_unit.back())
        return static_cast<int>(impl.text.text.size());
    return unit_of_byte(impl.text.byte_of_unit, index);
}

}  // namespace

ShapedLine::ShapedLine() = default;
ShapedLine::~ShapedLine() = default;
ShapedLine::ShapedLine(const ShapedLine&) = default;
ShapedLine& ShapedLine::operator=(const ShapedLine&) = default;
ShapedLine::ShapedLine(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

float ShapedLine::width() const {
    return impl_ ? impl_->width : 0;
}
std::size_t ShapedLine::len() const {
    return impl_ ? impl_->text.byte_of_unit.back() : 0;
}

float ShapedLine::x_for_index(std::size_t index) const {
    if (!impl_ || impl_->layout->lineCount() == 0)
        return 0;
    // The layout knows where each position lies in visual order, the end
    // of right-to-left text included.
    return static_cast<float>(impl_->line().cursorToX(unit_at(*impl_, index)));
}

std::size_t ShapedLine::closest_index_for_x(float x) const {
    if (!impl_ || impl_->text.text.isEmpty())
        return 0;
    // Left and right of the glyphs too: the layout answers the position at
    // that visual edge, which is the end of right-to-left text on the left.
    const int unit = impl_->line().xToCursor(x, QTextLine::CursorBetweenCharacters);
    return impl_->text.byte_of_unit[static_cast<std::size_t>(
        std::clamp<int>(unit, 0, static_cast<int>(impl_->text.byte_of_unit.size()) - 1))];
}

std::optional<std::size_t> ShapedLine::index_for_x(float x) const {
    if (!impl_ || impl_->text.text.isEmpty() || x < 0 || x >= impl_->width)
        return std::nullopt;
    const int unit = impl_->line().xToCursor(x, QTextLine::CursorOnCharacter);
    const auto last = static_cast<int>(impl_->text.byte_of_unit.size()) - 2;
    return impl_->text.byte_of_unit[static_cast<std::size_t>(std::clamp(unit, 0, last))];
}

std::vector<LineSpan> ShapedLine::spans_for_range(std::size_t start, std::size_t end) const {
    std::vector<LineSpan> spans;
    if (!impl_ || impl_->layout->lineCount() == 0)
        return spans;
    const int from = unit_at(*impl_, std::min(start, end));
    const int to = unit_at(*impl_, std::max(start, end));
    if (to <= from)
        return spans;
    // Each glyph run of the range lies in one direction; its box spans the
    // advances of its characters.
    for (const QGlyphRun& run : impl_->line().glyphRuns(from, to - from)) {
        const QRectF box = run.boundingRect();
        spans.push_back({static_cast<float>(box.left()), static_cast<float>(box.right())});
    }
    std::sort(spans.begin(), spans.end(),
              [](const LineSpan& a, const LineSpan& b) { return a.left < b.left; });
    // Runs that touch (a change of font within one direction) make one span.
    std::vector<LineSpan> merged;
    for (const LineSpan& span : spans) {
        if (!merged.empty() && span.left <= merged.back().right + 0.01f) {
            merged.back().right = std::max(merged.back().right, span.right);
        } else {
            merged.push_back(span);
        }
    }
    return merged;
}

ShapedLine shape_line(std::string_view text, const Font& font, std::span<const TextRun> runs) {
    auto impl = std::make_shared<ShapedLine::Impl>();
    impl->text = to_utf16(text, false);
    // One line: a separator would end it and hide everything after it.
    impl->text.text.replace(QChar(kLineSeparator), QChar(u' '));
    impl->text.text.replace(QChar(kParagraphSeparator), QChar(u' '));
    impl->runs.assign(runs.begin(), runs.end());
    const QFont& qfont = cached_font(font.family, font.size, font.weight);
    impl->layout = std::make_unique<QTextLayout>(impl->text.text, qfont);
    impl->layout->setTextOption(layout_option(QTextOption::NoWrap));
    impl->layout->beginLayout();
    QTextLine line = impl->layout->createLine();
    if (line.isValid()) {
        line.setLineWidth(kNoWrapWidth);
        line.setPosition(QPointF(0, 0));
    }
    impl->layout->endLayout();
    const QFontMetricsF metrics(qfont);
    impl->ascent = static_cast<float>(metrics.ascent());
    impl->descent = static_cast<float>(metrics.descent());
    if (line.isValid())
        impl->width = static_cast<float>(line.naturalTextWidth());
    return ShapedLine(std::move(impl));
}

void Canvas::draw_text(const ShapedLine& shaped, Point origin, float line_height) {
    const ShapedLine::Impl* impl = shaped.impl();
    if (impl == nullptr || impl->text.text.isEmpty())
        return;
    const float top = origin.y + (line_height - (impl->ascent + impl->descent)) / 2;
    const QTextLine line = impl->line();
    const std::size_t total = impl->text.byte_of_unit.back();
    std::size_t start = 0;
    const TextRun fallback{total, kBlack, false};
    for (std::size_t r = 0; start < total; ++r) {
        TextRun run = r < impl->runs.size() ? impl->runs[r]
                                            : (impl->runs.empty() ? fallback : impl->runs.back());
        if (r >= impl->runs.size())
            run.length = total - start;
        const std::size_t end = std::min(total, start + run.length);
        if (end > start) {
            const int from = unit_of_byte(impl->text.byte_of_unit, start);
            const int to = end >= total ? static_cast<int>(impl->text.text.size())
                                        : unit_of_byte(impl->text.byte_of_unit, end);
            const QColor color(run.color.r(), run.color.g(), run.color.b(), run.color.a());
            painter_.setPen(color);
            for (const QGlyphRun& glyphs : line.glyphRuns(from, to - from)) {
                painter_.drawGlyphRun(QPointF(origin.x, top), glyphs);
            }
            if (run.underline) {
                const float x0 = static_cast<float>(line.cursorToX(from));
                const float x1 = static_cast<float>(line.cursorToX(to));
                const float y = std::floor(top + impl->ascent + 1);
                painter_.fillRect(QRectF(origin.x + std::min(x0, x1), y, std::abs(x1 - x0), 1),
                                  color);
            }
        }
        start = end;
        if (run.length == 0 && r >= impl->runs.size())
            break;
    }
}

// ----- text blocks for the layout and paint passes -----

namespace text_engine {

struct Block {
    struct Line {
        QList<QGlyphRun> runs;  // positioned with the block's top-left at (0, 0)
        float width = 0;
    };
    std::vector<Line> lines;
    float line_height = 0;
    float width = 0;
};

namespace {

struct Key {
    std::string text;
    std::string family;
    float size;
    int weight;
    float line_height;
    bool wrap;
    int clamp;
    bool truncate;
    float width;
    friend bool operator==(const Key&, const Key&) = default;
};

struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
        std::size_t h = std::hash<std::string>{}(k.text);
        auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
        mix(std::hash<std::string>{}(k.family));
        mix(std::hash<float>{}(k.size));
        mix(static_cast<std::size_t>(k.weight));
        mix(std::hash<float>{}(k.line_height));
        mix(static_cast<std::size_t>(k.wrap) | (static_cast<std::size_t>(k.truncate) << 1) |
            (static_cast<std::size_t>(k.clamp) << 2));
        mix(std::hash<float>{}(k.width));
        return h;
    }
};

std::uint64_t g_frame = 1;

template <typename V>
struct Cache {
    struct Entry {
        V value;
        std::uint64_t used = 0;
    };
    std::unordered_map<Key, Entry, KeyHash> entries;

    // The value under `key`, marked as used this frame; null when absent.
    const V* find(const Key& key) {
        const auto it = entries.find(key);
        if (it == entries.end())
            return nullptr;
        it->second.used = g_frame;
        return &it->second.value;
    }
    void keep(Key key, V value) {
        entries.emplace(std::move(key), Entry{std::move(value), g_frame});
    }
};
constexpr std::size_t kCacheSoftLimit = 4096;
constexpr std::uint64_t kKeepFrames = 4;

// Never destroyed, like the fonts the blocks hold.
Cache<Intrinsic>& intrinsic_cache() {
    static auto& cache = *new Cache<Intrinsic>;
    return cache;
}
Cache<std::shared_ptr<const Block>>& block_cache() {
    static auto& cache = *new Cache<std::shared_ptr<const Block>>;
    return cache;
}

Key make_key(const std::string& text, const ResolvedTextStyle& s, float width) {
    return Key{text,   s.family,     s.size,     s.weight, s.line_height,
               s.wrap, s.line_clamp, s.truncate, width};
}

// One line of `text` without wrapping; answers its natural width.
float single_line_width(const QString& text, const QFont& font) {
    QTextLayout layout(text, font);
    layout.setTextOption(layout_option(QTextOption::NoWrap));
    layout.beginLayout();
    QTextLine line = layout.createLine();
    float w = 0;
    if (line.isValid()) {
        line.setLineWidth(kNoWrapWidth);
        w = static_cast<float>(line.naturalTextWidth());
    }
    layout.endLayout();
    return w;
}

float widest_word(const QString& text, const QFont& font) {
    QTextLayout layout(text, font);
    layout.setTextOption(layout_option(QTextOption::WordWrap));
    layout.beginLayout();
    float widest = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(0);
        widest = std::max(widest, static_cast<float>(line.naturalTextWidth()));
    }
    layout.endLayout();
    return widest;
}

float resolved_line_height(const ResolvedTextStyle& s, const QFont& font) {
    if (s.line_height > 0)
        return s.line_height;
    return static_cast<float>(QFontMetricsF(font).lineSpacing());
}

// The top of the block's line `index` whose glyphs are `height` tall:
// centred in its line height.
float line_top(const Block& block, std::size_t index, float height) {
    return static_cast<float>(index) * block.line_height + (block.line_height - height) / 2;
}

// Lays out `text` and appends its lines to `block`; `first_top` is the top
// of the first line. Stops after `max_lines` (0: no limit); answers the
// UTF-16 offset where the unshown rest starts, or -1 when all was shown.
int add_lines(Block& block, const QString& text, const QFont& font, bool wrap, float width,
              int max_lines) {
    QTextLayout layout(text, font);
    layout.setTextOption(layout_option(wrap ? QTextOption::WordWrap : QTextOption::NoWrap));
    layout.setCacheEnabled(true);
    layout.beginLayout();
    std::vector<QTextLine> lines;
    int rest = -1;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        if (max_lines > 0 && static_cast<int>(lines.size()) == max_lines) {
            rest = line.textStart();
            break;
        }
        line.setLineWidth(wrap ? std::max(width, 0.0f) : kNoWrapWidth);
        const float top = line_top(block, block.lines.size() + lines.size(),
                                   static_cast<float>(line.ascent() + line.descent()));
        line.setPosition(QPointF(0, top));
        lines.push_back(line);
    }
    layout.endLayout();
    for (const QTextLine& line : lines) {
        Block::Line out;
        out.runs = line.glyphRuns();
        out.width = static_cast<float>(line.naturalTextWidth());
        block.width = std::max(block.width, out.width);
        block.lines.push_back(std::move(out));
    }
    return rest;
}

// ----- digit strings from a table -----
//
// A session clock or a counter shows a new string of digits every second,
// and shaping one costs more than drawing it. In a font whose digits and
// separators neither kern, join nor change one another, the line of such a
// string is its glyphs side by side, which a table per font gives without
// shaping. A font's table is trusted only after shaping every ordered pair
// of those characters gave exactly that; otherwise its strings are shaped.

constexpr std::u16string_view kTableChars = u"0123456789:.,";

struct DigitTable {
    QRawFont font;
    std::array<quint32, kTableChars.size()> glyph{};
    std::array<float, kTableChars.size()> advance{};
    float ascent = 0;  // of a line
    float descent = 0;
    float baseline = 0;  // from a line's top to its glyphs' origins
};

std::optional<std::size_t> table_slot(char c) {
    const auto at = kTableChars.find(static_cast<char16_t>(static_cast<unsigned char>(c)));
    if (at == std::u16string_view::npos)
        return std::nullopt;
    return at;
}

bool table_text(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return table_slot(c).has_value(); });
}

// Shapes every ordered pair of the table's characters in one line and keeps
// what it shows when each character always comes out as the same glyph
// with the same advance on one baseline.
std::optional<DigitTable> make_digit_table(const QFont& font) {
    QString probe;
    for (const char16_t a : kTableChars) {
        for (const char16_t b : kTableChars) {
            probe.append(QChar(a));
            probe.append(QChar(b));
        }
    }
    QTextLayout layout(probe, font);
    layout.setTextOption(layout_option(QTextOption::NoWrap));
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (!line.isValid()) {
        layout.endLayout();
        return std::nullopt;
    }
    line.setLineWidth(kNoWrapWidth);
    line.setPosition(QPointF(0, 0));
    layout.endLayout();
    const QList<QGlyphRun> runs = line.glyphRuns();
    if (runs.size() != 1 || runs.front().flags() != QGlyphRun::GlyphRunFlags())
        return std::nullopt;
    const QList<quint32> glyphs = runs.front().glyphIndexes();
    const QList<QPointF> positions = runs.front().positions();
    if (glyphs.size() != probe.size() || positions.size() != probe.size())
        return std::nullopt;

    DigitTable table;
    table.font = runs.front().rawFont();
    table.ascent = static_cast<float>(line.ascent());
    table.descent = static_cast<float>(line.descent());
    table.baseline = static_cast<float>(positions.front().y());
    std::array<bool, kTableChars.size()> seen{};
    const auto natural = static_cast<float>(line.naturalTextWidth());
    for (qsizetype i = 0; i < probe.size(); ++i) {
        const std::size_t slot = kTableChars.find(probe.at(i).unicode());
        const auto x = static_cast<float>(positions[i].x());
        const float next =
            i + 1 < probe.size() ? static_cast<float>(positions[i + 1].x()) : natural;
        const float advance = next - x;
        if (static_cast<float>(positions[i].y()) != table.baseline || (i == 0 && x != 0))
            return std::nullopt;
        if (!seen[slot]) {
            seen[slot] = true;
            table.glyph[slot] = glyphs[i];
            table.advance[slot] = advance;
        } else if (table.glyph[slot] != glyphs[i] || table.advance[slot] != advance) {
            return std::nullopt;
        }
    }
    return table;
}

// Null when the font's digit strings must be shaped.
const DigitTable* digit_table(const QFont& font) {
    // By the cached font's address, which lives as long as the program.
    static auto& tables = *new std::unordered_map<const QFont*, std::optional<DigitTable>>;
    auto it = tables.find(&font);
    if (it == tables.end())
        it = tables.emplace(&font, make_digit_table(font)).first;
    return it->second ? &*it->second : nullptr;
}

bool g_digit_tables = true;

// The one line of a table text, as `add_lines` would lay it out.
void add_table_line(Block& block, const std::string& text, const DigitTable& table) {
    const float top = line_top(block, block.lines.size(), table.ascent + table.descent);
    QList<quint32> glyphs;
    QList<QPointF> positions;
    glyphs.reserve(static_cast<qsizetype>(text.size()));
    positions.reserve(static_cast<qsizetype>(text.size()));
    float x = 0;
    for (const char c : text) {
        const std::size_t slot = *table_slot(c);
        glyphs.push_back(table.glyph[slot]);
        positions.push_back(QPointF(x, top + table.baseline));
        x += table.advance[slot];
    }
    QGlyphRun run;
    run.setRawFont(table.font);
    run.setGlyphIndexes(glyphs);
    run.setPositions(positions);
    Block::Line out;
    out.runs.push_back(std::move(run));
    out.width = x;
    block.width = std::max(block.width, out.width);
    block.lines.push_back(std::move(out));
}

std::shared_ptr<const Block> build_block(const std::string& text, const ResolvedTextStyle& s,
                                         float width) {
    const QFont& font = cached_font(s.family, s.size, s.weight);
    auto block = std::make_shared<Block>();
    block->line_height = resolved_line_height(s, font);
    if (!s.wrap && g_digit_tables && table_text(text)) {
        if (const DigitTable* table = digit_table(font)) {
            add_table_line(*block, text, *table);
            if (!s.truncate || block->width <= width + 0.01f)
                return block;
            block->lines.clear();
            block->width = 0;
        }
    }
    const QString q = to_utf16(text, true).text;
    const bool one_line = !s.wrap;
    const int max_lines = one_line ? 1 : s.line_clamp;
    const int rest = add_lines(*block, q, font, !one_line, width, max_lines);
    const bool cut = rest >= 0 || (one_line && block->width > width + 0.01f);
    if (s.truncate && cut && !block->lines.empty()) {
        // Re-shape the last shown line with everything after its start,
        // elided at the box width.
        const QFontMetricsF metrics(font);
        QString tail;
        if (one_line) {
            tail = q;
        } else {
            // Find where the last shown line starts by laying out again.
            QTextLayout probe(q, font);
            probe.setTextOption(layout_option(QTextOption::WordWrap));
            probe.beginLayout();
            int start = 0;
            for (int n = 0; n < max_lines; ++n) {
                QTextLine line = probe.createLine();
                if (!line.isValid())
                    break;
                line.setLineWidth(std::max(width, 0.0f));
                start = line.textStart();
            }
            probe.endLayout();
            tail = q.mid(start);
        }
        tail.replace(QChar(kLineSeparator), QChar(' '));
        const QString elided = metrics.elidedText(tail, Qt::ElideRight, std::max(width, 0.0f));
        block->lines.pop_back();
        block->width = 0;
        for (const auto& line : block->lines) block->width = std::max(block->width, line.width);
        add_lines(*block, elided, font, false, width, 1);
    }
    return block;
}

Key intrinsic_key(const std::string& text, const ResolvedTextStyle& style) {
    Key key = make_key(text, style, -1);
    key.line_height = 0;
    key.clamp = 0;
    return key;
}

// The block of `text` in `style` under the key `layout` files it by.
std::shared_ptr<const Block> cached_block(const std::string& text, const ResolvedTextStyle& style,
                                          float key_width, float width) {
    auto& cache = block_cache();
    Key key = make_key(text, style, key_width);
    if (const auto* kept = cache.find(key))
        return *kept;
    auto block = build_block(text, style, width);
    cache.keep(std::move(key), block);
    return block;
}

// Text with no line break of any kind: its one-line width is the width of
// the block `layout` gives it once it fits.
bool one_line(const std::string& text) {
    return !text.empty() && text.find('\n') == std::string::npos &&
           text.find("\xE2\x80\xA8") == std::string::npos &&  // U+2028
           text.find("\xE2\x80\xA9") == std::string::npos;    // U+2029
}

// That block, the one shaping a new one-line text needs: measuring it and
// showing it share it (a session clock shows a new text every second).
std::shared_ptr<const Block> one_line_block(const std::string& text,
                                            const ResolvedTextStyle& style) {
    ResolvedTextStyle plain = style;
    plain.wrap = false;
    plain.truncate = false;
    return cached_block(text, plain, -1, kNoWrapWidth);
}

// The whole text's width on one line; unlike `intrinsic`, it never shapes a
// one-line text for the narrowest width it could break to.
float natural_width(const std::string& text, const ResolvedTextStyle& style) {
    if (const auto* kept = intrinsic_cache().find(intrinsic_key(text, style)))
        return kept->max_width;
    if (one_line(text))
        return block_width(*one_line_block(text, style));
    return intrinsic(text, style).max_width;
}

}  // namespace

float line_height(const ResolvedTextStyle& style) {
    return resolved_line_height(style, cached_font(style.family, style.size, style.weight));
}

Intrinsic intrinsic(const std::string& text, const ResolvedTextStyle& style) {
    auto& cache = intrinsic_cache();
    Key key = intrinsic_key(text, style);
    if (const auto* kept = cache.find(key))
        return *kept;
    const QFont& font = cached_font(style.family, style.size, style.weight);
    const QString q = to_utf16(text, true).text;
    Intrinsic out;
    out.max_width =
        one_line(text) ? block_width(*one_line_block(text, style)) : single_line_width(q, font);
    if (q.contains(QChar(kLineSeparator))) {
        // Hard line breaks: the widest line is the most the text needs.
        float widest = 0;
        for (const QString& part : q.split(QChar(kLineSeparator))) {
            widest = std::max(widest, single_line_width(part, font));
        }
        out.max_width = widest;
    }
    if (style.truncate) {
        out.min_width = 0;
    } else if (!style.wrap) {
        out.min_width = out.max_width;
    } else {
        out.min_width = widest_word(q, font);
    }
    cache.keep(std::move(key), out);
    return out;
}

std::shared_ptr<const Block> layout(const std::string& text, const ResolvedTextStyle& style,
                                    float width) {
    // Text that fits on one line needs no width in its key; rounding in the
    // layout (a box exactly as wide as its text) must not break its last word.
    const bool fits = width + 0.5f >= natural_width(text, style);
    ResolvedTextStyle effective = style;
    float key_width = width;
    if (fits && (style.wrap || style.truncate)) {
        if (!text.empty() && text.find('\n') == std::string::npos)
            effective.wrap = false;
        effective.truncate = false;
        key_width = -1;
    } else if (!style.wrap && !style.truncate) {
        key_width = -1;
    }
    return cached_block(text, effective, key_width, width);
}

float block_height(const Block& block) {
    return static_cast<float>(block.lines.size()) * block.line_height;
}
float block_width(const Block& block) {
    return block.width;
}
int block_lines(const Block& block) {
    return static_cast<int>(block.lines.size());
}

namespace {

// Qt rasterises glyphs above 64 device pixels from their outlines on every
// draw (about 40 µs a glyph); the session clock's digits are drawn that big
// every second. Such glyphs are rendered once into images and blitted.
constexpr float kLargeGlyphPixels = 64;
constexpr std::size_t kLargeGlyphLimit = 512;

struct LargeGlyph {
    QImage image;
    QPointF offset;  // from the glyph's origin to the image's top-left corner
};

LargeGlyph render_large_glyph(const QRawFont& font, quint32 index, const QColor& color,
                              float scale) {
    const QRectF box = font.boundingRect(index).adjusted(-1, -1, 1, 1);
    LargeGlyph out;
    out.offset = box.topLeft();
    out.image = QImage(std::max(1, static_cast<int>(std::ceil(box.width() * scale))),
                       std::max(1, static_cast<int>(std::ceil(box.height() * scale))),
                       QImage::Format_ARGB32_Premultiplied);
    out.image.fill(Qt::transparent);
    out.image.setDevicePixelRatio(scale);
    QGlyphRun single;
    single.setRawFont(font);
    single.setGlyphIndexes({index});
    single.setPositions({-box.topLeft()});
    QPainter p(&out.image);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(color);
    p.drawGlyphRun(QPointF(0, 0), single);
    return out;
}

void draw_large_run(QPainter& painter, const QGlyphRun& run, QPointF origin, const QColor& color,
                    float scale) {
    static auto& cache = *new std::unordered_map<std::string, LargeGlyph>;
    const QRawFont font = run.rawFont();
    const QList<quint32> indexes = run.glyphIndexes();
    const QList<QPointF> positions = run.positions();
    std::string prefix = font.familyName().toStdString();
    prefix += '\x1f';
    prefix += std::to_string(font.pixelSize()) + '\x1f' + std::to_string(font.weight()) + '\x1f' +
              std::to_string(color.rgba()) + '\x1f' + std::to_string(scale) + '\x1f';
    for (qsizetype i = 0; i < indexes.size(); ++i) {
        std::string key = prefix + std::to_string(indexes[i]);
        auto it = cache.find(key);
        if (it == cache.end()) {
            if (cache.size() >= kLargeGlyphLimit)
                cache.clear();
            it = cache.emplace(std::move(key), render_large_glyph(font, indexes[i], color, scale))
                     .first;
        }
        const QPointF at = origin + positions[i] + it->second.offset;
        // Whole device pixels, so the blit copies instead of resampling.
        painter.drawImage(
            QPointF(std::round(at.x() * scale) / scale, std::round(at.y() * scale) / scale),
            it->second.image);
    }
}

}  // namespace

void paint(QPainter& painter, const Block& block, const Rect& box, Rgba color, TextAlign align) {
    const QColor qcolor(color.r(), color.g(), color.b(), color.a());
    painter.setPen(qcolor);
    const auto scale = static_cast<float>(painter.device()->devicePixelRatioF());
    for (const Block::Line& line : block.lines) {
        float dx = 0;
        if (align == TextAlign::Right)
            dx = box.width - line.width;
        if (align == TextAlign::Center)
            dx = (box.width - line.width) / 2;
        for (const QGlyphRun& run : line.runs) {
            if (run.rawFont().pixelSize() * scale > kLargeGlyphPixels) {
                draw_large_run(painter, run, QPointF(box.x + dx, box.y), qcolor, scale);
            } else {
                painter.drawGlyphRun(QPointF(box.x + dx, box.y), run);
            }
        }
    }
}

void end_frame() {
    ++g_frame;
    auto sweep = [](auto& cache) {
        if (cache.entries.size() < kCacheSoftLimit)
            return;
        std::erase_if(cache.entries,
                      [](const auto& kv) { return kv.second.used + kKeepFrames < g_frame; });
    };
    sweep(intrinsic_cache());
    sweep(block_cache());
}

void clear_caches() {
    intrinsic_cache().entries.clear();
    block_cache().entries.clear();
}

void use_digit_tables(bool use) {
    g_digit_tables = use;
    clear_caches();
}

bool digits_from_table(const ResolvedTextStyle& style) {
    return digit_table(cached_font(style.family, style.size, style.weight)) != nullptr;
}

}  // namespace text_engine
}  // namespace ui
