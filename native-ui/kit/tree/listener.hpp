// Callbacks bound to a view without keeping it alive: window observers,
// timer tasks, field events and element listeners that may run after the
// view is gone. Once the view is destroyed the callback does nothing.
//
//   subscriptions.push_back(window.on_activation_change(
//       ui::listener(*this, &NativeUi::on_window_activation_change)));
//   tick = ui::schedule_after(delay, ui::listener(clock, &SessionClock::tick));
//
// The callback accepts the arguments of the method (or of the callable,
// after the view) and answers nothing. Bound to a shared_ptr, the view is
// kept alive while the call runs; bound to a reference (usable inside the
// view's own constructor), the view's lifetime() is checked first. UI
// thread only.
#pragma once

#include <concepts>
#include <memory>
#include <utility>

#include "native-ui/kit/tree/view.hpp"

namespace ui {

template <typename V, typename C, typename R, typename... Params>
    requires std::derived_from<V, C>
auto listener(const std::shared_ptr<V>& view, R (C::*method)(Params...)) {
    return [weak = std::weak_ptr<V>(view), method](auto&&... args) {
        if (const std::shared_ptr<V> v = weak.lock())
            (void)((*v).*method)(std::forward<decltype(args)>(args)...);
    };
}

template <typename V, typename C, typename R, typename... Params>
    requires std::derived_from<V, C> && std::derived_from<V, View>
auto listener(V& view, R (C::*method)(Params...)) {
    return [alive = view.lifetime(), v = &view, method](auto&&... args) {
        if (!alive.expired())
            (void)(v->*method)(std::forward<decltype(args)>(args)...);
    };
}

// A callable that receives the view first: listener(view, [](V& v, bool on) {...}).
template <typename V, typename F>
    requires(!std::is_member_function_pointer_v<F>)
auto listener(const std::shared_ptr<V>& view, F callable) {
    return [weak = std::weak_ptr<V>(view), callable = std::move(callable)](auto&&... args) {
        if (const std::shared_ptr<V> v = weak.lock())
            (void)callable(*v, std::forward<decltype(args)>(args)...);
    };
}

template <typename V, typename F>
    requires(!std::is_member_function_pointer_v<F>) && std::derived_from<V, View>
auto listener(V& view, F callable) {
    return [alive = view.lifetime(), v = &view, callable = std::move(callable)](auto&&... args) {
        if (!alive.expired())
            (void)callable(*v, std::forward<decltype(args)>(args)...);
    };
}

}  // namespace ui
