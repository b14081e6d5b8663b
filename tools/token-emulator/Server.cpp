#include "Server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include "BusWire.h"

namespace {

volatile sig_atomic_t g_Terminate = 0;

void OnTerminate(int) { g_Terminate = 1; }

bool WriteAll(int fd, const std::vector<uint8_t> &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                pollfd p{fd, POLLOUT, 0};
                if (poll(&p, 1, 2000) <= 0)
                    return false;
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool PeerIsUs(int fd)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof peer &&
           peer.uid == getuid();
}

std::vector<std::string> Split(const std::string &line)
{
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string word;
    while (in >> word)
        words.push_back(word);
    return words;
}

int ConnectTo(const std::string &path)
{
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path)
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || !PeerIsUs(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}

// First location ids handed out when the command line names none; far
// from what real buses give (bus number in the top byte).
constexpr uint32_t kFirstFreeLocation = 0xE0000001;

} // namespace

Server::Server(EmulatorPaths paths) : paths_(std::move(paths)) {}

Server::~Server()
{
    for (auto &[id, connection] : connections_)
        close(connection.fd);
    tokens_.clear();  // each unplugs and saves itself
    if (controlFd_ != -1) {
        if (StillOurs())
            unlink(paths_.control.c_str());
        close(controlFd_);
    }
}

bool Server::Listen()
{
    sockaddr_un address{};
    if (paths_.control.size() >= sizeof address.sun_path)
        return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd == -1)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, paths_.control.c_str(), paths_.control.size() + 1);
    unlink(paths_.control.c_str());  // a stale socket; the lock says no server owns it
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        chmod(paths_.control.c_str(), 0600) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return false;
    }
    struct stat st {};
    lstat(paths_.control.c_str(), &st);
    controlInode_ = st.st_ino;
    controlFd_ = fd;
    return true;
}

bool Server::StillOurs() const
{
    struct stat st {};
    return lstat(paths_.control.c_str(), &st) == 0 && st.st_ino == controlInode_;
}

void Server::Run()
{
    struct sigaction action {};
    action.sa_handler = OnTerminate;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    while (!stopping_ && !g_Terminate) {
        int timeout = SendDueAnswers();
        std::vector<pollfd> fds;
        std::vector<std::pair<int, uint32_t>> roles;  // -1 control listener, -2 token listener, else connection id
        fds.push_back({controlFd_, POLLIN, 0});
        roles.push_back({-1, 0});
        for (auto &[location, token] : tokens_) {
            fds.push_back({token->ListenFd(), POLLIN, 0});
            roles.push_back({-2, location});
        }
        for (auto &[id, connection] : connections_) {
            fds.push_back({connection.fd, static_cast<short>(connection.holding ? 0 : POLLIN), 0});
            roles.push_back({id, 0});
        }
        int rc = poll(fds.data(), fds.size(), timeout);
        if (rc < 0 && errno != EINTR)
            break;
        // The runtime directory was removed or another server took over.
        if (!StillOurs())
            break;
        if (rc <= 0)
            continue;
        for (size_t i = 0; i < fds.size() && !stopping_; ++i) {
            if (!fds[i].revents)
                continue;
            auto [role, location] = roles[i];
            if (role == -1) {
                Accept(controlFd_, true, 0);
            } else if (role == -2) {
                auto token = tokens_.find(location);
                if (token != tokens_.end())
                    Accept(token->second->ListenFd(), false, location);
            } else {
                auto it = connections_.find(role);
                if (it != connections_.end() && !Receive(role, it->second))
                    CloseConnection(role);
            }
        }
    }
}

