// GoogleTest main for the window tests: one QApplication on the offscreen
// platform, and the build tree's resource directory.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

#include "WindowResources.h"

int main(int argc, char **argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    WindowResources::SetDirectory(std::string(VARNEX_TEST_BINARY_DIR) + "/share/Promptory/");
    return RUN_ALL_TESTS();
}
