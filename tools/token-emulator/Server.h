#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Paths.h"
#include "VirtualToken.h"

// The emulator's server: owns the plugged tokens, answers their host
// connections and the command line's requests on the control socket. One
// thread, one poll loop.
class Server {
public:
    // lockFd: the held server lock, let go of with the control socket.
    Server(EmulatorPaths paths, int lockFd);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds the control socket; false when it cannot.
    bool Listen();
    // Serves until "stop", a termination signal, or the control socket
    // being taken away; then pulls every token.
    void Run();

private:
    struct Connection {
        int fd = -1;
        bool control = false;
        uint32_t location = 0;  // device connections
        std::vector<uint8_t> input;
        // An answer held back by an injected delay; the connection's next
        // requests wait behind it, as on a busy device.
        std::vector<uint8_t> delayed;
        std::chrono::steady_clock::time_point due;
        bool holding = false;
    };

    void Accept(int listenFd, bool control, uint32_t location);
    // False when the connection is to be closed.
    bool Receive(int id, Connection &connection);
    bool ProcessFrames(int id, Connection &connection);
    // Sends the held answers that are due; returns the wait until the next.
    int SendDueAnswers();
    std::string Command(const std::string &line);
    std::string Plug(const std::vector<std::string> &args);
    void Pull(uint32_t location);
    void CloseConnection(int id);
    bool StillOurs() const;
    // Unlinks and closes the control socket, then lets go of the lock: a
    // new server can start from here on.
    void LetGo();
    std::string DefaultStateFile(uint32_t location) const;
    // No token or socket at the location; with its default state file, that
    // file is no other token's and is missing or of this model.
    bool FreeFor(const ModelInfo &model, uint32_t location, bool defaultState) const;
    VirtualToken *Find(const std::string &text);
    std::string WriteTokenFile(VirtualToken *token, const std::string &fid, const std::string &path);

    EmulatorPaths paths_;
    int controlFd_ = -1;
    int lockFd_ = -1;
    ino_t controlInode_ = 0;
    bool stopping_ = false;
    std::map<uint32_t, std::unique_ptr<VirtualToken>> tokens_;
    std::map<int, Connection> connections_;
    int nextId_ = 1;
};

// Starts the server for these paths, detached from the caller, unless one
// runs; true once its control socket answers. A server still on its way
// out is waited for.
bool EnsureServer(const EmulatorPaths &paths);
// Sends one command line to the running server; false when none runs.
bool SendCommand(const EmulatorPaths &paths, const std::string &line, std::string *reply);
