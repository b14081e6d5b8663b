#pragma once

#include <string>

#include "support/SpawnedProcess.h"

// Drives the token-emulator program of the build tree (for the runtime
// directory of the test's environment); stops its server when destroyed.
class TokenEmulator {
public:
    TokenEmulator() = default;
    ~TokenEmulator() { Stop(); }
    TokenEmulator(const TokenEmulator &) = delete;
    TokenEmulator &operator=(const TokenEmulator &) = delete;

    // The location id printed by "plug", or empty on failure.
    std::string Plug(const std::string &model, const std::string &location = {}, const std::string &state = {})
    {
        std::vector<std::string> argv = {VARNEX_TOKEN_EMULATOR, "plug", "--model", model};
        if (!location.empty())
            argv.insert(argv.end(), {"--location", location});
        if (!state.empty())
            argv.insert(argv.end(), {"--state", state});
        std::string out;
        if (RunProgram(argv, &out) != 0)
            return {};
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    int Run(const std::vector<std::string> &args, std::string *out = nullptr)
    {
        std::vector<std::string> argv = {VARNEX_TOKEN_EMULATOR};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv, out);
    }

    bool Unplug(const std::string &location) { return Run({"unplug", location}) == 0; }

    // The n-th command of an instruction (hexadecimal, "D6") from now on is
    // answered with the status word ("6581"), unexecuted.
    bool FailNth(const std::string &location, const std::string &ins, unsigned n, const std::string &sw)
    {
        return Run({"fault", location, "nth", ins, std::to_string(n), sw}) == 0;
    }
    // The n-th command of an instruction pulls the token instead.
    bool RemoveAt(const std::string &location, const std::string &ins, unsigned n)
    {
        return Run({"fault", location, "remove-at", ins, std::to_string(n)}) == 0;
    }
    void Stop() { Run({"stop"}); }
};
