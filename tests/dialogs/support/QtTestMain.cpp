// GoogleTest main for the window tests: one QApplication on the offscreen
// platform, and the build tree's resource directory.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

#include "WindowResources.h"

// Qt's own worker threads (text layout of the transaction window) hand
// memory to each other with futex-based locks that ThreadSanitizer cannot
// see; its allocations are not ours to check.
extern "C" __attribute__((visibility("default"))) const char *__tsan_default_suppressions()
{
    return "called_from_lib:libQt6Gui.so.6\ncalled_from_lib:libQt6Core.so.6\n";
}

int main(int argc, char **argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    WindowResources::SetDirectory(std::string(VARNEX_TEST_BINARY_DIR) + "/share/Promptory/");
    return RUN_ALL_TESTS();
}
