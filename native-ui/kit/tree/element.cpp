/*
 * Makes the element kinds that carry a payload: each builder sets the kind and fills the fields
 * that go with it, an SVG document sharing the text field. A paint callback becomes a custom
 * element through CanvasElement, and the CustomElement defaults at the end let such a class
 * override paint alone.
 */
#include "native-ui/kit/tree/element.hpp"

#include "native-ui/kit/tree/canvas.hpp"

namespace ui {
namespace {

class CanvasElement final : public CustomElement {
  public:
    explicit CanvasElement(std::function<void(const Rect&, Canvas&)> paint)
        : paint_(std::move(paint)) {}
    void paint(const Rect& bounds, Canvas& canvas, const ElementContext&) override {
        // Calling an empty std::function throws, so a canvas without a callback draws nothing.
        if (paint_)
            paint_(bounds, canvas);
    }

  private:
    std::function<void(const Rect&, Canvas&)> paint_;
};

}  // namespace

std::string glyph_text(char32_t cp) {
    std::string out;
    // Surrogates and values past 0x10FFFF have no UTF-8 form and give an empty string; the last
    // branch relies on this bound.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

Element image(ImageRef img) {
    Element e;
    e.kind = Element::Kind::Image;
    e.image = std::move(img);
    return e;
}

Element svg(std::string document) {
    Element e;
    e.kind = Element::Kind::Svg;
    e.text = std::move(document);
    return e;
}

Element custom(std::shared_ptr<CustomElement> element) {
    Element e;
    e.kind = Element::Kind::Custom;
    e.custom = std::move(element);
    return e;
}

Element canvas(std::function<void(const Rect&, Canvas&)> paint) {
    return custom(std::make_shared<CanvasElement>(std::move(paint)));
}

Element view(std::shared_ptr<View> v) {
    Element e;
    e.kind = Element::Kind::View;
    e.view = std::move(v);
    return e;
}

Element anchored(std::function<std::optional<AnchorPlacement>()> place, Element child) {
    Element e;
    e.kind = Element::Kind::Anchored;
    e.anchor = std::move(place);
    e.children.push_back(std::move(child));
    return e;
}

void CustomElement::request_layout(Style&, const ElementContext&) {}
void CustomElement::prepaint(const Rect&, const ElementContext&) {}
// CanvasElement keeps this answer, since two std::function values cannot be compared; LookCanvas
// can compare its look and function pointer.
bool CustomElement::paints_like(const CustomElement&) const {
    return false;
}

}  // namespace ui
