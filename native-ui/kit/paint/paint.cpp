#include "native-ui/kit/paint/paint.hpp"

#include <QByteArray>
#include <QImage>
#include <QLinearGradient>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QSvgRenderer>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "native-ui/kit/layout/shape.hpp"
#include "native-ui/kit/text/text_engine.hpp"
#include "native-ui/kit/tree/canvas.hpp"
#include "native-ui/kit/tree/image.hpp"

namespace ui {
namespace {

constexpr std::size_t kCacheBudgetBytes = 96u << 20;
// A kept picture not painted for this many frames is dropped (its element
// is gone, or a window page without it is shown).
constexpr std::uint64_t kKeptFrames = 8;
// A cached picture at least this large (a box the size of a big window) is
// dropped as a kept picture is, not only when the cache is over its budget:
// once the window shrinks, the pictures of its larger size are never painted
// again, and several of them would stay for the window's life.
constexpr std::size_t kBigPictureBytes = 1u << 20;

QColor qcolor(Rgba c) {
    return QColor(c.r(), c.g(), c.b(), c.a());
}
QRectF qrect(const Rect& r) {
    return QRectF(r.x, r.y, r.width, r.height);
}

QPainterPath rounded_path(const QRectF& rect, const Corners<float>& r) {
    QPainterPath path;
    const qreal x = rect.x(), y = rect.y(), w = rect.width(), h = rect.height();
    path.moveTo(x + r.top_left, y);
    path.lineTo(x + w - r.top_right, y);
    if (r.top_right > 0)
        path.arcTo(x + w - 2 * r.top_right, y, 2 * r.top_right, 2 * r.top_right, 90, -90);
    path.lineTo(x + w, y + h - r.bottom_right);
    if (r.bottom_right > 0) {
        path.arcTo(x + w - 2 * r.bottom_right, y + h - 2 * r.bottom_right, 2 * r.bottom_right,
                   2 * r.bottom_right, 0, -90);
    }
    path.lineTo(x + r.bottom_left, y + h);
    if (r.bottom_left > 0)
        path.arcTo(x, y + h - 2 * r.bottom_left, 2 * r.bottom_left, 2 * r.bottom_left, 270, -90);
    path.lineTo(x, y + r.top_left);
    if (r.top_left > 0)
        path.arcTo(x, y, 2 * r.top_left, 2 * r.top_left, 180, -90);
    path.closeSubpath();
    return path;
}

QLinearGradient make_gradient(const LinearGradient& g, const QRectF& box) {
    // CSS angles: 0° points up and angles turn clockwise; the gradient line
    // passes through the centre and is long enough to reach the corners.
    const double a = g.angle * M_PI / 180.0;
    const double dx = std::sin(a), dy = -std::cos(a);
    const double len = std::abs(box.width() * dx) + std::abs(box.height() * dy);
    const QPointF c = box.center();
    QLinearGradient q(c - QPointF(dx, dy) * (len / 2), c + QPointF(dx, dy) * (len / 2));
    for (const GradientStop& stop : g.stops) {
        q.setColorAt(std::clamp<qreal>(stop.position, 0, 1), qcolor(stop.color));
    }
    return q;
}

// Qt hands a translucent fill of more than about a hundred device rows to
// its thread pool and waits for it; the wake-ups cost more than such a fill
// (a memory-bound blend), and on a busy machine far more. Fills of at most
// this many device rows stay on the painting thread.
constexpr int kBandRows = 64;

// The transform from the painter's logical coordinates to device pixels,
// when it only scales and moves.
std::optional<QTransform> device_scaling(const QPainter& p) {
    const QTransform t = p.deviceTransform();
    if (t.type() > QTransform::TxScale || t.m11() <= 0 || t.m22() <= 0)
        return std::nullopt;
    return t;
}

// Fills `rect` with `color`; translucent fills taller than a band are drawn
// band by band, the cuts on device pixel rows.
void fill_solid(QPainter& p, const QRectF& rect, const QColor& color) {
    const bool opaque = color.alpha() == 255 && p.opacity() >= 1;
    const std::optional<QTransform> t = opaque ? std::nullopt : device_scaling(p);
    if (!t || rect.height() * t->m22() <= kBandRows + 32) {
        p.fillRect(rect, color);
        return;
    }
    const double top = rect.top() * t->m22() + t->dy();
    const double bottom = rect.bottom() * t->m22() + t->dy();
    double y = top;
    double cut = std::ceil(top - 1e-6) + kBandRows;
    while (y < bottom) {
        const double next = std::min(cut, bottom);
        p.fillRect(
            QRectF(rect.left(), (y - t->dy()) / t->m22(), rect.width(), (next - y) / t->m22()),
            color);
        y = next;
        cut += kBandRows;
    }
}

// Device pixels from here, for `p` whose device transform is `t`: undoes
// what the painter adds to its own transform (the device's scale).
void to_device_pixels(QPainter& p, const QTransform& t) {
    p.setWorldTransform((p.worldTransform().inverted() * t).inverted());
}

bool whole_pixels(const QRectF& r) {
    auto whole = [](qreal v) { return std::abs(v - std::round(v)) < 1e-3; };
    return whole(r.left()) && whole(r.top()) && whole(r.right()) && whole(r.bottom());
}

// Fills `box` with `gradient` where it meets `clip` (logical coordinates).
// Qt works a gradient out pixel by pixel and shares a large fill with its
// thread pool; but a linear gradient shows the same run of colours on every
// device row, only shifted. That run is made once, with Qt's own colour
// interpolation, and blitted row by row, leaving out its transparent ends
// (a backdrop gradient that fades out halfway covers half the window).
void fill_gradient(QPainter& p, const QRectF& box, const QLinearGradient& gradient,
                   const QRectF& clip) {
    const std::optional<QTransform> t = device_scaling(p);
    const QRectF device = t ? t->mapRect(box) : QRectF();
    const QPointF s = t ? t->map(gradient.start()) : QPointF();
    const QPointF d = t ? t->map(gradient.finalStop()) - s : QPointF();
    const double len2 = d.x() * d.x() + d.y() * d.y();
    // Steeper gradients would need a run much longer than a row; Qt draws
    // those, as it does boxes that do not sit on whole device pixels.
    if (!t || !whole_pixels(device) || len2 < 1e-6 || std::abs(d.x()) < 0.25 * std::abs(d.y())) {
        p.fillRect(box, QBrush(gradient));
        return;
    }
    const QRect box_px = device.toRect();
    const QRect area = box_px.intersected(t->mapRect(clip).toAlignedRect());
    if (area.isEmpty())
        return;
    const double a = d.x() / len2;   // along the gradient per device column
    const double r = d.y() / d.x();  // columns the run shifts per device row
    // The run always spans the whole box, whatever part is painted, so a
    // repaint of part of the box gives exactly the pixels of the whole.
    const int top = box_px.top();
    auto shift = [&](int y) { return static_cast<int>(std::lround(r * (y - top))); };
    const int low = std::min(shift(top), shift(box_px.bottom()));
    const int high = std::max(shift(top), shift(box_px.bottom()));
    const int length = box_px.width() + high - low;
    // Run pixel k stands for column box_px.left() + k - shift(y) + low of
    // row y; the gradient at a device pixel centre (x, y) is
    // a * (x + 0.5 - s.x + r * (y + 0.5 - s.y)).
    const double c = box_px.left() + low - s.x() + r * (top + 0.5 - s.y());
    QImage run(length, 1, QImage::Format_ARGB32_Premultiplied);
    {
        QLinearGradient along = gradient;
        along.setStart(-c, 0.5);
        along.setFinalStop(-c + 1 / a, 0.5);
        QPainter rp(&run);
        rp.setCompositionMode(QPainter::CompositionMode_Source);
        rp.fillRect(QRect(0, 0, length, 1), QBrush(along));
    }
    const auto* px = reinterpret_cast<const QRgb*>(run.constScanLine(0));
    int first = 0, last = length - 1;
    while (first <= last && qAlpha(px[first]) == 0) ++first;
    while (last >= first && qAlpha(px[last]) == 0) --last;
    if (first > last)
        return;
    p.save();
    to_device_pixels(p, *t);
    const int left = area.left() - box_px.left(), right = area.right() + 1 - box_px.left();
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const int offset = shift(y) - low;  // run pixel of the box's first column
        const int from = std::max(first, offset + left), to = std::min(last + 1, offset + right);
        if (from < to)
            p.drawImage(QPoint(box_px.left() + from - offset, y), run,
                        QRect(from, 0, to - from, 1));
    }
    p.restore();
}

void append_bytes(std::string& key, const void* data, std::size_t n) {
    key.append(static_cast<const char*>(data), n);
}
template <typename T>
void append(std::string& key, const T& v) {
    append_bytes(key, &v, sizeof(v));
}

// Draws `fill` and the border ring of a box of logical size `size` at the
// origin of `p`.
void draw_box(QPainter& p, const QSizeF& size, const Corners<float>& radii, const Fill& fill,
              const Edges<float>& border, Rgba border_color) {
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    const QRectF outer(0, 0, size.width(), size.height());
    const QPainterPath outer_path = rounded_path(outer, radii);
    if (const auto* c = std::get_if<Rgba>(&fill)) {
        p.fillPath(outer_path, qcolor(*c));
    } else if (const auto* g = std::get_if<LinearGradient>(&fill)) {
        p.fillPath(outer_path, QBrush(make_gradient(*g, outer)));
    }
    if ((border.top > 0 || border.right > 0 || border.bottom > 0 || border.left > 0) &&
        !border_color.transparent()) {
        const QRectF inner = outer.adjusted(border.left, border.top, -border.right, -border.bottom);
        QPainterPath ring = outer_path;
        if (inner.width() > 0 && inner.height() > 0)
            ring.addPath(rounded_path(inner, inner_radii(radii, border)));
        ring.setFillRule(Qt::OddEvenFill);
        p.fillPath(ring, qcolor(border_color));
    }
}

// Qt's SVG reader knows rgb() but not rgba(); generated icons write their
// colours as rgba(r,g,b,a). Such a paint attribute becomes rgb() plus the
// matching opacity attribute.
QByteArray svg_for_qt(const std::string& document) {
    QString text = QString::fromStdString(document);
    if (!text.contains(QLatin1String("rgba(")))
        return text.toUtf8();
    static const QRegularExpression pattern(QStringLiteral(
        R"re((fill|stroke|stop-color)\s*=\s*(["'])\s*rgba\(\s*([0-9.]+)\s*,\s*([0-9.]+)\s*,\s*([0-9.]+)\s*,\s*([0-9.eE+-]+)\s*\)\s*\2)re"));
    QString out;
    qsizetype last = 0;
    auto it = pattern.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += QStringView(text).mid(last, m.capturedStart() - last);
        const QString name = m.captured(1);
        const QString opacity = name == QLatin1String("stop-color")
                                    ? QStringLiteral("stop-opacity")
                                    : name + QStringLiteral("-opacity");
        out += QStringLiteral("%1=\"rgb(%2,%3,%4)\" %5=\"%6\"")
                   .arg(name, m.captured(3), m.captured(4), m.captured(5), opacity, m.captured(6));
        last = m.capturedEnd();
    }
    out += QStringView(text).mid(last);
    return out.toUtf8();
}

bool has_fill(const Fill& fill) {
    if (const auto* c = std::get_if<Rgba>(&fill))
        return !c->transparent();
    return std::holds_alternative<LinearGradient>(fill);
}

bool has_border(const Style& s) {
    return (s.border.top > 0 || s.border.right > 0 || s.border.bottom > 0 || s.border.left > 0) &&
           !s.border_color.transparent();
}

}  // namespace

struct PaintCache::Impl {
    struct Entry {
        QImage image;
        std::shared_ptr<const Image> source;  // keeps a keyed image's address from being reused
        std::uint64_t used = 0;
    };
    std::unordered_map<std::string, Entry> entries;
    std::size_t bytes = 0;
    std::uint64_t frame = 1;
    // Scratch pictures for elements drawn as a group, one per nesting depth;
    // kept while frames use them (a fade in progress), dropped after. A
    // deque, so that opening a deeper layer never moves the picture an outer
    // layer's painter is drawing on.
    struct Layer {
        QImage image;
        std::uint64_t used = 0;
    };
    std::deque<Layer> layers;

