#pragma once

#include <string>
#include <vector>

// Command table of the peer program. Each command is one line on standard
// input: a name and words separated by blanks; its handler returns the one
// line the peer prints: "ok" and words, or "err" and a reason.
using PeerArgs = std::vector<std::string>;
using PeerHandler = std::string (*)(const PeerArgs &args);

class PeerCommands {
public:
    static void Register(const char *name, PeerHandler handler);
    static std::string Run(const std::string &line);
};

// Registers a command from a file of commands:
//   static PeerCommand pid("pid", [](const PeerArgs &) { return PeerOk({...}); });
struct PeerCommand {
    PeerCommand(const char *name, PeerHandler handler) { PeerCommands::Register(name, handler); }
};

std::string PeerOk(const std::vector<std::string> &words = {});
std::string PeerErr(const std::string &reason);
// Argument i as a number; false when missing or not a number.
bool PeerNumber(const PeerArgs &args, size_t i, long long *value);
