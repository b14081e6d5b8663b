#pragma once

#include <sys/types.h>

#include <csignal>
#include <string>
#include <vector>

#include "support/SpawnedProcess.h"

// Test side of the peer program: starts one peer with posix_spawn (never a
// fork of the threaded test), sends it command lines and reads its answers
// with a time limit, and kills or reaps it. A peer still running when the
// object goes is killed.
class PeerProcess {
public:
    PeerProcess() = default;
    PeerProcess(const PeerProcess &) = delete;
    PeerProcess &operator=(const PeerProcess &) = delete;

    // Starts the peer program built beside the tests.
    bool Start();
    // Starts it with its environment changed as env(1) arguments say, for
    // example {"-u", "XDG_RUNTIME_DIR"} or {"XDG_RUNTIME_DIR=/some/dir"}.
    bool Start(const std::vector<std::string> &environment);

    // Sends one command and returns the answer line ("" on time-out or when
    // the peer has gone).
    std::string Call(const std::string &command, int timeoutMs = 20000);
    // The words of the answer after "ok"; empty when the answer was not ok.
    std::vector<std::string> CallOk(const std::string &command, int timeoutMs = 20000);
    // Call in two halves, to keep several peers busy at once.
    bool Post(const std::string &command);
    std::string Answer(int timeoutMs = 20000);

    pid_t Pid() const { return process_.Pid(); }
    void Kill(int signal = SIGKILL) { process_.Kill(signal); }
    // Exit code, or 128 + the signal that ended it.
    int Wait() { return process_.Wait(); }

private:
    SpawnedProcess process_;
};

std::vector<std::string> SplitWords(const std::string &line);

// The words of a command's answer once they are the expected ones, asked
// again every 50 ms; after 60 s the last answer. For state that reaches
// other processes asynchronously: on a loaded machine under a sanitizer,
// a process may take many seconds to attach a token.
std::vector<std::string> CallOkUntil(PeerProcess &peer, const std::string &command,
                                     const std::vector<std::string> &expected);
