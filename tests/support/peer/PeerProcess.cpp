/*
 * Drives one peer over its input and output pipes: a command goes out as a line, and the answer
 * comes back as a line that is split into words. Failures to send, time-outs and "err" answers all
 * shrink to an empty result, so callers need no separate error path.
 */
#include "PeerProcess.h"

#include <chrono>
#include <sstream>
#include <thread>

bool PeerProcess::Start() { return process_.Start({VARNEX_PEER_PATH}); }

bool PeerProcess::Start(const std::vector<std::string> &environment)
{
    // env replaces itself with the peer, so the peer keeps the pid started.
    std::vector<std::string> argv = {"/usr/bin/env"};
    // The changes must precede the program path, because env runs the first word that is neither
    // an option nor an assignment.
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.push_back(VARNEX_PEER_PATH);
    return process_.Start(argv);
}

bool PeerProcess::Post(const std::string &command) { return process_.WriteLine(command); }

std::string PeerProcess::Answer(int timeoutMs)
{
    std::string line;
    return process_.ReadLine(&line, std::chrono::milliseconds(timeoutMs)) ? line : std::string();
}

std::string PeerProcess::Call(const std::string &command, int timeoutMs)
{
    return Post(command) ? Answer(timeoutMs) : std::string();
}

std::vector<std::string> PeerProcess::CallOk(const std::string &command, int timeoutMs)
{
    std::vector<std::string> words = SplitWords(Call(command, timeoutMs));
    // A bare "ok" also gives an empty vector, so callers cannot tell it from a failure here.
    if (words.empty() || words[0] != "ok")
        return {};
    words.erase(words.begin());
    return words;
}

std::vector<std::string> SplitWords(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

std::vector<std::string> CallOkUntil(PeerProcess &peer, const std::string &command,
                                     const std::vector<std::string> &expected)
{
    // The limit is checked only between calls, so one slow last call can run past it by its own
    // time-out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::string> answer = peer.CallOk(command);
    while (answer != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        answer = peer.CallOk(command);
    }
    return answer;
}
