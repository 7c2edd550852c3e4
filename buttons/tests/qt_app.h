// One offscreen QApplication for the widget tests of this executable.
#pragma once

#include <QApplication>

#include <cstdlib>

namespace tovarin::buttons::testing {

inline QApplication& qtApp() {
    static int argc = 1;
    static char name[] = "btnmon_widget_tests";
    static char* argv[] = {name, nullptr};
    if (std::getenv("DISPLAY") == nullptr || std::getenv("QT_QPA_PLATFORM") == nullptr)
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Kept for the whole process (never destroyed) so Qt's caches stay reachable at exit.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

} // namespace tovarin::buttons::testing
