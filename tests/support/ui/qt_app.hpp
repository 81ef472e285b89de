// A Qt application for UI tests (offscreen under CTest) with the pinned
// test font: DejaVu Sans from fonts-dejavu-core, registered from its bytes
// and set as the system UI font, so text measurements are the same on
// every machine.
#pragma once

namespace test_support {

inline constexpr const char* kPinnedFontFamily = "DejaVu Sans";

// Creates the application once per process and registers the pinned font.
void ensure_qt_app();

}  // namespace test_support
