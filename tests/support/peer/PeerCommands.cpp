/*
 * Keeps a table from command name to handler, filled by static PeerCommand objects, and frames
 * each handler's result as one "ok" or "err" line.
 */
#include "PeerCommands.h"

#include <cstdlib>
#include <map>
#include <sstream>

namespace {

std::map<std::string, PeerHandler> &Table()
{
    // Built on first use, so registrations work in whatever order the source files' static objects
    // are constructed.
    static std::map<std::string, PeerHandler> table;
    return table;
}

} // namespace

void PeerCommands::Register(const char *name, PeerHandler handler) { Table()[name] = handler; }

std::string PeerCommands::Run(const std::string &line)
{
    std::istringstream in(line);
    PeerArgs words;
    for (std::string word; in >> word;)
        words.push_back(word);
    if (words.empty())
        return PeerErr("empty");
    auto it = Table().find(words[0]);
    if (it == Table().end())
        return PeerErr("unknown-command");
    return it->second(PeerArgs(words.begin() + 1, words.end()));
}

std::string PeerOk(const std::vector<std::string> &words)
{
    std::string line = "ok";
    for (const auto &w : words)
        line += " " + w;
    return line;
}

std::string PeerErr(const std::string &reason) { return "err " + reason; }

bool PeerNumber(const PeerArgs &args, size_t i, long long *value)
{
    if (i >= args.size() || args[i].empty())
        return false;
    // Base 0 reads "0x10" as 16 and "010" as 8; "12x" returns false, but value has already become
    // 12.
    char *end = nullptr;
    *value = strtoll(args[i].c_str(), &end, 0);
    return end != nullptr && *end == '\0';
}
