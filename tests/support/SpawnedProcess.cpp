/*
 * Starts programs with posix_spawn, either run to their end with their output gathered, or kept as
 * a child spoken to line by line over two pipes. Start sets the process id and both pipe ends
 * together, and -1 stands for none. Text read beyond a newline waits in buffer_ for the next
 * ReadLine. Wait forgets the id once the child has ended, so that Kill, a second Wait and the
 * destructor leave it alone.
 */
#include "support/SpawnedProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char **environ;

namespace {

// The pointers lead into argv's own strings, so argv must outlive the result. The null entry ends
// the list for posix_spawn.
std::vector<char *> ArgvOf(const std::vector<std::string> &argv)
{
    std::vector<char *> out;
    for (const std::string &arg : argv)
        out.push_back(const_cast<char *>(arg.c_str()));
    out.push_back(nullptr);
    return out;
}

int StatusOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

} // namespace

int RunProgram(const std::vector<std::string> &argv, std::string *output)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    pid_t pid = -1;
    std::vector<char *> args = ArgvOf(argv);
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go before the loop, or read would never report the
    // end.
    close(pipeFds[1]);
    if (rc != 0) {
        close(pipeFds[0]);
        return -1;
    }
    std::string text;
    char buffer[4096];
    // Reads to the end before waitpid: a child that fills the pipe would block, and waiting for it
    // first would never return.
    for (;;) {
        ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    if (output)
        *output = text;
    return StatusOf(status);
}

SpawnedProcess::~SpawnedProcess()
{
    // Wait has no time-out, so a child still running is killed first.
    if (pid_ > 0) {
        Kill(SIGKILL);
        Wait();
    }
    if (in_ != -1)
        close(in_);
    if (out_ != -1)
        close(out_);
}

bool SpawnedProcess::Start(const std::vector<std::string> &argv)
{
    // A write to a child that was killed must fail, not end the test.
    signal(SIGPIPE, SIG_IGN);
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0)
        return false;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        close(toChild[0]);
        close(toChild[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    std::vector<char *> args = ArgvOf(argv);
    int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the child's ends closed here, its death shows as a failed write or as the end of input.
    close(toChild[0]);
    close(fromChild[1]);
    if (rc != 0) {
        pid_ = -1;
        close(toChild[1]);
        close(fromChild[0]);
        return false;
    }
    in_ = toChild[1];
    out_ = fromChild[0];
    return true;
}

bool SpawnedProcess::WriteLine(const std::string &line)
{
    std::string text = line + "\n";
    size_t done = 0;
    // A write may take only part: if 4 of 10 bytes go, the next starts at offset 4.
    while (done < text.size()) {
        ssize_t n = write(in_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool SpawnedProcess::ReadLine(std::string *line, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        size_t eol = buffer_.find('\n');
        // With "a\nb\nc" buffered, this call gives "a" and the next gives "b" without touching the
        // pipe; "c" waits for its newline.
        if (eol != std::string::npos) {
            *line = buffer_.substr(0, eol);
            buffer_.erase(0, eol + 1);
            return true;
        }
        // The deadline is fixed once, so arriving pieces do not extend it; less than a whole
        // millisecond left counts as time-out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{out_, POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return false;
        char chunk[1024];
        ssize_t n = read(out_, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

void SpawnedProcess::Kill(int signal)
{
    // The guard matters: kill with -1 would signal every process it may reach.
    if (pid_ > 0)
        kill(pid_, signal);
}

int SpawnedProcess::Wait()
{
    if (pid_ <= 0)
        return -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) == -1 && errno == EINTR) {
    }
    pid_ = -1;
    // A child ended by SIGKILL gives 128 + 9 = 137, where RunProgram gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
