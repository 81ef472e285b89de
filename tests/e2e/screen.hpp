// Pictures of the virtual display the end-to-end tests run on, kept as test
// artifacts. Test thread only.
#pragma once

#include <filesystem>
#include <string>

namespace e2e {

// The build's folder of this run's pictures and logs (artifacts/e2e/<name>),
// emptied of an earlier run's.
std::filesystem::path artifact_folder(const std::string& name);

// Saves the whole screen of $DISPLAY as a PNG file. False when the display
// cannot be read or the file cannot be written.
bool save_screenshot(const std::filesystem::path& file);

// Asks the window manager to maximise the managed window of process `pid`,
// as a double click on its title would. False while it has none.
bool maximize_window_of(int pid);
// Asks the window manager to bring the window of process `pid` to the
// front, as a click on it in a task bar would. False while it has none.
bool activate_window_of(int pid);

}  // namespace e2e