    // The pictures of elements kept as one picture, by element key: what
    // the subtree drew when the picture was made, and the picture, made
    // once the same look is painted a second time.
    struct Kept {
        std::vector<std::pair<Rect, Style>> look;  // boxes relative to the element's origin
        QSize size;
        float scale = 0;
        QImage::Format format = QImage::Format_Invalid;
        bool opaque = false;
        QImage image;
        std::uint64_t used = 0;
    };
    std::unordered_map<std::string, Kept> kept;

    // Keys of pictures asked for but not made yet, with the frame that
    // first asked.
    std::unordered_map<std::string, std::uint64_t> pending;

    // Whether the picture for `key` is made or worth making: it was asked
    // for in an earlier frame too.
    bool settled(const std::string& key) {
        if (entries.contains(key))
            return true;
        const auto [it, first] = pending.try_emplace(key, frame);
        if (first || it->second == frame)
            return false;
        pending.erase(it);
        return true;
    }

    // A picture of at least `width` x `height` pixels for a layer at `depth`.
    QImage& layer(int depth, int width, int height) {
        const auto d = static_cast<std::size_t>(depth);
        if (layers.size() <= d)
            layers.resize(d + 1);
        Layer& l = layers[d];
        if (l.image.width() < width || l.image.height() < height) {
            l.image = QImage(std::max(width, l.image.width()), std::max(height, l.image.height()),
                             QImage::Format_ARGB32_Premultiplied);
        }
        l.used = frame;
        return l.image;
    }

