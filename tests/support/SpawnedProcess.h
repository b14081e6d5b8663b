#pragma once

#include <sys/types.h>

#include <csignal>

#include <chrono>
#include <string>
#include <vector>

// Runs a program to its end with posix_spawn and returns its exit status
// (-1 when it could not run or was killed); its standard output goes to
// *output when given.
int RunProgram(const std::vector<std::string> &argv, std::string *output = nullptr);

// A child process started with posix_spawn, talking over pipes on its
// standard input and output, one line at a time.
class SpawnedProcess {
public:
    SpawnedProcess() = default;
    ~SpawnedProcess();
    SpawnedProcess(const SpawnedProcess &) = delete;
    SpawnedProcess &operator=(const SpawnedProcess &) = delete;

    bool Start(const std::vector<std::string> &argv);
    bool WriteLine(const std::string &line);
    // The next line (without its newline); false on time-out or end.
    bool ReadLine(std::string *line, std::chrono::milliseconds timeout);
    void Kill(int signal = SIGKILL);
    // Waits for the end; the exit status, or 128 + the signal that ended it.
    int Wait();
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
};
