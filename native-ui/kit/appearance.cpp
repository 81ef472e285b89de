/*
 * Decides whether the interface is dark and tells observers when that changes. A platform source
 * supplies the system setting, an override can outrank it, and both end in one refresh that caches
 * the effective value and notifies only when it differs. Reduced motion is a separate flag with
 * its own observers, set by callers rather than read from the source.
 */
#include "kit/appearance.hpp"

#include <utility>

#include "kit/platform/appearance.hpp"

namespace ui {
namespace {

struct AppearanceState {
    std::shared_ptr<platform::AppearanceSource> source;
    std::optional<bool> override_dark;
    bool effective = false;
    ObserverList<bool> observers;
    bool reduced_motion = false;
    ObserverList<bool> motion_observers;
};

AppearanceState& state() {
    static auto& s = *new AppearanceState;
    return s;
}

void refresh() {
    AppearanceState& s = state();
    // An override of false still wins: with a dark system it gives light. With neither override
    // nor source the result is light.
    const bool now = s.override_dark ? *s.override_dark : (s.source && s.source->dark());
    if (now == s.effective)
        return;
    s.effective = now;
    s.observers.notify(now);
}

void attach(std::shared_ptr<platform::AppearanceSource> source) {
    AppearanceState& s = state();
    // The old source may have other owners, so without this its later changes would still call
    // refresh.
    if (s.source)
        s.source->set_listener(nullptr);
    s.source = std::move(source);
    if (s.source)
        s.source->set_listener([](bool) { refresh(); });
    refresh();
}

platform::AppearanceSource* source() {
    if (!state().source)
        attach(platform::make_portal_appearance_source());
    return state().source.get();
}

}  // namespace

bool system_dark() {
    return source()->dark();
}

bool appearance_dark() {
    source();
    return state().effective;
}

void set_appearance_override(std::optional<bool> dark) {
    source();
    state().override_dark = dark;
    refresh();
}

std::optional<bool> appearance_override() {
    return state().override_dark;
}

Subscription on_appearance_change(std::function<void(bool)> observer) {
    // Attaching first means the refresh that picks up the initial system setting does not reach
    // this observer as a change.
    source();
    return state().observers.add(std::move(observer));
}

void set_appearance_source(std::shared_ptr<platform::AppearanceSource> source) {
    attach(std::move(source));
}

bool reduced_motion() {
    return state().reduced_motion;
}

void set_reduced_motion(bool reduced) {
    AppearanceState& s = state();
    if (s.reduced_motion == reduced)
        return;
    s.reduced_motion = reduced;
    s.motion_observers.notify(reduced);
}

Subscription on_reduced_motion_change(std::function<void(bool)> observer) {
    return state().motion_observers.add(std::move(observer));
}

}  // namespace ui
