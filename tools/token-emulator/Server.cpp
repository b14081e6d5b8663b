/*
 * Keeps the plugged tokens in one process and serves them from a single poll loop, which watches a
 * control socket for text commands and one listening socket per token for bus requests. Bytes from
 * either kind of connection are collected, cut into frames and answered in order; an answer that
 * has to wait holds up only its own connection. The server lock must be taken before Listen, and
 * Listen must succeed before Run. On the command line's side, EnsureServer starts a detached
 * server when none answers, and SendCommand exchanges one command and one reply with it.
 */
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
#include "StateFile.h"

namespace {

// Written by the signal handler and read by Run's loop condition, so that ending on a signal takes
// the normal way out through the destructor.
volatile sig_atomic_t g_Terminate = 0;

void OnTerminate(int) { g_Terminate = 1; }

// Sends the whole buffer or returns false. send may take only a part, so the loop goes on from
// done; when a nonblocking socket is full it waits up to two seconds for room. After false a part
// of the frame may already be out, so the connection can't be used for another one.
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

// The kernel supplies these credentials, so the user id is not something the other side states
// about itself.
bool PeerIsUs(int fd)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof peer &&
           peer.uid == getuid();
}

// There is no quoting: a word cannot contain white space, and several spaces in a row give no
// empty word.
std::vector<std::string> Split(const std::string &line)
{
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string word;
    while (in >> word)
        words.push_back(word);
    return words;
}