int Server::SendDueAnswers()
{
    int timeout = 1000;
    auto now = std::chrono::steady_clock::now();
    std::vector<int> ready, broken;
    for (auto &[id, connection] : connections_) {
        if (!connection.holding)
            continue;
        if (connection.due <= now) {
            ready.push_back(id);
            continue;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(connection.due - now).count() + 1;
        timeout = std::min<int>(timeout, static_cast<int>(left));
    }
    for (int id : ready) {
        auto it = connections_.find(id);
        if (it == connections_.end())
            continue;
        Connection &connection = it->second;
        connection.holding = false;
        std::vector<uint8_t> answer = std::move(connection.delayed);
        connection.delayed.clear();
        // ProcessFrames may pull the token and close this connection.
        if (!WriteAll(connection.fd, bus::Frame(answer)) || !ProcessFrames(id, connection))
            broken.push_back(id);
    }
    for (int id : broken)
        CloseConnection(id);
    return ready.empty() ? timeout : 0;
}

void Server::Accept(int listenFd, bool control, uint32_t location)
{
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd == -1)
        return;
    // Only the owner of the runtime directory talks to the emulator.
    if (!PeerIsUs(fd)) {
        close(fd);
        return;
    }
    Connection connection;
    connection.fd = fd;
    connection.control = control;
    connection.location = location;
    connections_[nextId_++] = std::move(connection);
}

void Server::CloseConnection(int id)
{
    auto it = connections_.find(id);
    if (it == connections_.end())
        return;
    auto token = tokens_.find(it->second.location);
    if (!it->second.control && token != tokens_.end())
        token->second->Release(id);
    close(it->second.fd);
    connections_.erase(it);
}

bool Server::Receive(int id, Connection &connection)
{
    uint8_t buffer[8192];
    ssize_t n = recv(connection.fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
        return false;
    if (n > 0)
        connection.input.insert(connection.input.end(), buffer, buffer + n);
    return ProcessFrames(id, connection);
}

bool Server::ProcessFrames(int id, Connection &connection)
{
    while (!connection.holding) {
        std::vector<uint8_t> body;
        bool complete = false;
        if (!bus::TakeFrame(&connection.input, &body, &complete))
            return false;
        if (!complete)
            return true;
        if (connection.control) {
            std::string reply = Command(std::string(body.begin(), body.end()));
            if (!WriteAll(connection.fd, bus::Frame(std::vector<uint8_t>(reply.begin(), reply.end()))))
                return false;
            if (stopping_)
                return true;
            continue;
        }
        auto token = tokens_.find(connection.location);
        bus::Request request;
        if (token == tokens_.end() || !bus::DecodeRequest(body, &request))
            return false;
        bool pull = false;
        uint32_t delayMs = 0;
        std::vector<uint8_t> answer = token->second->Handle(id, request, &pull, &delayMs);
        if (pull) {
            // Pulled in the middle of the transfer: no answer, the socket
            // goes, every connection of the token closes (this one too).
            Pull(connection.location);
            return true;
        }
        if (delayMs > 0) {
            connection.delayed = std::move(answer);
            connection.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
            connection.holding = true;
            return true;
        }
        if (!WriteAll(connection.fd, bus::Frame(answer)))
            return false;
    }
    return true;
}

void Server::Pull(uint32_t location)
{
    auto token = tokens_.find(location);
    if (token == tokens_.end())
        return;
    std::vector<int> ids;
    for (auto &[id, connection] : connections_)
        if (!connection.control && connection.location == location)
            ids.push_back(id);
    for (int id : ids)
        CloseConnection(id);
    tokens_.erase(token);
}

std::string Server::WriteTokenFile(VirtualToken *token, const std::string &fidText, const std::string &path)
{
    char *end = nullptr;
    const unsigned long fid = std::strtoul(fidText.c_str(), &end, 16);
    if (fidText.empty() || *end != '\0' || fid > 0xFFFF)
        return "error: bad file id " + fidText;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "error: cannot read " + path;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() > bus::kMaxData)
        return "error: file too long";
    return token->WriteFile(static_cast<uint16_t>(fid), bytes) ? "ok\n" : "error: no such file on this token, or too long";
}

VirtualToken *Server::Find(const std::string &text)
{
    uint32_t location = 0;
    if (!bus::ParseLocation(text, &location))
        return nullptr;
    auto it = tokens_.find(location);
    return it == tokens_.end() ? nullptr : it->second.get();
}

