#pragma once

// The scripted prompt helper of the PIN channel's tests (see
// support/FakePinHelperMain.cpp): its script and log in the runtime
// directory, and the two helper paths, which are the fake under two names.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ipc/RuntimeDirectory.h"
#include "drivers/dialog/HelperAppChannel.h"

class FakePinHelper {
public:
    using Lines = std::vector<std::string>;

    FakePinHelper()
    {
        EXPECT_EQ(RuntimeDirectory::Get(&dir_), 0u);
        script_ = dir_ + "/helper-script";
        log_ = dir_ + "/helper-log";
        std::filesystem::remove(log_);
        for (const char *name : {"banking-helper", "general-helper"}) {
            std::filesystem::remove(dir_ + "/" + name);
            std::filesystem::create_symlink(FAKE_PIN_HELPER_PATH, dir_ + "/" + name);
        }
        setenv("VARNEX_TEST_HELPER_SCRIPT", script_.c_str(), 1);
        setenv("VARNEX_TEST_HELPER_LOG", log_.c_str(), 1);
    }

    // The lines the next starts play, counted from the first start after.
    void Script(const Lines &lines)
    {
        std::filesystem::remove(log_);
        std::ofstream out(script_, std::ios::trunc);
        for (const std::string &line : lines)
            out << line << "\n";
    }

    HelperChannelSettings Settings(std::chrono::milliseconds timeout = std::chrono::hours(1)) const
    {
        HelperChannelSettings settings = HelperChannelSettings::Defaults();
        settings.bankingHelper = dir_ + "/banking-helper";
        settings.generalHelper = dir_ + "/general-helper";
        settings.messageTimeout = timeout;
        settings.refreshPause = std::chrono::milliseconds(0);
        return settings;
    }

    // The log, once it has `count` lines (a helper started last may still
    // be writing its own); a hang fails through the test's time-out.
    Lines Log(size_t count = 0) const
    {
        for (;;) {
            Lines lines;
            std::ifstream in(log_);
            for (std::string line; std::getline(in, line);)
                lines.push_back(line);
            if (lines.size() >= count)
                return lines;
            usleep(1000);
        }
    }
    bool Started() const { return std::filesystem::exists(log_); }
    const std::string &Dir() const { return dir_; }

private:
    std::string dir_;
    std::string script_;
    std::string log_;
};