    // The cached picture for `key`, made by `make` on a miss.
    template <typename Make>
    const QImage& get(std::string key, Make&& make, std::shared_ptr<const Image> source = nullptr) {
        auto it = entries.find(key);
        if (it == entries.end()) {
            Entry entry{make(), std::move(source), frame};
            bytes += static_cast<std::size_t>(entry.image.sizeInBytes());
            it = entries.emplace(std::move(key), std::move(entry)).first;
        }
        it->second.used = frame;
        return it->second.image;
    }

    void end_frame(bool whole_window) {
        std::erase_if(pending, [this](const auto& kv) { return kv.second + 2 < frame; });
        for (Layer& l : layers) {
            if (l.used + 1 < frame)
                l.image = QImage();
        }
        // A frame that painted the whole window used every picture the
        // window shows now: the others go at once. A window that stays
        // still after a resize paints only that one frame.
        const std::uint64_t unused_frames = whole_window ? 0 : kKeptFrames;
        std::erase_if(kept, [this, unused_frames](const auto& kv) {
            return kv.second.used + unused_frames < frame;
        });
        std::erase_if(entries, [this, unused_frames](const auto& kv) {
            const auto size = static_cast<std::size_t>(kv.second.image.sizeInBytes());
            if (size < kBigPictureBytes || kv.second.used + unused_frames >= frame)
                return false;
            bytes -= size;
            return true;
        });
        ++frame;
        if (bytes <= kCacheBudgetBytes)
            return;
        // Drop the least recently used pictures until under budget.
        std::vector<std::pair<std::uint64_t, const std::string*>> order;
        order.reserve(entries.size());
        for (const auto& [k, v] : entries) order.emplace_back(v.used, &k);
        std::sort(order.begin(), order.end());
        std::vector<std::string> drop;
        std::size_t freed = 0;
        for (const auto& [used, key] : order) {
            if (bytes - freed <= kCacheBudgetBytes / 2 || used + 1 >= frame)
                break;
            freed += static_cast<std::size_t>(entries.at(*key).image.sizeInBytes());
            drop.push_back(*key);
        }
        for (const std::string& k : drop) entries.erase(k);
        bytes -= freed;
    }
};

PaintCache::PaintCache() : impl_(std::make_unique<Impl>()) {}
PaintCache::~PaintCache() = default;
void PaintCache::end_frame(bool whole_window) {
    impl_->end_frame(whole_window);
}
std::size_t PaintCache::held_bytes() const {
    std::size_t held = impl_->bytes;
    for (const Impl::Layer& l : impl_->layers)
        held += static_cast<std::size_t>(l.image.sizeInBytes());
    for (const auto& [key, k] : impl_->kept)
        held += static_cast<std::size_t>(k.image.sizeInBytes());
    return held;
}
void PaintCache::clear() {
    impl_->layers.clear();
    impl_->kept.clear();
    impl_->pending.clear();
    impl_->entries.clear();
    impl_->bytes = 0;
}

namespace {

// The scroll indicator: width, distance from the container's edges, the
// shortest bar, and its opacity over the text colour.
constexpr float kIndicatorWidth = 4;
constexpr float kIndicatorInset = 2;
constexpr float kIndicatorMinLength = 24;
constexpr float kIndicatorAlpha = 0.35f;

// A rounded box that a layer is cut to.
struct Cut {
    Rect box;
    Corners<float> radii;
};

class Painter {
  public:
    Painter(QPainter& p, const LayoutTree& tree, const Rect& region, PaintCache::Impl& cache)
        : p_(&p), tree_(tree), region_(region), cache_(cache), scale_(tree.scale_factor) {}