std::string Server::Plug(const std::vector<std::string> &args)
{
    // plug MODEL LOCATION|- STATEFILE|- [personalised VALUES...]
    PersonalisationRequest personalisation;
    const bool personalise = args.size() > 4 && args[4] == "personalised";
    if (personalise ? !personalisation.Decode({args.begin() + 5, args.end()}) : args.size() != 4)
        return "error: usage";
    const ModelInfo *model = FindModel(args[1]);
    if (!model)
        return "error: unknown model " + args[1];
    uint32_t location = 0;
    if (args[2] == "-") {
        location = kFirstFreeLocation;
        while (tokens_.count(location) || access((paths_.bus + "/" + bus::LocationName(location)).c_str(), F_OK) == 0)
            ++location;
    } else if (!bus::ParseLocation(args[2], &location)) {
        return "error: bad location " + args[2];
    } else if (tokens_.count(location)) {
        return "error: location " + bus::LocationName(location) + " is in use";
    }
    std::string stateFile = args[3] == "-" ? paths_.home + "/" + bus::LocationName(location) + ".state" : args[3];
    for (auto &[other, token] : tokens_)
        if (token->StateFilePath() == stateFile)
            return "error: state file in use by " + bus::LocationName(other);
    // A card given by name is never replaced by a new one.
    if (personalise && args[3] != "-" && access(stateFile.c_str(), F_OK) == 0)
        return "error: state file " + stateFile + " exists; a personalised card needs a new one";
    auto token = std::make_unique<VirtualToken>(*model, location, stateFile);
    std::string error;
    if (!token->Plug(paths_.bus, &error, personalise ? &personalisation : nullptr))
        return "error: " + error;
    tokens_[location] = std::move(token);
    return "ok\n" + bus::LocationName(location) + "\n";
}

