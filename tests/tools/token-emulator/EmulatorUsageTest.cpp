// The emulator's usage text, its README and its parsers hold to one table:
// every word the table lists is in --help and in the README's copy of it,
// and the models it names take it; words it does not list are refused.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CommandTable.h"
#include "support/TokenEmulator.h"

namespace {

std::vector<std::string> Words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A line of the usage text that starts with the word (after the indent and
// the personalisation mark).
bool ListsWord(const std::string &usage, const std::string &word)
{
    return usage.find("\n  " + word + " ") != std::string::npos ||
           usage.find("\n  " + word + "\n") != std::string::npos ||
           usage.find("\n  * " + word + " ") != std::string::npos;
}

TEST(EmulatorUsage, HelpAndTheReadmeListEveryWordOfTheTables)
{
    TokenEmulator emulator;
    std::string usage;
    ASSERT_EQ(emulator.Run({"--help"}, &usage), 0);
    EXPECT_EQ(usage, cli::UsageText());
    for (const cli::Command &c : cli::Commands())
        EXPECT_TRUE(ListsWord(usage, c.verb)) << c.verb;
    for (const cli::PlugOption &o : cli::PlugOptions())
        EXPECT_TRUE(ListsWord(usage, o.name)) << o.name;
    for (const cli::Setting &s : cli::Settings())
        EXPECT_TRUE(ListsWord(usage, s.name)) << s.verb << " " << s.name;
    const std::string readme = ReadFile(EMULATOR_README);
    EXPECT_NE(readme.find("```text\n" + usage + "```\n"), std::string::npos)
        << "the README's usage block differs from token-emulator --help";
}

TEST(EmulatorUsage, EveryModelTakesTheSettingsTheTableGivesIt)
{
    TokenEmulator emulator;
    struct Model {
        const char *name;
        const char *location;
        uint8_t bit;
    };
    for (const auto &[model, at, bit] : {Model{"k7", "71", cli::kK7}, Model{"mass", "72", cli::kBanking},
                                         Model{"hid", "73", cli::kBanking}}) {
        const std::string location = emulator.Plug(model, at);
        ASSERT_FALSE(location.empty()) << model;
        for (const cli::Setting &s : cli::Settings()) {
            if (!(s.models & bit))
                continue;
            std::vector<std::string> args = {s.verb, location, s.name};
            for (const std::string &w : Words(s.example))
                args.push_back(w);
            std::string out;
            EXPECT_EQ(emulator.Run(args, &out), 0) << model << ": " << s.verb << " " << s.name << " " << s.example;
            EXPECT_EQ(emulator.Run({"fault", location, "clear"}), 0);
        }
        // Names the table lacks, and the wrong number of words, are the
        // command line's usage error.
        EXPECT_EQ(emulator.Run({"option", location, "no-such-option", "on"}), 2);
        EXPECT_EQ(emulator.Run({"fault", location, "no-such-fault"}), 2);
        EXPECT_EQ(emulator.Run({"fault", location, "delay"}), 2);
        EXPECT_EQ(emulator.Run({"unplug", location, "extra"}), 2);
        EXPECT_EQ(emulator.Run({"plug", "--model", model, "--no-such-option", "x"}), 2);
        EXPECT_TRUE(emulator.Unplug(location));
    }
}

} // namespace