// Returns a connected, blocking socket that the caller must close, or -1. The listener must run
// under the same user, which is checked before anything is sent to it.
int ConnectTo(const std::string &path)
{
    sockaddr_un address{};
    // The path needs room for its NUL as well. A path that is too long is refused, since a
    // shortened one would name a different socket.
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

// Takes over lockFd: LetGo closes it, and with that the lock is given up.
Server::Server(EmulatorPaths paths, int lockFd) : paths_(std::move(paths)), lockFd_(lockFd) {}

// The lock goes last, so that no new server can start on the same folder while tokens are still
// saving their state.
Server::~Server()
{
    for (auto &[id, connection] : connections_)
        close(connection.fd);
    tokens_.clear();  // each unplugs and saves itself
    LetGo();
}

// May run twice, first for "stop" and then from the destructor, because each descriptor becomes -1
// once it is closed. The socket file is removed before the lock is released: a successor binds
// only under the lock, so its new socket cannot be the one removed here.
void Server::LetGo()
{
    if (controlFd_ != -1) {
        if (StillOurs())
            unlink(paths_.control.c_str());
        close(controlFd_);
        controlFd_ = -1;
    }
    if (lockFd_ != -1) {
        close(lockFd_);
        lockFd_ = -1;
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
    // chmod comes before listen, so the file is already limited to its owner when the first
    // connection becomes possible.
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        chmod(paths_.control.c_str(), 0600) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return false;
    }
    struct stat st {};
    lstat(paths_.control.c_str(), &st);
    // The inode lets StillOurs tell this socket from another one that later appears under the same
    // path.
    controlInode_ = st.st_ino;
    controlFd_ = fd;
    return true;
}

bool Server::StillOurs() const
{
    struct stat st {};
    return lstat(paths_.control.c_str(), &st) == 0 && st.st_ino == controlInode_;
}

// Each round sends the answers that are due, builds the poll list anew and handles what is ready.
// It ends on "stop", on a signal, on a poll error, or when the control socket's path no longer
// leads to this server's socket.
void Server::Run()
{
    struct sigaction action {};
    action.sa_handler = OnTerminate;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    while (!stopping_ && !g_Terminate) {
        // This has to come before the list is built, because it can close connections and tokens
        // whose descriptors would otherwise be polled.
        int timeout = SendDueAnswers();
        std::vector<pollfd> fds;
        // Runs parallel to fds: entry i tells whose descriptor fds[i] is. The two negative marks
        // work only as long as no connection gets such an id. The second value matters for token
        // listeners alone.
        std::vector<std::pair<int, uint32_t>> roles;  // -1 control listener, -2 token listener, else connection id
        fds.push_back({controlFd_, POLLIN, 0});
        roles.push_back({-1, 0});
        for (auto &[location, token] : tokens_) {
            fds.push_back({token->ListenFd(), POLLIN, 0});
            roles.push_back({-2, location});
        }
        for (auto &[id, connection] : connections_) {
            // While an answer is held, no input is asked for and further requests stay in the
            // socket. poll reports errors and hang-ups even with an empty mask, so a peer that has
            // gone is still noticed.
            fds.push_back({connection.fd, static_cast<short>(connection.holding ? 0 : POLLIN), 0});
            roles.push_back({id, 0});
        }
        int rc = poll(fds.data(), fds.size(), timeout);
        // EINTR is how SIGTERM and SIGINT wake the loop, whose condition then sees the flag.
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
                // An earlier entry of the same round may have pulled this token or closed a
                // connection, so locations and ids are looked up again here instead of being kept
                // as pointers.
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

// Sends the held answers whose time has come and returns how many milliseconds Run may sleep. The
// ids are collected first and looked up again one by one, because ProcessFrames can close
// connections while the list is worked through.
int Server::SendDueAnswers()
{
    // One second at most, so that Run also checks its control socket when nothing arrives.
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
        // The cast drops the fraction, so one is added: with 2.4 ms left the result is 3. Without
        // it poll would wake slightly early and spin with a timeout of 0 until the time is
        // reached.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(connection.due - now).count() + 1;
        timeout = std::min<int>(timeout, static_cast<int>(left));
    }
    for (int id : ready) {
        auto it = connections_.find(id);
        if (it == connections_.end())
            continue;
        Connection &connection = it->second;
        // Must be cleared before ProcessFrames, whose loop does not run while the connection
        // holds. That call then handles requests already collected in input, for which poll would
        // report nothing new.
        connection.holding = false;
        std::vector<uint8_t> answer = std::move(connection.delayed);
        connection.delayed.clear();
        // ProcessFrames may pull the token and close this connection.
        if (!WriteAll(connection.fd, bus::Frame(answer)) || !ProcessFrames(id, connection))
            broken.push_back(id);
    }
    for (int id : broken)
        CloseConnection(id);
    // ProcessFrames may have held a new answer whose time is not part of timeout, so Run is told
    // not to sleep and calculates again in the next round.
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

// Does nothing for an unknown id, so a second call for the same connection has no effect. The
// token is told through Release while it still exists; control connections skip that, as they
// belong to no token.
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

// Reads once, up to 8192 bytes, and then handles the frames that are complete. Whatever stays in
// the socket makes poll report it again. False asks the caller to close the connection, as when
// the peer has closed its end.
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

// Handles frames in order until the input holds no whole one or an answer has to wait. False means
// the caller must close the connection. True can also mean that a pull has already removed it, so
// callers must not touch the connection after this returns.
bool Server::ProcessFrames(int id, Connection &connection)
{
    while (!connection.holding) {
        std::vector<uint8_t> body;
        bool complete = false;
        if (!bus::TakeFrame(&connection.input, &body, &complete))
            return false;
        if (!complete)
            return true;
        // A command may pull tokens, but Pull leaves control connections alone, so this one is
        // still there for the reply.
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
        // A request that cannot be decoded, or whose token is gone, gets no answer; its connection
        // is closed instead.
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
        // The answer is put aside with its due time instead of sleeping here, which would stop
        // every other token and the control socket too. SendDueAnswers sends it later.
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

// Closes the token's bus connections and then destroys the token, in that order because
// CloseConnection still calls Release on it. The location is passed by value on purpose: callers
// hand over one stored in the very connection or map entry that is erased here.
void Server::Pull(uint32_t location)
{
    auto token = tokens_.find(location);
    if (token == tokens_.end())
        return;
    // The ids are copied first, since CloseConnection erases from the map this loop walks through.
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
    // Base 16 turns "1f" into 0x1F. The check below needs the whole word to be used up and the
    // value to fit 16 bits, so "1g" and "10000" are both refused.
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

// Null stands both for text that is not a location and for a location without a token. The pointer
// is valid only until that token is pulled.
VirtualToken *Server::Find(const std::string &text)
{
    uint32_t location = 0;
    if (!bus::ParseLocation(text, &location))
        return nullptr;
    auto it = tokens_.find(location);
    return it == tokens_.end() ? nullptr : it->second.get();
}

std::string Server::DefaultStateFile(uint32_t location) const
{
    return paths_.home + "/" + bus::LocationName(location) + ".state";
}

// Used only when the server picks the location itself. Besides the tokens held here it looks for
// an entry of that name in the bus folder, which may come from another process. With a default
// state file, that file must also not be in use by a plugged token or belong to another model.
bool Server::FreeFor(const ModelInfo &model, uint32_t location, bool defaultState) const
{
    if (tokens_.count(location) || access((paths_.bus + "/" + bus::LocationName(location)).c_str(), F_OK) == 0)
        return false;
    if (!defaultState)
        return true;
    const std::string stateFile = DefaultStateFile(location);
    for (const auto &[other, token] : tokens_)
        if (token->StateFilePath() == stateFile)
            return false;
    std::string owner;
    // A state file whose model cannot be read, or that names none, does not block the location.
    return !ReadStateModel(stateFile, &owner) || owner.empty() || owner == model.name;
}

std::string Server::Plug(const std::vector<std::string> &args)
{
    // plug MODEL LOCATION|- STATEFILE|- [personalised VALUES...]
    PersonalisationRequest personalisation;
    // Without the keyword exactly four words are valid, so a fifth word of another kind is a usage
    // error. With it, Decode insists on six words after it.
    const bool personalise = args.size() > 4 && args[4] == "personalised";
    if (personalise ? !personalisation.Decode({args.begin() + 5, args.end()}) : args.size() != 4)
        return "error: usage";
    const ModelInfo *model = FindModel(args[1]);
    if (!model)
        return "error: unknown model " + args[1];
    uint32_t location = 0;
    if (args[2] == "-") {
        // The search goes upward one by one; wrapping round to 0 means the 32-bit range is used
        // up.
        location = kFirstFreeLocation;
        while (!FreeFor(*model, location, args[3] == "-"))
            if (++location == 0)
                return "error: no free location";
    } else if (!bus::ParseLocation(args[2], &location)) {
        return "error: bad location " + args[2];
    } else if (tokens_.count(location)) {
        return "error: location " + bus::LocationName(location) + " is in use";
    }
    std::string stateFile = args[3] == "-" ? DefaultStateFile(location) : args[3];
    // Two tokens on one state file would overwrite each other's saved state.
    for (auto &[other, token] : tokens_)
        if (token->StateFilePath() == stateFile)
            return "error: state file in use by " + bus::LocationName(other);
    // A card given by name is never replaced by a new one.
    if (personalise && args[3] != "-" && access(stateFile.c_str(), F_OK) == 0)
        return "error: state file " + stateFile + " exists; a personalised card needs a new one";
    auto token = std::make_unique<VirtualToken>(*model, location, stateFile);
    std::string error;
    // Only a token that plugged successfully enters the map. On failure it is destroyed on return,
    // so Run does not poll its socket.
    if (!token->Plug(paths_.bus, &error, personalise ? &personalisation : nullptr))
        return "error: " + error;
    tokens_[location] = std::move(token);
    return "ok\n" + bus::LocationName(location) + "\n";
}

// Runs one control line and returns the reply: "ok" and a line end, followed by any output, or a
// text that starts with "error". The commands that name no plugged token come first; below the
// check for a second word, args[1] is taken as the location of one.
std::string Server::Command(const std::string &line)
{
    std::vector<std::string> args = Split(line);
    if (args.empty())
        return "error: empty command";
    // This refers into args, so it is blanked together with the words after a plug and must not be
    // read from then on.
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
        // Every token is out, its state saved, and the lock and control
        // socket free before the command line hears back, so that a plug
        // right after starts a new server.
        while (!tokens_.empty())
            Pull(tokens_.begin()->first);
        LetGo();
        // ProcessFrames still sends the reply to this command; after that both of Run's loops end.
        stopping_ = true;
        return "ok\n";
    }
    if (args.size() < 2)
        return "error: usage";
    VirtualToken *token = Find(args[1]);
    if (!token)
        return "error: no token at " + args[1];
    if (verb == "unplug") {
        // The token is destroyed by this call, so the pointer must not be used after it.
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
        // The server's working folder is "/", so a relative path would not mean what it meant
        // where the command was typed.
        if (args[2].empty() || args[2][0] != '/')
            return "error: the state file path must be absolute";
        // This includes the token being copied: its own state file is refused as a target too.
        for (auto &[other, plugged] : tokens_)
            if (plugged->StateFilePath() == args[2])
                return "error: state file in use by " + bus::LocationName(other);
        return token->SaveCopy(args[2]) ? "ok\n" : "error: cannot write " + args[2];
    }
    if (verb == "files" && (args.size() == 2 || args.size() == 3)) {
        std::optional<uint16_t> fid;
        if (args.size() == 3) {
            // At most four hexadecimal digits fit 16 bits, so the number needs no range check
            // afterwards.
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
        // The text is taken before the log is emptied. Commands run one at a time, so no APDU can
        // slip in between and be lost.
        std::string log = token->Card().ApduLog();
        token->Card().ClearApduLog();
        return "ok\n" + log;
    }
    // Has to stand before the general "option" branch, which would hand the name to the card; the
    // latency is set on the token itself.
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
        // This makes another copy of the PIN, so it is blanked as well as the word in args.
        // explicit_bzero is used because a plain memset on memory that is not read again may be
        // optimised away.
        std::vector<std::string> words = {"pin", args[2], args[3]};
        const bool set = token->Configure(words);
        for (std::string &word : words)
            explicit_bzero(word.data(), word.size());
        explicit_bzero(args[3].data(), args[3].size());
        return set ? "ok\n" : "error: no such PIN on this model, or a PIN of the wrong length";
    }
    if (verb == "fault" && args.size() >= 3) {
        if (args[2] == "transfer-error") {
            // One transfer error when no count is given.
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
            // Faults live in two places, the token's plan and the card, and both are reset. The
            // card's result is ignored, so a model without faults of its own still answers ok.
            token->Faults() = FaultPlan{};
            token->Configure({"fault", "clear"});
            return "ok\n";
        }
        // Other fault names go to the card without the location: "fault LOCATION NAME 3" becomes
        // "fault NAME 3". If the card does not know the name, control falls through to the usage
        // error.
        std::vector<std::string> words = {"fault"};
        words.insert(words.end(), args.begin() + 2, args.end());
        if (token->Configure(words))
            return "ok\n";
    }
    return "error: usage";
}

// True means that a whole reply has arrived, not that the command worked: the text may still be an
// error. Each wait for more bytes lasts ten seconds at most, and reply is left unchanged on
// failure.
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

// What the detached server tells the command line that started it, one
// byte on a pipe; the pipe closing unwritten means it gave up.
constexpr char kServing = 's';
// An old server lets go of the lock on "stop" before it answers; one ended
// by a signal lets go as it exits, which this bounds.
constexpr auto kOldServerExitBound = std::chrono::seconds(10);
// How long the command line waits for a server it started.
constexpr int kServerStartBoundMs = 30000;

// Only connects, without sending a command. The kernel completes a connection from the listen
// queue, so a server that is busy at the moment still counts as answering.
bool ServerAnswers(const EmulatorPaths &paths)
{
    int fd = ConnectTo(paths.control);
    if (fd == -1)
        return false;
    close(fd);
    return true;
}

// The lock of the one server per runtime directory, waited for while an old
// server is still on its way out; -1 when another server serves already
// (*other set), or on failure.
int TakeServerLock(const EmulatorPaths &paths, bool *other)
{
    int lock = open(paths.lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock == -1)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + kOldServerExitBound;
    while (flock(lock, LOCK_EX | LOCK_NB) != 0) {
        // Saved at once, because the calls inside ServerAnswers may change errno before it is
        // checked.
        const int error = errno;
        *other = ServerAnswers(paths);
        if ((error != EWOULDBLOCK && error != EINTR) || *other || std::chrono::steady_clock::now() > deadline) {
            close(lock);
            return -1;
        }
        // An exiting process gives no event to wait on: look again soon.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return lock;
}

// The detached server process: a new session, no terminal, standard
// streams on /dev/null, only one per runtime directory (the lock file).
// It tells the starter through fd 3 once it serves.
[[noreturn]] void RunDetachedServer(const EmulatorPaths &paths, int readyFd)
{
    // The first child leads the new session and exits straight after the second fork. The server
    // is therefore no session leader and cannot acquire a controlling terminal, and the starter's
    // waitpid returns without waiting for the server.
    setsid();
    pid_t pid = fork();
    if (pid != 0)
        _exit(pid > 0 ? 0 : 1);
    // A starter gone before the word is no reason to die.
    signal(SIGPIPE, SIG_IGN);
    // Out of the standard streams' way (the starter may have closed them).
    readyFd = fcntl(readyFd, F_DUPFD, 3);
    if (readyFd == -1)
        _exit(1);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null != -1) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
    }
    if (readyFd != 3 && dup2(readyFd, 3) == -1)
        _exit(1);
    readyFd = 3;
    // With the pipe fixed at 3, one call drops every other descriptor inherited from the starter.
    // It must run before the lock is opened, which it would close too.
    close_range(4, ~0U, 0);
    if (chdir("/") != 0)
        _exit(1);
    bool other = false;
    int lock = TakeServerLock(paths, &other);
    if (lock == -1) {
        // If another server already serves, the starter has what it needs and gets the same word.
        if (other)
            (void)!write(readyFd, &kServing, 1);
        _exit(other ? 0 : 1);
    }
    // The inner block makes the server's destructor run before _exit, which would skip it; tokens
    // save their state there and the control socket is removed.
    int code = 1;
    {
        Server server(paths, lock);
        if (server.Listen()) {
            (void)!write(readyFd, &kServing, 1);
            close(readyFd);
            server.Run();
            code = 0;
        }
    }
    _exit(code);
}

} // namespace

// Two command lines may call this at the same time: the lock lets one new server through, and the
// other process reports the one that serves.
bool EnsureServer(const EmulatorPaths &paths)
{
    if (ServerAnswers(paths))
        return true;
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return false;
    pid_t child = fork();
    if (child == -1) {
        close(ready[0]);
        close(ready[1]);
        return false;
    }
    if (child == 0) {
        close(ready[0]);
        RunDetachedServer(paths, ready[1]);
    }
    // Unless this copy of the write end is closed, the pipe would not show its end when the server
    // gives up, and the wait would last the full 30 seconds.
    close(ready[1]);
    int status = 0;
    waitpid(child, &status, 0);
    // The server's word, or the pipe closing when it gave up.
    char word = 0;
    pollfd p{ready[0], POLLIN, 0};
    while (poll(&p, 1, kServerStartBoundMs) < 0 && errno == EINTR) {
    }
    // A hang-up can arrive with the byte still in the pipe, so read decides: one byte is the word,
    // zero means the server gave up. After a timeout revents is 0 and read is skipped, as it would
    // block.
    const bool serving = (p.revents & (POLLIN | POLLHUP)) && read(ready[0], &word, 1) == 1 && word == kServing;
    close(ready[0]);
    return serving && ServerAnswers(paths);
}