std::string Server::Command(const std::string &line)
{
    std::vector<std::string> args = Split(line);
    if (args.empty())
        return "error: empty command";
    const std::string &verb = args[0];
    if (verb == "plug") {
        std::string reply = Plug(args);
        // The words may carry PINs.
        for (std::string &word : args)
            explicit_bzero(word.data(), word.size());
        return reply;
    }
    if (verb == "list") {
        std::string out = "ok\n";
        for (auto &[location, token] : tokens_)
            out += bus::LocationName(location) + "\t" + token->Model().name + "\t" + token->StateFilePath() + "\t" +
                   std::to_string(token->ApduCount()) + "\n";
        return out;
    }
    if (verb == "stop") {
        // Every token is out before the command line hears back.
        while (!tokens_.empty())
            Pull(tokens_.begin()->first);
        stopping_ = true;
        return "ok\n";
    }
    if (args.size() < 2)
        return "error: usage";
    VirtualToken *token = Find(args[1]);
    if (!token)
        return "error: no token at " + args[1];
    if (verb == "unplug") {
        Pull(token->LocationId());
        return "ok\n";
    }
    if (verb == "press" || verb == "refuse") {
        token->SetButton(verb == "press" ? ButtonState::Pressed : ButtonState::Refused);
        return "ok\n";
    }
    if (verb == "button" && args.size() == 3)
        return token->Configure({"button", args[2]}) ? "ok\n" : "error: unknown button state for this model";
    if (verb == "write-file" && args.size() == 4)
        return WriteTokenFile(token, args[2], args[3]);
    if (verb == "count" && args.size() == 2)
        return "ok\n" + token->DescribeCounts();
    if (verb == "save" && args.size() == 3) {
        if (args[2].empty() || args[2][0] != '/')
            return "error: the state file path must be absolute";
        for (auto &[other, plugged] : tokens_)
            if (plugged->StateFilePath() == args[2])
                return "error: state file in use by " + bus::LocationName(other);
        return token->SaveCopy(args[2]) ? "ok\n" : "error: cannot write " + args[2];
    }
    if (verb == "files" && (args.size() == 2 || args.size() == 3)) {
        std::optional<uint16_t> fid;
        if (args.size() == 3) {
            if (args[2].empty() || args[2].size() > 4 ||
                args[2].find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                return "error: bad file id " + args[2];
            fid = static_cast<uint16_t>(std::strtoul(args[2].c_str(), nullptr, 16));
        }
        auto files = token->Card().Files(fid);
        return files ? "ok\n" + *files : "error: no elementary file " + args[2];
    }
    if (verb == "log" && args.size() == 2)
        return "ok\n" + token->Card().ApduLog();
    if (verb == "log" && args.size() == 3 && args[2] == "clear") {
        std::string log = token->Card().ApduLog();
        token->Card().ClearApduLog();
        return "ok\n" + log;
    }
    if (verb == "option" && args.size() == 4 && args[2] == "latency") {
        char *end = nullptr;
        const unsigned long ms = std::strtoul(args[3].c_str(), &end, 10);
        if (args[3].empty() || *end != '\0' || ms > 60000)
            return "error: latency takes milliseconds, 0 to 60000";
        token->SetLatency(static_cast<uint32_t>(ms));
        return "ok\n";
    }
    if (verb == "option" && args.size() == 4)
        return token->Configure({"option", args[2], args[3]}) ? "ok\n" : "error: unknown option for this model";
    if (verb == "pin" && args.size() == 4) {
        std::vector<std::string> words = {"pin", args[2], args[3]};
        const bool set = token->Configure(words);
        for (std::string &word : words)
            explicit_bzero(word.data(), word.size());
        explicit_bzero(args[3].data(), args[3].size());
        return set ? "ok\n" : "error: no such PIN on this model, or a PIN of the wrong length";
    }
    if (verb == "fault" && args.size() >= 3) {
        if (args[2] == "transfer-error") {
            uint32_t count = args.size() > 3 ? static_cast<uint32_t>(std::strtoul(args[3].c_str(), nullptr, 10)) : 1;
            token->Faults().transferErrors = count;
            return "ok\n";
        }
        if (args[2] == "remove-mid-transfer") {
            token->Faults().removeMidTransfer = true;
            token->Faults().removeAfter =
                args.size() > 3 ? static_cast<uint32_t>(std::strtoul(args[3].c_str(), nullptr, 10)) : 0;
            return "ok\n";
        }
        if (args[2] == "delay" && args.size() > 3) {
            token->Faults().delayMs = static_cast<uint32_t>(std::strtoul(args[3].c_str(), nullptr, 10));
            return "ok\n";
        }
        if (args[2] == "clear") {
            token->Faults() = FaultPlan{};
            token->Configure({"fault", "clear"});
            return "ok\n";
        }
        std::vector<std::string> words = {"fault"};
        words.insert(words.end(), args.begin() + 2, args.end());
        if (token->Configure(words))
            return "ok\n";
    }
    return "error: usage";
}

bool SendCommand(const EmulatorPaths &paths, const std::string &line, std::string *reply)
{
    int fd = ConnectTo(paths.control);
    if (fd == -1)
        return false;
    bool ok = WriteAll(fd, bus::Frame(std::vector<uint8_t>(line.begin(), line.end())));
    std::vector<uint8_t> input;
    std::vector<uint8_t> body;
    bool complete = false;
    while (ok && !complete) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            break;
        uint8_t buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        input.insert(input.end(), buffer, buffer + n);
        if (!bus::TakeFrame(&input, &body, &complete, bus::kMaxReplyBody))
            break;
    }
    close(fd);
    if (!complete)
        return false;
    reply->assign(body.begin(), body.end());
    return true;
}

namespace {

// The detached server process: a new session, no terminal, standard
// streams on /dev/null, only one per runtime directory (the lock file).
[[noreturn]] void RunDetachedServer(const EmulatorPaths &paths)
{
    setsid();
    pid_t pid = fork();
    if (pid != 0)
        _exit(pid > 0 ? 0 : 1);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null != -1) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
    }
    close_range(3, ~0U, 0);
    if (chdir("/") != 0)
        _exit(1);
    int lock = open(paths.lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock == -1 || flock(lock, LOCK_EX | LOCK_NB) != 0)
        _exit(0);  // another server is starting or running
    int code = 1;
    {
        Server server(paths);
        if (server.Listen()) {
            server.Run();
            code = 0;
        }
    }
    _exit(code);
}

} // namespace

bool EnsureServer(const EmulatorPaths &paths)
{
    std::string reply;
    int fd = ConnectTo(paths.control);
    if (fd != -1) {
        close(fd);
        return true;
    }
    pid_t child = fork();
    if (child == -1)
        return false;
    if (child == 0)
        RunDetachedServer(paths);
    int status = 0;
    waitpid(child, &status, 0);
    for (int i = 0; i < 200; ++i) {
        fd = ConnectTo(paths.control);
        if (fd != -1) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}
