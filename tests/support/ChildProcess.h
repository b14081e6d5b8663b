/*
 * Starts a program and exchanges text lines with it over two pipes, then collects how it ended.
 * Callers check Started() before anything else, since the constructor reports failure only through
 * it. Send and ReadLine then alternate, and Wait reaps the child; otherwise the destructor kills
 * and reaps it.
 */
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

extern char **environ;

// A child process started with posix_spawn, its stdin and stdout on pipes.
// Tests drive it line by line and read its exit status.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string> &argv)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        // The child must not keep the write end of its own stdin, or it would never see end of
        // input.
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // No PATH search is done, so argv[0] must be a path.
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        // With this copy open, ReadLine would block after the child exits instead of returning
        // nullopt.
        close(out[1]);
        stdin_ = fdopen(in[1], "w");
        stdout_ = fdopen(out[0], "r");
    }

    ~ChildProcess()
    {
        if (stdin_)
            fclose(stdin_);
        if (stdout_)
            fclose(stdout_);
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool Started() const { return pid_ > 0 && stdin_ && stdout_; }
    pid_t Pid() const { return pid_; }

    void Send(const std::string &line)
    {
        fprintf(stdin_, "%s\n", line.c_str());
        // A stream on a pipe is fully buffered; unflushed, the line would stay here while both
        // sides wait.
        fflush(stdin_);
    }

    std::optional<std::string> ReadLine()
    {
        char buffer[4096];
        // Takes at most 4095 characters, so a longer line comes back in pieces over several calls.
        if (!fgets(buffer, sizeof buffer, stdout_))
            return std::nullopt;
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        return line;
    }

    void Kill() { kill(pid_, SIGKILL); }

    // Exit code, or 128 + signal number.
    int Wait()
    {
        int status = 0;
        waitpid(pid_, &status, 0);
        // Keeps the destructor from signalling a reaped pid, which the system may have reused.
        waited_ = true;
        // After Kill() this gives 128 + 9 = 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    FILE *stdin_ = nullptr;
    FILE *stdout_ = nullptr;
    bool waited_ = false;
};
