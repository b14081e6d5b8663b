// Peer process of the multi-process tests: obeys one command per line on
// standard input and answers each with one line on standard output.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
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

namespace {

// Obeys commands until "exit" or the end of the input; the exit code.
int Serve()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("exit", 0) == 0) {
            int code = line.size() > 5 ? std::stoi(line.substr(5)) : 0;
            std::cout << "ok" << std::endl;
            return code;
        }
        if (line == "leader-exit") {
            // The main thread ends and another one serves on, as in a
            // program whose main thread leaves with pthread_exit.
            std::cout << "ok" << std::endl;
            pthread_t serving;
            if (pthread_create(&serving, nullptr, [](void *) -> void * { std::exit(Serve()); }, nullptr) == 0)
                pthread_exit(nullptr);
            continue;
        }
        std::cout << PeerCommands::Run(line) << std::endl;
    }
    return 0;
}

} // namespace

int main() { return Serve(); }
