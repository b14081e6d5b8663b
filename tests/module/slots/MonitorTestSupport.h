#pragma once

#include <chrono>
#include <deque>
#include <sstream>
#include <string>

#include "support/SpawnedProcess.h"

// A monitor peer process: sends commands, keeps its device events apart
// from the command replies.
class MonitorPeer {
public:
    bool Start()
    {
        std::string line;
        return process_.Start({VARNEX_MONITOR_PEER}) && Reply("R", &line);
    }

    // Sends a command and returns its reply line (which starts with prefix).
    std::string Command(const std::string &command, const std::string &prefix)
    {
        std::string line;
        if (!process_.WriteLine(command) || !Reply(prefix, &line))
            return "<no reply>";
        return line;
    }

    bool IsWatching() { return Command("W", "W") == "W 1"; }

    // The next device event, waiting up to timeout.
    bool NextEvent(std::string *event, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (events_.empty()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            std::string line;
            if (left.count() <= 0 || !process_.ReadLine(&line, left))
                return false;
            Sort(line);
        }
        *event = events_.front();
        events_.pop_front();
        return true;
    }

    // Tells this peer of an event seen by the watcher ("E op slot type device").
    void Mirror(const std::string &event)
    {
        std::string e, op, slot, type, device;
        std::istringstream in(event);
        in >> e >> op >> slot >> type >> device;
        Command("U " + device + " " + op + " " + slot + " " + type, "U");
    }

    SpawnedProcess &Process() { return process_; }

private:
    bool Reply(const std::string &prefix, std::string *reply)
    {
        for (;;) {
            std::string line;
            if (!process_.ReadLine(&line, std::chrono::seconds(10)))
                return false;
            if (line.rfind(prefix, 0) == 0) {
                *reply = line;
                return true;
            }
            Sort(line);
        }
    }

    void Sort(const std::string &line)
    {
        if (line.rfind("E ", 0) == 0)
            events_.push_back(line);
    }

    SpawnedProcess process_;
    std::deque<std::string> events_;
};
