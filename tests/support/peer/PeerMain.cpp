// Peer process of the multi-process tests: obeys one command per line on
// standard input and answers each with one line on standard output.
#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>

#include "PeerCommands.h"

static PeerCommand g_pid("pid", [](const PeerArgs &) { return PeerOk({std::to_string(getpid())}); });
static PeerCommand g_echo("echo", [](const PeerArgs &args) { return PeerOk(args); });
static PeerCommand g_sleep("sleep", [](const PeerArgs &args) {
    long long ms = 0;
    if (!PeerNumber(args, 0, &ms) || ms < 0)
        return PeerErr("usage: sleep MS");
    usleep(static_cast<useconds_t>(ms) * 1000);
    return PeerOk();
});

int main()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("exit", 0) == 0) {
            int code = line.size() > 5 ? std::stoi(line.substr(5)) : 0;
            std::cout << "ok" << std::endl;
            return code;
        }
        std::cout << PeerCommands::Run(line) << std::endl;
    }
    return 0;
}
