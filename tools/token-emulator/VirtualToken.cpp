/*
 * Puts one emulated token on the bus as a listening Unix socket and answers the decoded requests
 * of its connections. Handle wraps HandleRequest, which applies armed faults to transfers first,
 * then checks who has opened what, then passes the transfer to the personality's transport. The
 * transport is given this object, whose Exchange leads on to the card. Ownership is recorded by
 * connection id and lasts until a close, a release or a re-enumeration. The state file is read and
 * rewritten in Plug and written again in Unplug.
 */
#include "VirtualToken.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "StateFile.h"

namespace {

// Only these operations use up armed faults; opening, closing, describing and clearing a stall
// leave the countdowns alone.
bool IsTransfer(uint8_t op)
{
    return op == bus::kOpControl || op == bus::kOpWritePipe || op == bus::kOpReadPipe;
}

// The interface an endpoint belongs to, or -1.
int InterfaceOf(const bus::Descriptor &d, uint8_t endpoint)
{
    // The result is the position in the descriptor's list, the same number an open-interface
    // request passes and interfaceOwners_ uses as its key.
    for (size_t i = 0; i < d.interfaces.size(); ++i)
        for (const bus::Endpoint &ep : d.interfaces[i])
            if (ep.address == endpoint)
                return static_cast<int>(i);
    return -1;
}

} // namespace

VirtualToken::VirtualToken(const ModelInfo &model, uint32_t locationId, std::string stateFile)
    : model_(model), locationId_(locationId), stateFile_(std::move(stateFile)),
      personality_(MakePersonality(model, locationId))
{
}

// After a failed Plug or an earlier Unplug there is no listening socket, so this does nothing and
// writes no state.
VirtualToken::~VirtualToken() { Unplug(); }

bool VirtualToken::Plug(const std::string &busDir, std::string *error, const PersonalisationRequest *personalise)
{
    StateMap state;
    if (LoadStateFile(stateFile_, &state)) {
        // A file without a model entry is accepted; only a different name is refused.
        auto model = state.find("model");
        if (model != state.end() && model->second != model_.name) {
            *error = "state file belongs to a token of model " + model->second;
            return false;
        }
        // The saved count becomes the base that ApduCount adds the card's own count to: 120 saved
        // and 5 counted by the card give 125.
        auto count = state.find("apdus");
        if (count != state.end())
            apduBase_ = std::strtoull(count->second.c_str(), nullptr, 10);
        if (!personality_.card->Load(state)) {
            *error = "state file " + stateFile_ + " is damaged";
            return false;
        }
    }
    if (personalise && !personality_.card->Personalise(*personalise, error))
        return false;
    // Saved before the socket exists, so an unwritable state file fails the plug while no client
    // can connect yet.
    if (!SaveState()) {
        *error = "cannot write state file " + stateFile_;
        return false;
    }
    std::string name = bus::LocationName(locationId_);
    socketPath_ = busDir + "/" + name;
    std::string staging = busDir + "/.plug-" + name;
    sockaddr_un address{};
    // The staging path is six characters longer than the final one, so checking it covers both.
    // Equality is refused too, because the terminating NUL must fit: a 108-byte sun_path takes 107
    // characters.
    if (staging.size() >= sizeof address.sun_path) {
        *error = "runtime directory path too long";
        return false;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd == -1) {
        *error = "socket failed";
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, staging.c_str(), staging.size() + 1);
    // A staging socket left by an interrupted run would make bind fail.
    unlink(staging.c_str());
    // The order matters: permissions are narrowed and the socket listens before rename gives it
    // the name clients look for. A bound socket stays reachable under its new name.
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || chmod(staging.c_str(), 0600) != 0 ||
        listen(fd, 16) != 0 || rename(staging.c_str(), socketPath_.c_str()) != 0) {
        close(fd);
        unlink(staging.c_str());
        *error = "cannot create the device socket";
        socketPath_.clear();
        return false;
    }
    listenFd_ = fd;
    return true;
}

void VirtualToken::Unplug()
{
    if (listenFd_ == -1)
        return;
    unlink(socketPath_.c_str());
    close(listenFd_);
    listenFd_ = -1;
    SaveState();
}

bool VirtualToken::SaveCopy(const std::string &path) const
{
    StateMap state;
    personality_.card->Save(&state);
    // Set after the card has saved, so these two entries win over any of the same name from the
    // card.
    state["model"] = model_.name;
    state["apdus"] = std::to_string(ApduCount());
    const bool saved = SaveStateFile(path, state);
    // The card's entry holds its keys and PIN digests.
    for (auto &[key, value] : state)
        explicit_bzero(value.data(), value.size());
    return saved;
}

bool VirtualToken::PullRequested(bool *pull)
{
    *pull = personality_.card->TakePullRequest();
    return *pull;
}

std::string VirtualToken::DescribeCounts() const
{
    // Leaves out apduBase_, unlike ApduCount, so earlier plug-ins do not show here.
    std::string out = "total " + std::to_string(personality_.card->ApduCount()) + "\n";
    char line[32];
    for (const auto &[ins, count] : personality_.card->ApduCountByIns()) {
        std::snprintf(line, sizeof line, "%02X %llu\n", ins, static_cast<unsigned long long>(count));
        out += line;
    }
    return out;
}

void VirtualToken::SetButton(ButtonState state)
{
    button_ = state;
    personality_.card->SetButton(state);
}

std::vector<uint8_t> VirtualToken::Exchange(const std::vector<uint8_t> &apdu)
{
    return personality_.card->ProcessApdu(apdu);
}