    void run() {
        if (tree_.nodes.empty())
            return;
        p_->save();
        p_->setRenderHint(QPainter::Antialiasing, true);
        // Cached pictures are made at device size; smooth resampling would
        // send even 1:1 blits through the slow filtered path.
        p_->setRenderHint(QPainter::SmoothPixmapTransform, false);
        p_->setClipRect(qrect(region_));
        current_clip_ = region_;
        node(0, false);
        for (int n : tree_.overlays) node(n, true);
        p_->restore();
    }

  private:
    const LayoutNode& at(int n) const { return tree_.nodes[static_cast<std::size_t>(n)]; }

    void set_clip(const Rect& clip) {
        const Rect wanted = clip.intersected(region_);
        if (wanted == current_clip_)
            return;
        p_->setClipRect(qrect(wanted));
        current_clip_ = wanted;
    }

    void node(int n, bool overlay_root) {
        const LayoutNode& nd = at(n);
        if (!nd.shown || (nd.overlay && !overlay_root))
            return;
        if (!nd.ink.intersects(region_) || nd.opacity <= 0)
            return;
        const float own = std::clamp(nd.style->opacity, 0.0f, 1.0f);
        if (own < 1 && paints_several(nd)) {
            // Drawn together first, then blended as one picture: a white
            // child of a half-transparent box stays white over the box.
            set_clip(nd.clip);
            layer(nd.ink, own, nullptr, [&] { contents(n); });
            return;
        }
        if (nd.element->kept_as_picture && kept_picture(n))
            return;
        const float outer = opacity_;
        opacity_ *= own;
        contents(n);
        opacity_ = outer;
    }

    // An element kept as one picture (a window's backdrop) is drawn into a
    // device-pixel picture once and blitted one to one while its subtree
    // draws the same; an opaque picture replaces what lies beneath, a copy
    // rather than a blend. Answers false, and the element is painted as
    // usual, when its subtree is not plain boxes within its own box, or its
    // look is new: a window being resized gives it a new size every frame.
    bool kept_picture(int n) {
        const LayoutNode& nd = at(n);
        const std::optional<QTransform> t = device_scaling(*p_);
        if (!t || opacity_ < 1 || nd.opacity < 1 || nd.style->opacity < 1)
            return false;
        const QRectF device = t->mapRect(qrect(nd.bounds));
        if (!whole_pixels(device) || !within(nd.ink, nd.bounds))
            return false;
        std::vector<std::pair<Rect, Style>> look;
        if (!plain_boxes(n, nd.bounds.origin(), look))
            return false;
        const QRect box = device.toRect();
        const auto* fill = std::get_if<Rgba>(&nd.style->background);
        const bool opaque =
            fill != nullptr && fill->a() == 255 && !any_round(used_radii(*nd.style, nd.bounds));
        // An opaque picture in the target's own format is a plain copy.
        QImage::Format format = QImage::Format_ARGB32_Premultiplied;
        if (QPaintEngine* engine = p_->paintEngine(); opaque && engine != nullptr) {
            QPaintDevice* target = engine->paintDevice();
            if (target != nullptr && target->devType() == QInternal::Image &&
                static_cast<QImage*>(target)->format() == QImage::Format_RGB32)
                format = QImage::Format_RGB32;
        }
        PaintCache::Impl::Kept& kept = cache_.kept[nd.key];
        kept.used = cache_.frame;
        if (kept.look != look || kept.size != box.size() || kept.scale != scale_ ||
            kept.format != format) {
            kept.look = std::move(look);
            kept.size = box.size();
            kept.scale = scale_;
            kept.format = format;
            kept.opaque = opaque;
            kept.image = QImage();
            return false;
        }
        if (kept.image.isNull())
            kept.image = draw_kept(n, box, format, opaque);
        set_clip(nd.clip);
        p_->save();
        p_->setOpacity(1);
        to_device_pixels(*p_, *t);
        if (opaque)
            p_->setCompositionMode(QPainter::CompositionMode_Source);
        const QRect area = box.intersected(t->mapRect(qrect(current_clip_)).toAlignedRect());
        if (!area.isEmpty())
            p_->drawImage(area.topLeft(), kept.image, area.translated(-box.topLeft()));
        p_->restore();
        return true;
    }

    static bool within(const Rect& inner, const Rect& outer) {
        return inner.empty() ||
               (inner.x >= outer.x && inner.y >= outer.y && inner.right() <= outer.right() &&
                inner.bottom() <= outer.bottom());
    }

    // Whether the subtree of `n` is boxes alone, drawn whole and unclipped,
    // with what each draws (its box from `origin`, its style) in `look`.
    bool plain_boxes(int n, Point origin, std::vector<std::pair<Rect, Style>>& look) const {
        const LayoutNode& nd = at(n);
        const Style& s = *nd.style;
        if (nd.element->kind != Element::Kind::Div || nd.overlay || !nd.shown || s.opacity < 1 ||
            s.overflow_x != Overflow::Visible || s.overflow_y != Overflow::Visible)
            return false;
        const Rect& b = nd.bounds;
        look.emplace_back(Rect{b.x - origin.x, b.y - origin.y, b.width, b.height}, s);
        for (int c : nd.children) {
            if (!plain_boxes(c, origin, look))
                return false;
        }
        return true;
    }

