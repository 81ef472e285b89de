// The drawing benchmarks' toolkit: one application on the offscreen
// platform, made by the first benchmark that needs it.
#pragma once

#include <QCoreApplication>
#include <QGuiApplication>

namespace bench {

// Makes the application unless one exists; true when this call made it, so
// the caller sets up its fonts once.
inline bool start_offscreen_app() {
    if (QCoreApplication::instance() != nullptr)
        return false;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "walkora-bench";
    static char* argv[] = {name, nullptr};
    new QGuiApplication(argc, argv);
    return true;
}

}  // namespace bench
