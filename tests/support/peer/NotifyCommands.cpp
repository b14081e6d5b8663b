// Notification-channel commands of the peer.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PeerCommands.h"
#include "PeerProtocol.h"
#include "ipc/IpcNames.h"
#include "ipc/ProcessNotifier.h"

namespace {

// What the peer keeps between commands. lock guards messages and delayMs, which both OnMessage and
// the commands use; notifier is handled outside it.
struct NotifyState {
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<std::string> messages;
    long long delayMs = 0;
    // Last, so it is destroyed first and its listener is gone before the
    // rest of the state.
    std::unique_ptr<ProcessNotifier> notifier;
};

NotifyState &State()
{
    // Built on the first call, so it does not depend on the order in which static objects are
    // initialised.
    static NotifyState state;
    return state;
}

ProcessNotifier &Notifier()
{
    auto &state = State();
    // Made on first use, and made anew by the next command after notify-close; the new one has no
    // callback until notify-listen is given again.
    if (!state.notifier)
        state.notifier = std::make_unique<ProcessNotifier>();
    return *state.notifier;
}

void OnMessage(void *context, const uint8_t *payload, uint32_t length)
{
    auto *state = static_cast<NotifyState *>(context);
    long long delay;
    {
        std::lock_guard<std::mutex> hold(state->lock);
        // Keeps a digest in place of the payload, whose bytes are read only during this call.
        state->messages.push_back(PeerDigest(std::string_view(reinterpret_cast<const char *>(payload), length)));
        delay = state->delayMs;
    }
    state->arrived.notify_all();
    // Sleeps outside the lock, so a slow receiver can be played while notify-wait and
    // notify-messages still answer. A delay of 250 becomes 250000 microseconds.
    if (delay > 0)
        usleep(static_cast<useconds_t>(delay) * 1000);
}

std::string Code(uint32_t rc) { return std::to_string(rc); }

PeerCommand g_open("notify-open", [](const PeerArgs &args) {
    if (args.size() != 1)
        return PeerErr("usage: notify-open SUFFIX");
    return PeerOk({Code(Notifier().Open(IpcObjectName(args[0]).c_str()))});
});

PeerCommand g_countLive("notify-countlive", [](const PeerArgs &) {
    uint32_t live = 0;
    uint32_t rc = Notifier().CountLive(&live);
    return PeerOk({Code(rc), std::to_string(live)});
});

PeerCommand g_start("notify-start", [](const PeerArgs &) { return PeerOk({Code(Notifier().Start())}); });

PeerCommand g_listen("notify-listen", [](const PeerArgs &args) {
    long long delay = 0;
    if (!args.empty() && !PeerNumber(args, 0, &delay))
        return PeerErr("usage: notify-listen [DELAY_MS]");
    {
        // The delay is set before the callback, so the first message already meets it. Without an
        // argument it goes back to 0.
        std::lock_guard<std::mutex> hold(State().lock);
        State().delayMs = delay;
    }
    Notifier().SetCallback(&OnMessage, &State());
    return PeerOk({"0"});
});

PeerCommand g_send("notify-send", [](const PeerArgs &args) {
    long long pid = 0;
    if (args.size() != 2 || !PeerNumber(args, 0, &pid))
        return PeerErr("usage: notify-send PID TEXT");
    return PeerOk({Code(Notifier().Send(static_cast<pid_t>(pid), args[1].data(), static_cast<uint32_t>(args[1].size())))});
});

// Sends payloads of any size, including the refused ones (0, above 2048).
PeerCommand g_sendSize("notify-send-size", [](const PeerArgs &args) {
    long long pid = 0, size = 0;
    if (!PeerNumber(args, 0, &pid) || !PeerNumber(args, 1, &size) || size < 0 || size > 65536)
        return PeerErr("usage: notify-send-size PID SIZE");
    std::string payload = PeerBurstPayload(0, static_cast<uint32_t>(size));
    // Forces the exact size asked for, whatever length PeerBurstPayload gave; added bytes are
    // zero.
    payload.resize(static_cast<size_t>(size));
    return PeerOk({Code(Notifier().Send(static_cast<pid_t>(pid), payload.data(), static_cast<uint32_t>(size)))});
});

PeerCommand g_burst("notify-burst", [](const PeerArgs &args) {
    long long pid = 0, count = 0, size = 0;
    // Sizes outside 1 to 2048 are turned away here; notify-send-size is the command that tries
    // them.
    if (!PeerNumber(args, 0, &pid) || !PeerNumber(args, 1, &count) || !PeerNumber(args, 2, &size) || size < 1 ||
        size > 2048)
        return PeerErr("usage: notify-burst PID COUNT SIZE");
    uint32_t first = 0;
    for (long long i = 0; i < count; ++i) {
        std::string payload = PeerBurstPayload(static_cast<uint32_t>(i), static_cast<uint32_t>(size));
        uint32_t rc = Notifier().Send(static_cast<pid_t>(pid), payload.data(), static_cast<uint32_t>(payload.size()));
        // A failed send does not stop the burst, and the first failure is the one reported: codes
        // 0, 5, 7 give 5.
        if (rc != 0 && first == 0)
            first = rc;
    }
    return PeerOk({Code(first)});
});

PeerCommand g_wait("notify-wait", [](const PeerArgs &args) {
    long long count = 0, timeout = 0;
    if (!PeerNumber(args, 0, &count) || !PeerNumber(args, 1, &timeout))
        return PeerErr("usage: notify-wait COUNT TIMEOUT_MS");
    auto &state = State();
    std::unique_lock<std::mutex> hold(state.lock);
    // Messages already there count, so this may return at once. The wait releases the lock, which
    // lets OnMessage add to the list. A time-out is no error: the answer is the number present, to
    // be compared with COUNT by the caller.
    state.arrived.wait_for(hold, std::chrono::milliseconds(timeout),
                           [&] { return static_cast<long long>(state.messages.size()) >= count; });
    return PeerOk({std::to_string(state.messages.size())});
});

// Hands over and forgets what has arrived so far.
PeerCommand g_messages("notify-messages", [](const PeerArgs &) {
    auto &state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    // The count comes first, then one digest per message in order of arrival. Copying and clearing
    // under one lock means that a message arriving meanwhile is kept for the next call.
    std::vector<std::string> words{std::to_string(state.messages.size())};
    words.insert(words.end(), state.messages.begin(), state.messages.end());
    state.messages.clear();
    return PeerOk(words);
});

PeerCommand g_count("notify-count", [](const PeerArgs &) { return PeerOk({Code(Notifier().GetCount())}); });

PeerCommand g_unregister("notify-unregister", [](const PeerArgs &args) {
    long long pid = 0;
    if (!args.empty() && !PeerNumber(args, 0, &pid))
        return PeerErr("usage: notify-unregister [PID]");
    return PeerOk({Code(Notifier().Unregister(static_cast<pid_t>(pid)))});
});

PeerCommand g_close("notify-close", [](const PeerArgs &) {
    uint32_t rc = Notifier().Unregister(0);
    // Close is tried only after Unregister succeeded, and the code is that of the first failure.
    // The notifier is dropped either way.
    if (rc == 0)
        rc = Notifier().Close();
    State().notifier.reset();
    return PeerOk({Code(rc)});
});

PeerCommand g_fifo("notify-fifo", [](const PeerArgs &args) {
    // Without an argument this asks for the peer's own process id, where notify-unregister passes
    // 0.
    long long pid = getpid();
    if (!args.empty() && !PeerNumber(args, 0, &pid))
        return PeerErr("usage: notify-fifo [PID]");
    std::string path = Notifier().FifoPath(static_cast<pid_t>(pid));
    return path.empty() ? PeerErr("not-open") : PeerOk({path});
});

} // namespace
