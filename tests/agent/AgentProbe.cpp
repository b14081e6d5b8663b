// The agent's run with its log on standard output: module path, manager path.
#include <cstdio>

#include "AgentMain.h"

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    return RunAgent(argv[1], argv[2], [](const char *line) {
        std::printf("%s\n", line);
        std::fflush(stdout);
    });
}
