// A prompt helper for the PIN channel's tests. Each start logs
// "<program name> <slot> <code>" to $VARNEX_TEST_HELPER_LOG and plays the
// next line of $VARNEX_TEST_HELPER_SCRIPT (one line per start):
//   pin TEXT   sends TEXT, encrypted as the real helpers do (to the
//              PIN-change pipe for code 10, else the PIN-entry pipe)
//   cancel     sends the encrypted "0xcancel"
//   close      sends the plain "close" (a cancelled PIN change)
//   exit       ends without a message
//   hang       waits until it is ended
//   listen     waits for "close" on the module's pipe and logs "closed"
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ipc/RuntimeDirectory.h"
#include "support/HelperPinMessage.h"

namespace {

std::string Env(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

void Log(const std::string &line)
{
    int fd = open(Env("VARNEX_TEST_HELPER_LOG").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    std::string text = line + "\n";
    (void)!write(fd, text.data(), text.size());
    close(fd);
}

size_t StartsSoFar()
{
    std::ifstream log(Env("VARNEX_TEST_HELPER_LOG"));
    size_t starts = 0;
    std::string line;
    while (std::getline(log, line))
        starts += line.rfind("start ", 0) == 0 ? 1 : 0;
    return starts;
}

std::string ScriptLine(size_t index)
{
    std::ifstream script(Env("VARNEX_TEST_HELPER_SCRIPT"));
    std::string line;
    for (size_t i = 0; std::getline(script, line); ++i) {
        if (i == index)
            return line;
    }
    return "exit";
}

// The text and its terminator, in one block or two.
std::vector<uint8_t> Encrypt(const std::string &text)
{
    std::vector<uint8_t> plain(text.begin(), text.end());
    plain.push_back(0);
    plain.resize(plain.size() > 8 ? 16 : 8, 0);
    return EncryptHelperBlocks(plain);
}

std::string PipePath(const std::string &name)
{
    std::string dir;
    RuntimeDirectory::Get(&dir);
    return dir + "/" + name;
}

int Send(const std::string &pipe, const std::vector<uint8_t> &bytes)
{
    int fd = open(PipePath(pipe).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 2;
    bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    return ok ? 0 : 2;
}

int Listen()
{
    const std::string path = PipePath("T9DM");
    mkfifo(path.c_str(), 0600);
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 2;
    Log("listening");
    char buffer[16] = {};
    for (;;) {
        struct pollfd p {fd, POLLIN, 0};
        poll(&p, 1, -1);
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            Log(n == 6 && std::memcmp(buffer, "close", 6) == 0 ? "closed" : "other");
            return 0;
        }
        // No writer yet, or one that left without a word.
        usleep(1000);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return 1;
    const std::string slot = argv[1];
    const int code = std::atoi(argv[2]);
    const char *slash = std::strrchr(argv[0], '/');
    // The line is read before the start is logged: a test that has seen the
    // start may write the next script at once.
    std::istringstream line(ScriptLine(StartsSoFar()));
    Log(std::string("start ") + (slash ? slash + 1 : argv[0]) + " " + slot + " " + argv[2]);
    std::string command;
    std::string argument;
    line >> command >> argument;
    const std::string pipe = (code == 10 ? "T9YWB_" : "T9DM_") + slot;
    if (command == "pin")
        return Send(pipe, Encrypt(argument));
    if (command == "cancel")
        return Send(pipe, Encrypt("0xcancel"));
    if (command == "close")
        return Send(pipe, {'c', 'l', 'o', 's', 'e'});
    if (command == "hang") {
        for (;;)
            pause();
    }
    if (command == "listen")
        return Listen();
    return 0;
}