    // The picture of the element `n`, covering `box` (device pixels).
    QImage draw_kept(int n, const QRect& box, QImage::Format format, bool opaque) {
        QImage image(box.size(), format);
        if (!opaque)
            image.fill(Qt::transparent);
        QPainter kp(&image);
        kp.setRenderHint(QPainter::Antialiasing, true);
        kp.setRenderHint(QPainter::SmoothPixmapTransform, false);
        kp.scale(scale_, scale_);
        kp.translate(-box.left() / scale_, -box.top() / scale_);
        const Rect whole = at(n).bounds;
        kp.setClipRect(qrect(whole));
        QPainter* const outer = p_;
        const Rect outer_clip = current_clip_, outer_region = region_;
        p_ = &kp;
        current_clip_ = region_ = whole;
        contents(n);
        p_ = outer;
        current_clip_ = outer_clip;
        region_ = outer_region;
        return image;
    }

    // Whether the element's own painting overlaps itself or its children.
    bool paints_several(const LayoutNode& nd) const {
        for (int c : nd.children) {
            if (!at(c).overlay)
                return true;
        }
        const Style& s = *nd.style;
        const bool fill = has_fill(s.background);
        const bool border = has_border(s);
        switch (nd.element->kind) {
            case Element::Kind::Custom:
                return true;
            case Element::Kind::Text:
                return (fill || border) && nd.text;
            case Element::Kind::Image:
            case Element::Kind::Svg:
                return fill || border;
            default:
                return fill && border;
        }
    }

    void contents(int n) {
        const LayoutNode& nd = at(n);
        set_clip(nd.clip);
        p_->setOpacity(opacity_);
        const Style& s = *nd.style;
        box(nd.bounds, s, fill_hidden(nd));
        switch (nd.element->kind) {
            case Element::Kind::Text:
                text(n);
                break;
            case Element::Kind::Image:
                image(nd);
                break;
            case Element::Kind::Svg:
                svg(nd);
                break;
            case Element::Kind::Custom:
                custom(n);
                break;
            default:
                break;
        }
        children(n);
        scroll_indicator(nd);
    }

    // Where content overflows a scroll container, a thin bar at its right
    // edge shows how much there is and which part is in view, in the
    // container's text colour so it suits either appearance.
    void scroll_indicator(const LayoutNode& nd) {
        if (nd.style->overflow_y != Overflow::Scroll || nd.scroll_max.y <= 0)
            return;
        const Rect view = padding_box(nd.bounds, nd.style->border);
        const float track = view.height - 2 * kIndicatorInset;
        if (track <= 0 || view.width <= kIndicatorWidth + kIndicatorInset)
            return;
        const float length = std::clamp(track * view.height / (view.height + nd.scroll_max.y),
                                        std::min(kIndicatorMinLength, track), track);
        const float y =
            view.y + kIndicatorInset + (track - length) * (nd.scroll.y / nd.scroll_max.y);
        const QRectF bar(view.right() - kIndicatorInset - kIndicatorWidth, y, kIndicatorWidth,
                         length);
        set_clip(nd.clip);
        const Rgba ink = tree_.text_styles[static_cast<std::size_t>(nd.text_style)].color;
        p_->save();
        p_->setPen(Qt::NoPen);
        p_->setBrush(qcolor(ink.alpha_scaled(kIndicatorAlpha)));
        p_->drawRoundedRect(bar, kIndicatorWidth / 2, kIndicatorWidth / 2);
        p_->restore();
    }

    void children(int n) {
        const LayoutNode& nd = at(n);
        const Style& s = *nd.style;
        if (s.overflow_x != Overflow::Visible || s.overflow_y != Overflow::Visible) {
            // A clipping box with rounded corners: its children are drawn
            // together and cut to the rounded padding box.
            const Corners<float> inner = inner_radii(used_radii(s, nd.bounds), s.border);
            if (any_round(inner)) {
                Rect area;
                for (int c : nd.children) {
                    if (!at(c).overlay && at(c).shown)
                        area = area.united(at(c).ink);
                }
                if (area.empty() || !area.intersects(region_))
                    return;
                const Cut cut{padding_box(nd.bounds, s.border), inner};
                layer(area, 1, &cut, [&] {
                    for (int c : nd.children) node(c, false);
                });
                return;
            }
        }
        for (int c : nd.children) node(c, false);
    }

    // Paints `draw` into a transparent picture covering `area` (within the
    // clip in force), cuts it to the rounded box `cut` when given, and draws it at
    // `opacity` times the opacity in force.
    template <typename Draw>
    void layer(const Rect& area, float opacity, const Cut* cut, Draw&& draw) {
        const Rect wanted = area.intersected(current_clip_);
        if (wanted.empty())
            return;
        // Whole device pixels, so the picture is blitted one to one.
        const float x0 = std::floor(wanted.x * scale_ + 1e-3f) / scale_;
        const float y0 = std::floor(wanted.y * scale_ + 1e-3f) / scale_;
        const int wd = static_cast<int>(std::ceil(wanted.right() * scale_ - 1e-3f) -
                                        std::floor(wanted.x * scale_ + 1e-3f));
        const int hd = static_cast<int>(std::ceil(wanted.bottom() * scale_ - 1e-3f) -
                                        std::floor(wanted.y * scale_ + 1e-3f));
        if (wd <= 0 || hd <= 0)
            return;
        const Rect target{x0, y0, static_cast<float>(wd) / scale_, static_cast<float>(hd) / scale_};
        QImage& picture = cache_.layer(depth_, wd, hd);
        // The text engine reads the device's scale from the picture.
        picture.setDevicePixelRatio(scale_);
        {
            QPainter lp(&picture);
            lp.setCompositionMode(QPainter::CompositionMode_Source);
            lp.fillRect(QRectF(0, 0, target.width, target.height), Qt::transparent);
            lp.setCompositionMode(QPainter::CompositionMode_SourceOver);
            lp.setRenderHint(QPainter::Antialiasing, true);
            lp.setRenderHint(QPainter::SmoothPixmapTransform, false);
            lp.translate(-x0, -y0);
            lp.setClipRect(qrect(wanted));
            QPainter* const outer = p_;
            const Rect outer_clip = current_clip_;
            const float outer_opacity = opacity_;
            p_ = &lp;
            current_clip_ = wanted;
            opacity_ = 1;
            ++depth_;
            draw();
            --depth_;
            p_ = outer;
            current_clip_ = outer_clip;
            opacity_ = outer_opacity;
            if (cut != nullptr) {
                // The children are clipped to the box already: only its
                // corners are cut, one at a time, so that a tall layer is
                // not one large fill.
                lp.setOpacity(1);
                lp.setPen(Qt::NoPen);
                lp.setCompositionMode(QPainter::CompositionMode_DestinationOut);
                const QRectF box = qrect(cut->box);
                QPainterPath outside;
                outside.addRect(box.adjusted(-1, -1, 1, 1));
                outside.addPath(rounded_path(box, cut->radii));
                outside.setFillRule(Qt::OddEvenFill);
                const Corners<float>& r = cut->radii;
                const QRectF corners[] = {
                    {box.left() - 1, box.top() - 1, r.top_left + 2, r.top_left + 2},
                    {box.right() - r.top_right - 1, box.top() - 1, r.top_right + 2,
                     r.top_right + 2},
                    {box.right() - r.bottom_right - 1, box.bottom() - r.bottom_right - 1,
                     r.bottom_right + 2, r.bottom_right + 2},
                    {box.left() - 1, box.bottom() - r.bottom_left - 1, r.bottom_left + 2,
                     r.bottom_left + 2}};
                for (const QRectF& corner : corners) {
                    if (corner.width() <= 2)
                        continue;
                    lp.setClipRect(corner);
                    lp.fillPath(outside, Qt::black);
                }
            }
        }
        p_->setOpacity(opacity_ * opacity);
        p_->drawImage(QRectF(target.x, target.y, target.width, target.height), picture,
                      QRectF(0, 0, wd, hd));
        p_->setOpacity(opacity_);
    }

