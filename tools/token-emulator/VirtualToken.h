#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "BusWire.h"
#include "Personality.h"

// Faults a test can arm on a token.
struct FaultPlan {
    uint32_t transferErrors = 0;     // the next N transfers fail
    bool removeMidTransfer = false;  // a transfer pulls the token unanswered...
    uint32_t removeAfter = 0;        // ...once this many transfers have passed
    uint32_t delayMs = 0;            // the next transfer's answer comes this late
};

// One plugged token: its socket on the bus, its personality, its counters
// and what each host connection has opened.
class VirtualToken final : public ITokenSide {
public:
    VirtualToken(const ModelInfo &model, uint32_t locationId, std::string stateFile);
    ~VirtualToken() override;
    VirtualToken(const VirtualToken &) = delete;
    VirtualToken &operator=(const VirtualToken &) = delete;

    // Loads the state file (when it exists) and creates the socket, renamed
    // into place only once it listens, so that an arrival can be opened at
    // once. False with a message on failure.
    // With a personalisation, the card is first made a fresh token of this
    // system, replacing what the state file held.
    bool Plug(const std::string &busDir, std::string *error, const PersonalisationRequest *personalise = nullptr);
    // Removes the socket and saves the state.
    void Unplug();
    // The token as it is now, as a state file of its own at path.
    bool SaveCopy(const std::string &path) const;

    int ListenFd() const { return listenFd_; }
    uint32_t LocationId() const { return locationId_; }
    const ModelInfo &Model() const { return model_; }
    const std::string &StateFilePath() const { return stateFile_; }
    // Commands answered over the token's life (kept in its state file).
    uint64_t ApduCount() const { return apduBase_ + personality_.card->ApduCount(); }
    // "total N", then "XX N" per instruction byte, for this plug-in.
    std::string DescribeCounts() const;
    // A model's own option or fault; false when the model knows none such.
    bool Configure(const std::vector<std::string> &words) { return personality_.card->Configure(words); }
    bool WriteFile(uint16_t fid, const std::vector<uint8_t> &bytes) { return personality_.card->WriteFile(fid, bytes); }
    void SetButton(ButtonState state);
    ICard &Card() { return *personality_.card; }
    FaultPlan &Faults() { return faults_; }

    // The answer body to one request of connection id; *pull is set when
    // the token must be pulled instead of answering, *delayMs when the
    // answer is to be held back.
    std::vector<uint8_t> Handle(int connection, const bus::Request &request, bool *pull, uint32_t *delayMs);
    void Release(int connection);
    // Every transfer that completes an APDU is answered this much later,
    // as a real token over its pipe would.
    void SetLatency(uint32_t ms) { latencyMs_ = ms; }

    std::vector<uint8_t> Exchange(const std::vector<uint8_t> &apdu) override;

private:
    bool SaveState() const { return SaveCopy(stateFile_); }
    // A fault of the card asked for a pull at the command just handled.
    bool PullRequested(bool *pull);
    std::vector<uint8_t> HandleRequest(int connection, const bus::Request &request, bool *pull, uint32_t *delayMs);

    ModelInfo model_;
    uint32_t locationId_;
    std::string stateFile_;
    std::string socketPath_;
    int listenFd_ = -1;
    Personality personality_;
    uint64_t apduBase_ = 0;
    ButtonState button_ = ButtonState::None;
    FaultPlan faults_;
    uint32_t latencyMs_ = 0;
    int deviceOwner_ = 0;
    std::map<uint8_t, int> interfaceOwners_;
};
