/*
 * Combines the platform source's dark flag with an optional override into the appearance in force,
 * and tells observers when either result changes. A new source, a source's report and a new
 * override all end in refresh(), which recomputes from the shared state. Most entry points call
 * source() first, so the platform source is attached on first need. Reduced motion shares the
 * state but not this path.
 */
#include "native-ui/kit/window/appearance.hpp"

#include <utility>

#include "native-ui/kit/platform/appearance.hpp"

namespace ui {
namespace {

struct AppearanceState {
    std::shared_ptr<platform::AppearanceSource> source;
    std::optional<bool> override_dark;
    bool effective = false;
    ObserverList<bool> observers;
    bool system = false;  // as last reported by the source
    ObserverList<bool> system_observers;
    bool reduced_motion = false;
    ObserverList<bool> motion_observers;
};

AppearanceState& state() {
    // Never deleted, so code running during static destruction can still reach it.
    static auto& s = *new AppearanceState;
    return s;
}

void refresh() {
    AppearanceState& s = state();
    const bool system = s.source && s.source->dark();
    const bool system_changed = system != s.system;
    // Both results are stored before anyone is notified, so observers read current values. With
    // the override at false and the system turning dark, effective stays false and only
    // system_observers hear.
    s.system = system;
    const bool now = s.override_dark ? *s.override_dark : system;
    const bool changed = now != s.effective;
    s.effective = now;
    // The appearance in force first: windows redraw in it before views
    // hear of the system's.
    if (changed)
        s.observers.notify(now);
    if (system_changed)
        s.system_observers.notify(system);
}

void attach(std::shared_ptr<platform::AppearanceSource> source) {
    AppearanceState& s = state();
    // Others may still hold the old source; unhooked, it no longer triggers refreshes.
    if (s.source)
        s.source->set_listener(nullptr);
    s.source = std::move(source);
    if (s.source)
        s.source->set_listener([](bool) { refresh(); });
    refresh();
}

platform::AppearanceSource* source() {
    // After a null source was set, the next call attaches the portal again.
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
    source();
    return state().observers.add(std::move(observer));
}

Subscription on_system_appearance_change(std::function<void(bool)> observer) {
    source();
    return state().system_observers.add(std::move(observer));
}

void set_appearance_source(std::shared_ptr<platform::AppearanceSource> source) {
    attach(std::move(source));
}

bool reduced_motion() {
    return state().reduced_motion;
}

void set_reduced_motion(bool reduced) {
    AppearanceState& s = state();
    // An unchanged value notifies nobody.
    if (s.reduced_motion == reduced)
        return;
    s.reduced_motion = reduced;
    s.motion_observers.notify(reduced);
}

Subscription on_reduced_motion_change(std::function<void(bool)> observer) {
    return state().motion_observers.add(std::move(observer));
}

}  // namespace ui