    // Whether the box's first child paints an opaque, square fill over all
    // of what the box's own fill would cover (a backdrop over the window):
    // that fill would be painted over at once.
    bool fill_hidden(const LayoutNode& nd) const {
        if (nd.element->kind != Element::Kind::Div || nd.children.empty() || opacity_ < 1)
            return false;
        const LayoutNode& c = at(nd.children.front());
        const auto* fill = std::get_if<Rgba>(&c.style->background);
        if (c.overlay || !c.shown || c.opacity < 1 || c.style->opacity < 1 || fill == nullptr ||
            fill->a() != 255 || any_round(used_radii(*c.style, c.bounds)))
            return false;
        const Rect painted = nd.bounds.intersected(nd.clip).intersected(current_clip_);
        return within(painted, c.bounds) && within(painted, c.clip);
    }

    void box(const Rect& b, const Style& s, bool fill_hidden = false) {
        if (fill_hidden && !any_round(used_radii(s, b))) {
            if (has_border(s))
                border_strips(b, s.border, s.border_color);
            return;
        }
        const bool fill = has_fill(s.background);
        const bool border =
            (s.border.top > 0 || s.border.right > 0 || s.border.bottom > 0 || s.border.left > 0) &&
            !s.border_color.transparent();
        if ((!fill && !border) || b.empty())
            return;
        const Corners<float> r = used_radii(s, b);
        const bool square =
            r.top_left == 0 && r.top_right == 0 && r.bottom_right == 0 && r.bottom_left == 0;
        const auto* gradient = std::get_if<LinearGradient>(&s.background);
        if (square) {
            // Background under the border, as the border is drawn over it.
            if (gradient != nullptr)
                fill_gradient(*p_, qrect(b), make_gradient(*gradient, qrect(b)),
                              qrect(current_clip_));
            else if (fill)
                fill_solid(*p_, qrect(b), qcolor(std::get<Rgba>(s.background)));
            if (border)
                border_strips(b, s.border, s.border_color);
            return;
        }
        const bool solid = gradient == nullptr;
        const bool uniform = r.top_left == r.top_right && r.top_left == r.bottom_right &&
                             r.top_left == r.bottom_left && s.border.top == s.border.right &&
                             s.border.top == s.border.bottom && s.border.top == s.border.left;
        if (uniform && solid && nine_patch(b, r.top_left, s))
            return;
        whole_box(b, r, s);
    }

    void border_strips(const Rect& b, const Edges<float>& w, Rgba color) {
        const QColor c = qcolor(color);
        if (w.top > 0)
            fill_solid(*p_, QRectF(b.x, b.y, b.width, w.top), c);
        if (w.bottom > 0)
            fill_solid(*p_, QRectF(b.x, b.bottom() - w.bottom, b.width, w.bottom), c);
        const float inner_h = b.height - w.top - w.bottom;
        if (inner_h <= 0)
            return;
        if (w.left > 0)
            fill_solid(*p_, QRectF(b.x, b.y + w.top, w.left, inner_h), c);
        if (w.right > 0)
            fill_solid(*p_, QRectF(b.right() - w.right, b.y + w.top, w.right, inner_h), c);
    }

