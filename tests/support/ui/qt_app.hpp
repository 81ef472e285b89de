// A Qt application for UI tests (offscreen under CTest) with the pinned
// test font: DejaVu Sans from fonts-dejavu-core, registered from its bytes
// and set as the system UI font, so text measurements are the same on
// every machine.
#pragma once

#include <functional>

namespace test_support {

inline constexpr const char* kPinnedFontFamily = "DejaVu Sans";

// Creates the application once per process and registers the pinned font.
void ensure_qt_app();

// Runs the event loop until `done` holds or `timeout_ms` passes; answers
// whether it held.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 5000);

}  // namespace test_support
