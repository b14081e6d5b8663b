#pragma once

// What the stub manager (StubManager.cpp) recorded: one line per start in
// "<path>.starts".
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

inline unsigned StubManagerStarts(const std::string &managerPath)
{
    std::ifstream in(managerPath + ".starts");
    unsigned lines = 0;
    for (std::string line; std::getline(in, line);)
        ++lines;
    return lines;
}

// Waits for the n-th start; false when it does not come or more came.
inline bool StubManagerStartsReach(const std::string &managerPath, unsigned n)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (StubManagerStarts(managerPath) < n && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return StubManagerStarts(managerPath) == n;
}