    // A rounded box of one radius and one border width: four cached corner
    // pieces and pixel-aligned fills for the straight parts.
    bool nine_patch(const Rect& b, float radius, const Style& s) {
        const float bw = s.border.top;
        const int patch = static_cast<int>(std::ceil(std::max(radius, bw) * scale_ - 1e-3f));
        const int wd = static_cast<int>(std::lround(b.width * scale_));
        const int hd = static_cast<int>(std::lround(b.height * scale_));
        if (patch <= 0 || 2 * patch > wd || 2 * patch > hd)
            return false;
        const Rgba fill = std::holds_alternative<Rgba>(s.background) ? std::get<Rgba>(s.background)
                                                                     : kTransparent;
        const Rgba border = bw > 0 ? s.border_color : kTransparent;
        std::string key = "corner";
        append(key, radius);
        append(key, bw);
        append(key, scale_);
        append(key, fill.value);
        append(key, border.value);
        const float scale = scale_;
        const QImage& corners = cache_.get(std::move(key), [&] {
            QImage img(2 * patch, 2 * patch, QImage::Format_ARGB32_Premultiplied);
            img.fill(Qt::transparent);
            QPainter ip(&img);
            ip.scale(scale, scale);
            const float side = static_cast<float>(2 * patch) / scale;
            draw_box(ip, QSizeF(side, side), {radius, radius, radius, radius}, Fill{fill},
                     {bw, bw, bw, bw}, border);
            return img;
        });
        const float p = static_cast<float>(patch) / scale_;
        const QRectF src_size(0, 0, patch, patch);
        p_->drawImage(QRectF(b.x, b.y, p, p), corners, src_size);
        p_->drawImage(QRectF(b.right() - p, b.y, p, p), corners, src_size.translated(patch, 0));
        p_->drawImage(QRectF(b.right() - p, b.bottom() - p, p, p), corners,
                      src_size.translated(patch, patch));
        p_->drawImage(QRectF(b.x, b.bottom() - p, p, p), corners, src_size.translated(0, patch));
        const QColor f = qcolor(fill);
        const QColor c = qcolor(border);
        const float mid_w = b.width - 2 * p, mid_h = b.height - 2 * p;
        if (!fill.transparent()) {
            fill_solid(*p_, QRectF(b.x + p, b.y, mid_w, b.height), f);
            if (mid_h > 0) {
                fill_solid(*p_, QRectF(b.x, b.y + p, p, mid_h), f);
                fill_solid(*p_, QRectF(b.right() - p, b.y + p, p, mid_h), f);
            }
        }
        if (!border.transparent() && bw > 0) {
            fill_solid(*p_, QRectF(b.x + p, b.y, mid_w, bw), c);
            fill_solid(*p_, QRectF(b.x + p, b.bottom() - bw, mid_w, bw), c);
            if (mid_h > 0) {
                fill_solid(*p_, QRectF(b.x, b.y + p, bw, mid_h), c);
                fill_solid(*p_, QRectF(b.right() - bw, b.y + p, bw, mid_h), c);
            }
        }
        return true;
    }

    void whole_box(const Rect& b, const Corners<float>& r, const Style& s) {
        const int wd = std::max(1, static_cast<int>(std::lround(b.width * scale_)));
        const int hd = std::max(1, static_cast<int>(std::lround(b.height * scale_)));
        std::string key = "box";
        append(key, wd);
        append(key, hd);
        append(key, scale_);
        append(key, r);
        append(key, s.border);
        append(key, s.border_color.value);
        if (const auto* c = std::get_if<Rgba>(&s.background))
            append(key, c->value);
        if (const auto* g = std::get_if<LinearGradient>(&s.background)) {
            append(key, g->angle);
            for (const GradientStop& stop : g->stops) {
                append(key, stop.color.value);
                append(key, stop.position);
            }
        }
        if (!cache_.settled(key)) {
            // A size not seen in an earlier frame (a window being resized
            // gives its boxes a new one on every frame) is drawn directly;
            // its picture is made once the size holds.
            p_->save();
            p_->translate(b.x, b.y);
            draw_box(*p_, QSizeF(b.width, b.height), r, s.background, s.border, s.border_color);
            p_->restore();
            return;
        }
        const float scale = scale_;
        const QImage& img = cache_.get(std::move(key), [&] {
            QImage out(wd, hd, QImage::Format_ARGB32_Premultiplied);
            out.fill(Qt::transparent);
            QPainter ip(&out);
            ip.scale(scale, scale);
            draw_box(ip, QSizeF(wd / scale, hd / scale), r, s.background, s.border, s.border_color);
            return out;
        });
        p_->drawImage(qrect(b), img, QRectF(0, 0, wd, hd));
    }

    Rect content_box(const LayoutNode& nd) const {
        const Style& s = *nd.style;
        auto len = [&](Length l) {
            if (l.unit == Length::Unit::Px)
                return l.value;
            if (l.unit == Length::Unit::Rem)
                return l.value * kRootFontSize;
            if (l.unit == Length::Unit::Percent)
                return nd.bounds.width * l.value / 100.0f;
            return 0.0f;
        };
        const float l = s.border.left + len(s.padding.left), t = s.border.top + len(s.padding.top);
        const float r = s.border.right + len(s.padding.right),
                    b = s.border.bottom + len(s.padding.bottom);
        return {nd.bounds.x + l, nd.bounds.y + t, std::max(0.0f, nd.bounds.width - l - r),
                std::max(0.0f, nd.bounds.height - t - b)};
    }

    void text(int n) {
        const LayoutNode& nd = at(n);
        if (!nd.text)
            return;
        const ResolvedTextStyle& ts = tree_.text_styles[static_cast<std::size_t>(nd.text_style)];
        text_engine::paint(*p_, *nd.text, content_box(nd), ts.color, ts.align);
    }

