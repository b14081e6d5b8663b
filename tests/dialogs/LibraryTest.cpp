// libPromptory.so as hosts load it: its exported symbols, a host without a
// display, a host without an application object, a host with a rule of its
// own.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "support/SpawnedProcess.h"

namespace {

// Both paths are macros that the build has to define.
const std::string kLibrary = PROMPTORY_LIBRARY_PATH;
const std::string kClients = PROMPTORY_CLIENT_DIR;

// A set drops order, repeats and empty lines, so neither the tool's sorting nor the layout of the
// list matters.
std::set<std::string> Lines(const std::string &text)
{
    std::set<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty())
            lines.insert(line);
    }
    return lines;
}

TEST(PromptoryLibrary, ExportsExactlyItsList)
{
    std::string output;
    // Reads the dynamic symbol table and prints bare names of defined symbols, ready to compare
    // with the list. An extra export fails the test just as a lost one does.
    ASSERT_EQ(RunProgram({"/usr/bin/nm", "-D", "--defined-only", "--format=just-symbols", kLibrary}, &output), 0);
    std::ifstream expectedFile(PROMPTORY_EXPORTS_FILE);
    std::stringstream expected;
    expected << expectedFile.rdbuf();
    EXPECT_EQ(Lines(output), Lines(expected.str()));
}

TEST(PromptoryLibrary, WithoutADisplayPinWindowsCancelAndThePressCallWaitsForItsClose)
{
    // A process has one application object and one display setup, so each kind of host runs as its
    // own program and reports success by exit status 0.
    EXPECT_EQ(RunProgram({kClients + "/promptory_no_display_client", kLibrary}), 0);
}

TEST(PromptoryLibrary, AnApplicationWithoutWidgetsIsTreatedAsNoDisplay)
{
    // The same client with an extra argument that selects the application without widgets.
    EXPECT_EQ(RunProgram({kClients + "/promptory_no_display_client", kLibrary, "core"}), 0);
}

TEST(PromptoryLibrary, AHostWithoutAnApplicationGetsTheFrameworksGuiThread)
{
    EXPECT_EQ(RunProgram({kClients + "/promptory_own_gui_thread_client", kLibrary}), 0);
}

TEST(PromptoryLibrary, AHostsOwnIntensityCheckDoesNotReplaceTheFrameworksRule)
{
    EXPECT_EQ(RunProgram({kClients + "/promptory_own_intensity_check_host"}), 0);
}

} // namespace
