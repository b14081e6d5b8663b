#pragma once

// What the benchmarks share: tokens on the emulated bus of the runtime
// directory the benchmark runs in.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/TokenEmulator.h"

namespace bench {

// The emulator of this run; its server stops when the program ends.
inline TokenEmulator &Emulator()
{
    static TokenEmulator emulator;
    return emulator;
}

// Plugs or pulls first-model tokens until `count` are plugged in.
inline bool PlugTokens(size_t count)
{
    static std::vector<std::string> plugged;
    while (plugged.size() > count) {
        if (!Emulator().Unplug(plugged.back()))
            return false;
        plugged.pop_back();
    }
    while (plugged.size() < count) {
        std::string location = Emulator().Plug("k7");
        if (location.empty())
            return false;
        plugged.push_back(location);
    }
    return true;
}

// Waits (up to ten seconds) until `done` holds: device events reach a
// process asynchronously.
template <typename Condition> bool WaitFor(Condition done)
{
    for (int i = 0; i < 1000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

} // namespace bench