    void image(const LayoutNode& nd) {
        const auto& src = nd.element->image;
        if (!src || nd.bounds.empty())
            return;
        const Corners<float> r = used_radii(*nd.style, nd.bounds);
        const bool square =
            r.top_left == 0 && r.top_right == 0 && r.bottom_right == 0 && r.bottom_left == 0;
        const ObjectFit fit = nd.style->fit.value_or(ObjectFit::Fill);
        const int wd = std::max(1, static_cast<int>(std::lround(nd.bounds.width * scale_)));
        const int hd = std::max(1, static_cast<int>(std::lround(nd.bounds.height * scale_)));
        std::string key = "image";
        const Image* address = src.get();
        append(key, address);
        append(key, wd);
        append(key, hd);
        append(key, r);
        append(key, scale_);
        append(key, fit);
        const float scale = scale_;
        const QImage& img = cache_.get(
            std::move(key),
            [&] {
                const QImage& picture = src->qimage();
                QRect dest(0, 0, wd, hd);
                if (fit == ObjectFit::Contain && !picture.isNull()) {
                    const QSize fitted = picture.size().scaled(wd, hd, Qt::KeepAspectRatio);
                    dest = QRect((wd - fitted.width()) / 2, (hd - fitted.height()) / 2,
                                 std::max(1, fitted.width()), std::max(1, fitted.height()));
                }
                const QImage scaled =
                    picture.scaled(dest.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
                if (square && dest.size() == QSize(wd, hd))
                    return scaled.convertToFormat(QImage::Format_ARGB32_Premultiplied);
                QImage out(wd, hd, QImage::Format_ARGB32_Premultiplied);
                out.fill(Qt::transparent);
                QPainter ip(&out);
                ip.drawImage(dest.topLeft(), scaled);
                if (!square)
                    cut_to(ip, rounded_path(QRectF(0, 0, wd / scale, hd / scale), r), scale);
                return out;
            },
            src);
        p_->drawImage(qrect(nd.bounds), img, QRectF(0, 0, wd, hd));
    }

    // Clears what lies outside `shape` (logical units at `scale`), with
    // smooth edges.
    static void cut_to(QPainter& ip, const QPainterPath& shape, float scale) {
        ip.save();
        ip.setRenderHint(QPainter::Antialiasing, true);
        ip.setPen(Qt::NoPen);
        ip.setCompositionMode(QPainter::CompositionMode_DestinationOut);
        ip.scale(scale, scale);
        QPainterPath outside;
        outside.addRect(shape.boundingRect().adjusted(-1, -1, 1, 1));
        outside.addPath(shape);
        outside.setFillRule(Qt::OddEvenFill);
        ip.fillPath(outside, Qt::black);
        ip.restore();
    }

    void svg(const LayoutNode& nd) {
        const Rect box = content_box(nd);
        if (box.empty())
            return;
        const ObjectFit fit = nd.style->fit.value_or(ObjectFit::Contain);
        const int wd = std::max(1, static_cast<int>(std::lround(box.width * scale_)));
        const int hd = std::max(1, static_cast<int>(std::lround(box.height * scale_)));
        std::string key = "svg";
        append(key, wd);
        append(key, hd);
        append(key, fit);
        key += nd.element->text;
        const QImage& img = cache_.get(std::move(key), [&] {
            QImage out(wd, hd, QImage::Format_ARGB32_Premultiplied);
            out.fill(Qt::transparent);
            QSvgRenderer renderer(svg_for_qt(nd.element->text));
            if (renderer.isValid()) {
                QRectF dest(0, 0, wd, hd);
                QSizeF own = renderer.viewBoxF().size();
                if (own.isEmpty())
                    own = renderer.defaultSize();
                if (fit == ObjectFit::Contain && !own.isEmpty()) {
                    const QSizeF fitted = own.scaled(dest.size(), Qt::KeepAspectRatio);
                    dest = QRectF((wd - fitted.width()) / 2, (hd - fitted.height()) / 2,
                                  fitted.width(), fitted.height());
                }
                QPainter ip(&out);
                ip.setRenderHint(QPainter::Antialiasing, true);
                renderer.render(&ip, dest);
            }
            return out;
        });
        p_->drawImage(qrect(box), img, QRectF(0, 0, wd, hd));
    }

    void custom(int n) {
        const LayoutNode& nd = at(n);
        if (!nd.element->custom)
            return;
        const ResolvedTextStyle& ts = tree_.text_styles[static_cast<std::size_t>(nd.text_style)];
        const ElementContext cx{ts, scale_, text_engine::line_height(ts)};
        p_->save();
        nd.element->custom->prepaint(nd.bounds, cx);
        Canvas canvas(*p_, scale_);
        nd.element->custom->paint(nd.bounds, canvas, cx);
        p_->restore();
    }

    QPainter* p_;
    const LayoutTree& tree_;
    Rect region_;
    PaintCache::Impl& cache_;
    float scale_;
    Rect current_clip_;
    float opacity_ = 1;  // of the element being painted, within the current layer
    int depth_ = 0;      // layers open
};

}  // namespace

void paint_tree(QPainter& painter, const LayoutTree& tree, const Rect& region, PaintCache& cache) {
    Painter(painter, tree, region, cache.impl()).run();
}

// ----- Canvas -----

void Canvas::fill_rect(const Rect& rect, Rgba color) {
    fill_solid(painter_, qrect(rect), qcolor(color));
}

void Canvas::stroke_rect(const Rect& r, float width, Rgba color) {
    const QColor c = qcolor(color);
    fill_solid(painter_, QRectF(r.x, r.y, r.width, width), c);
    fill_solid(painter_, QRectF(r.x, r.bottom() - width, r.width, width), c);
    const float inner = r.height - 2 * width;
    if (inner <= 0)
        return;
    fill_solid(painter_, QRectF(r.x, r.y + width, width, inner), c);
    fill_solid(painter_, QRectF(r.right() - width, r.y + width, width, inner), c);
}

void Canvas::line(Point from, Point to, float width, Rgba color) {
    QPen pen(qcolor(color));
    pen.setWidthF(width);
    pen.setCapStyle(Qt::FlatCap);
    painter_.save();
    painter_.setRenderHint(QPainter::Antialiasing, true);
    painter_.setPen(pen);
    painter_.drawLine(QPointF(from.x, from.y), QPointF(to.x, to.y));
    painter_.restore();
}

void Canvas::push_clip(const Rect& rect) {
    painter_.save();
    painter_.setClipRect(qrect(rect), Qt::IntersectClip);
}

void Canvas::pop_clip() {
    painter_.restore();
}

}  // namespace ui
