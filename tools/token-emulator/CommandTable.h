#pragma once

#include <cstdint>
#include <span>
#include <string>

// The emulator's command line in one place: the command line's parser and
// its usage text both read these tables, so neither can know a word the
// other does not.
namespace cli {

// Which token models take a word.
enum Models : uint8_t { kK7 = 1, kBanking = 2, kEveryModel = kK7 | kBanking };

// A verb and the words after it.
struct Command {
    const char *verb;
    const char *arguments;  // for the usage text
    int minWords;           // words after the verb
    int maxWords;
    int pathWord;           // 1-based word made an absolute path; 0 none
    uint8_t models;
    const char *note;
};

// An option of "plug".
struct PlugOption {
    const char *name;
    const char *value;  // nullptr: a switch
    bool personalisation;  // only after --personalised
    uint8_t models;
    const char *note;
};

// A NAME of "option LOCATION NAME VALUE" or "fault LOCATION NAME [ARG...]".
struct Setting {
    const char *verb;  // "option" or "fault"
    const char *name;
    const char *arguments;  // for the usage text
    int minWords;           // words after the name
    int maxWords;
    uint8_t models;
    const char *example;  // arguments the models take, for the tests
    const char *note;
};

std::span<const Command> Commands();
std::span<const PlugOption> PlugOptions();
std::span<const Setting> Settings();

const Command *FindCommand(const std::string &verb);
const PlugOption *FindPlugOption(const std::string &name);
const Setting *FindSetting(const std::string &verb, const std::string &name);

// The usage text of "token-emulator --help", made from the tables.
std::string UsageText();

}  // namespace cli