// Connection ids must not be 0, since deviceOwner_ uses 0 for "nobody".
void VirtualToken::Release(int connection)
{
    if (deviceOwner_ == connection)
        deviceOwner_ = 0;
    for (auto it = interfaceOwners_.begin(); it != interfaceOwners_.end();)
        it = it->second == connection ? interfaceOwners_.erase(it) : std::next(it);
}

std::vector<uint8_t> VirtualToken::Handle(int connection, const bus::Request &request, bool *pull,
                                          uint32_t *delayMs)
{
    // A changed count shows that the request completed a command; a transfer carrying only part of
    // one gets no latency.
    const size_t before = personality_.card->ApduCount();
    std::vector<uint8_t> answer = HandleRequest(connection, request, pull, delayMs);
    if (latencyMs_ > 0 && !*pull && personality_.card->ApduCount() != before)
        *delayMs = std::max(*delayMs, latencyMs_);
    return answer;
}

std::vector<uint8_t> VirtualToken::HandleRequest(int connection, const bus::Request &request, bool *pull,
                                                 uint32_t *delayMs)
{
    *pull = false;
    *delayMs = 0;
    ITransport &transport = *personality_.transport;
    bus::Descriptor descriptor = transport.Describe();
    auto answer = [&](uint32_t status, const std::vector<uint8_t> &data = {}) {
        return bus::EncodeAnswer(request.tag, status, data);
    };
    if (IsTransfer(request.op)) {
        // With removeAfter at 2, two transfers pass and the third pulls the token. Transfers that
        // are refused further down count as well.
        if (faults_.removeMidTransfer && faults_.removeAfter > 0) {
            --faults_.removeAfter;
        } else if (faults_.removeMidTransfer) {
            faults_.removeMidTransfer = false;
            *pull = true;
            return {};
        }
        // Taken before the error check, so one transfer can be both late and failed.
        if (faults_.delayMs > 0) {
            *delayMs = faults_.delayMs;
            faults_.delayMs = 0;
        }
        if (faults_.transferErrors > 0) {
            --faults_.transferErrors;
            // Returns before the transport is reached, so the card never sees the failed transfer.
            return answer(bus::kError);
        }
    }
    switch (request.op) {
    case bus::kOpDescribe:
        return answer(bus::kSuccess, bus::EncodeDescriptor(descriptor));
    case bus::kOpOpenDevice:
        // A non-zero argument skips both refusals and takes the device over from its present
        // owner.
        if (request.arg == 0 && transport.RefuseOpen(true))
            return answer(bus::kExclusiveAccess);
        if (deviceOwner_ && deviceOwner_ != connection && request.arg == 0)
            return answer(bus::kExclusiveAccess);
        deviceOwner_ = connection;
        return answer(bus::kSuccess);
    case bus::kOpCloseDevice:
        // A close from a connection that is not the owner succeeds but changes nothing.
        if (deviceOwner_ == connection)
            deviceOwner_ = 0;
        return answer(bus::kSuccess);
    case bus::kOpReEnumerate:
        // Every client loses what it had opened, as after a bus reset.
        deviceOwner_ = 0;
        interfaceOwners_.clear();
        transport.Reset();
        return answer(bus::kSuccess);
    case bus::kOpOpenInterface: {
        if (request.arg >= descriptor.interfaces.size())
            return answer(bus::kBadArgument);
        auto owner = interfaceOwners_.find(request.arg);
        // The connection that already holds the interface may open it again, provided the
        // transport does not refuse.
        if (owner != interfaceOwners_.end() && owner->second != connection)
            return answer(bus::kExclusiveAccess);
        if (transport.RefuseOpen(false))
            return answer(bus::kExclusiveAccess);
        interfaceOwners_[request.arg] = connection;
        return answer(bus::kSuccess);
    }
    case bus::kOpCloseInterface: {
        auto owner = interfaceOwners_.find(request.arg);
        if (owner != interfaceOwners_.end() && owner->second == connection)
            interfaceOwners_.erase(owner);
        return answer(bus::kSuccess);
    }
    case bus::kOpControl: {
        TransferResult result = transport.Control(request, this);
        // Must come before the answer is built: when the card asks for a pull, the result is
        // dropped and the empty body is not an answer.
        if (PullRequested(pull))
            return {};
        // Bit 0x80 marks a device-to-host request in USB, where the length is the most the host
        // accepts: 18 bytes for a length of 8 are cut to 8.
        if ((request.bmRequestType & 0x80) && result.data.size() > request.length)
            result.data.resize(request.length);
        return answer(result.status, result.data);
    }
    case bus::kOpWritePipe:
    case bus::kOpReadPipe:
    case bus::kOpClearStall: {
        int interface = InterfaceOf(descriptor, request.arg);
        if (interface < 0)
            return answer(bus::kBadArgument);
        // Handled ahead of the ownership check, so any connection can clear a stall on a known
        // endpoint.
        if (request.op == bus::kOpClearStall) {
            transport.ClearStall(request.arg);
            return answer(bus::kSuccess);
        }
        auto owner = interfaceOwners_.find(static_cast<uint8_t>(interface));
        if (owner == interfaceOwners_.end() || owner->second != connection)
            return answer(bus::kNotOpen);
        TransferResult result = request.op == bus::kOpWritePipe
                                    ? transport.WritePipe(request.arg, request.data, this)
                                    : transport.ReadPipe(request.arg, request.length, this);
        if (PullRequested(pull))
            return {};
        if (result.data.size() > request.length)
            result.data.resize(request.length);
        return answer(result.status, result.data);
    }
    default:
        return answer(bus::kUnsupported);
    }
}
