#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TestTokenSettings.h"
#include "support/SpawnedProcess.h"

// The values of an emulated personalised first-model token; the defaults
// are the settings' test values, which the emulator uses for an option
// left out.
struct PersonalisedToken {
    std::string label = VARNEX_TEST_TOKEN_LABEL;
    std::string soPin = VARNEX_TEST_SO_PIN;
    std::string userPin = VARNEX_TEST_USER_PIN;
    unsigned soTries = VARNEX_TEST_SO_TRIES;
    unsigned userTries = VARNEX_TEST_USER_TRIES;
    unsigned rsaKeyFiles = VARNEX_TEST_RSA_KEY_FILES;
    unsigned sm2KeyFiles = VARNEX_TEST_SM2_KEY_FILES;
    unsigned publicZone = VARNEX_TEST_PUBLIC_ZONE;
    unsigned privateZone = VARNEX_TEST_PRIVATE_ZONE;

    // Every value as a "plug" option.
    std::vector<std::string> Options() const
    {
        const auto pair = [](unsigned a, unsigned b) { return std::to_string(a) + "," + std::to_string(b); };
        return {"--personalised", "--label", label, "--so-pin", soPin, "--user-pin", userPin,
                "--tries", pair(soTries, userTries), "--key-files", pair(rsaKeyFiles, sm2KeyFiles),
                "--zones", pair(publicZone, privateZone)};
    }
};

// Drives the token-emulator program of the build tree (for the runtime
// directory of the test's environment); stops its server when destroyed.
// Tokens plugged without a named state file keep their state in a folder of
// this object's own, removed with it, so that no test meets a card an
// earlier one left behind; a re-plug at the same location finds its card.
class TokenEmulator {
public:
    TokenEmulator()
    {
        std::string pattern = std::filesystem::temp_directory_path() / "varnex-states.XXXXXX";
        if (mkdtemp(pattern.data()))
            states_ = pattern;
    }
    ~TokenEmulator()
    {
        Stop();
        if (!states_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(states_, ignored);
        }
    }
    TokenEmulator(const TokenEmulator &) = delete;
    TokenEmulator &operator=(const TokenEmulator &) = delete;

    // The location id printed by "plug", or empty on failure.
    std::string Plug(const std::string &model, const std::string &location = {}, const std::string &state = {},
                     const std::vector<std::string> &options = {})
    {
        std::vector<std::string> argv = {VARNEX_TOKEN_EMULATOR, "plug", "--model", model};
        if (!location.empty())
            argv.insert(argv.end(), {"--location", location});
        const std::string file = state.empty() ? OwnStateFile(location, options) : state;
        if (!file.empty())
            argv.insert(argv.end(), {"--state", file});
        argv.insert(argv.end(), options.begin(), options.end());
        std::string out;
        if (RunProgram(argv, &out) != 0)
            return {};
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        if (state.empty())
            ownStates_[out] = file;
        return out;
    }

    // The folder of the state files this object names.
    const std::string &StateFolder() const { return states_; }

    int Run(const std::vector<std::string> &args, std::string *out = nullptr)
    {
        std::vector<std::string> argv = {VARNEX_TOKEN_EMULATOR};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv, out);
    }

    bool Unplug(const std::string &location) { return Run({"unplug", location}) == 0; }

    // A first-model token as this system's card initialisation leaves it.
    std::string PlugPersonalised(const std::string &location = {}, const std::string &state = {},
                                 const PersonalisedToken &token = {})
    {
        return Plug("k7", location, state, token.Options());
    }

    // The token's card as it is now, as a new state file to plug copies of.
    bool Save(const std::string &location, const std::string &file) { return Run({"save", location, file}) == 0; }

    // The card's file tree, one line per file.
    std::string Files(const std::string &location)
    {
        std::string out;
        return Run({"files", location}, &out) == 0 ? out : std::string();
    }
    // One elementary file's bytes (file id in hexadecimal, "A001"); empty
    // when there is no such file.
    std::vector<uint8_t> FileBytes(const std::string &location, const std::string &fid)
    {
        std::string hex;
        std::vector<uint8_t> bytes;
        if (Run({"files", location, fid}, &hex) != 0)
            return bytes;
        for (size_t i = 0; i + 1 < hex.size() && hex[i] != '\n'; i += 2)
            bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        return bytes;
    }

    // The token's APDU log, one line per command: "CLA INS P1 P2 Lc=N
    // Le=N|- SW=XXXX [data=HEX]".
    std::vector<std::string> Log(const std::string &location)
    {
        std::string out;
        std::vector<std::string> lines;
        if (Run({"log", location}, &out) != 0)
            return lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // The APDUs the token has answered since it was plugged in (the
    // "total N" of count); 0 when it cannot be read.
    uint64_t ApduTotal(const std::string &location)
    {
        std::string out;
        if (Run({"count", location}, &out) != 0 || out.compare(0, 6, "total ") != 0)
            return 0;
        return std::stoull(out.substr(6));
    }
    bool ClearLog(const std::string &location) { return Run({"log", location, "clear"}) == 0; }
    // Log lines of one instruction byte ("B0").
    std::vector<std::string> LogOf(const std::string &location, const std::string &ins)
    {
        std::vector<std::string> lines;
        for (const std::string &line : Log(location))
            if (line.size() > 5 && line.compare(3, 2, ins) == 0)
                lines.push_back(line);
        return lines;
    }

    bool Option(const std::string &location, const std::string &name, const std::string &value)
    {
        return Run({"option", location, name, value}) == 0;
    }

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

private:
    // The state file a plug without one gets: the location's earlier one,
    // else a new one; a personalised card replaces what it held.
    std::string OwnStateFile(const std::string &location, const std::vector<std::string> &options)
    {
        if (states_.empty())
            return {};
        std::string file;
        if (!location.empty()) {
            char name[16];
            std::snprintf(name, sizeof name, "%08lx", std::strtoul(location.c_str(), nullptr, 16));
            if (auto it = ownStates_.find(name); it != ownStates_.end())
                file = it->second;
        }
        if (file.empty())
            file = states_ + "/token-" + std::to_string(++made_) + ".state";
        if (std::find(options.begin(), options.end(), "--personalised") != options.end())
            std::remove(file.c_str());
        return file;
    }

    std::string states_;
    std::map<std::string, std::string> ownStates_;  // location id -> state file
    unsigned made_ = 0;
};
