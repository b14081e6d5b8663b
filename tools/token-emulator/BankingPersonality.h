#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Personality.h"
#include "card/BankingCommands.h"
#include "card/BankingLink.h"
#include "card/BankingPinCommands.h"
#include "card/Card.h"

typedef struct evp_pkey_st EVP_PKEY;

// Faults of the banking transports, armed with "fault" (kEndless: until
// cleared).
struct BankingFaults {
    static constexpr uint32_t kEndless = UINT32_MAX;
    uint32_t exclusiveDeviceOpens = 0;
    uint32_t exclusiveInterfaceOpens = 0;
    uint32_t cbwAborted = 0;
    uint32_t cbwTimeout = 0;
    uint32_t notReady = 0;
    uint32_t repeatPacket = 0;  // the next answer's first packet comes this many times more
    std::optional<size_t> stallAfter;  // the next answer stalls after this many bytes
    std::optional<size_t> shortAfter;  // the next answer ends early with a good status
    std::optional<uint8_t> finalStatus;  // the status byte of the next answer's status wrapper
    bool wrongMarker = false;
};

// Counts a fault down; true while it applies.
bool TakeFault(uint32_t &count);

// The banking token's card: the card library's parser, dispatcher, file
// system and status words with the banking commands, its own RSA-1024
// device key, the device-authentication proof and the link encryption.
// The server calls it one request at a time.
class BankingCard final : public ICard {
public:
    explicit BankingCard(uint32_t locationId);
    ~BankingCard() override;

    std::vector<uint8_t> ProcessApdu(const std::vector<uint8_t> &apdu) override;
    // The "card" entry (file system, serial), "device-key" (DER, hex) and
    // "user-tries" (hex).
    bool Load(const StateMap &state) override;
    void Save(StateMap *state) const override;
    void SetButton(ButtonState state) override;
    uint64_t ApduCount() const override { return card_.ApduCount(); }
    std::map<uint8_t, uint64_t> ApduCountByIns() const override;
    bool Configure(const std::vector<std::string> &words) override;
    std::string ApduLog() const override;
    void ClearApduLog() override { log_.clear(); }
    bool WriteFile(uint16_t fid, const std::vector<uint8_t> &bytes) override;
    std::optional<std::string> Files(std::optional<uint16_t> fid) const override;
    // As the bank hands the token out: a store and a user PIN, no SO PIN.
    bool Personalise(const PersonalisationRequest &request, std::string *error) override;

    BankingFaults &Faults() { return faults_; }

private:
    bool SetOption(const std::string &name, const std::string &value);
    bool SetFault(const std::vector<std::string> &words);
    emucard::StatusWord Handshake(emucard::Bytes &answer);
    bool MakeDeviceKey(int bits = 1024);
    void DescribeDeviceKey();
    bool SetKeyOption(const std::string &name, const std::string &value);
    std::optional<emucard::SecureBytes> DeviceDecrypt(std::span<const uint8_t> block) const;
    void LogCommand(bool encrypted, const emucard::SecureBytes &command, const std::vector<uint8_t> &answer);

    emucard::Card card_;
    emucard::BankingData data_;
    emucard::BankingSecrets secrets_;
    emucard::BankingLink link_{card_.Crypto()};
    EVP_PKEY *deviceKey_ = nullptr;
    EVP_PKEY *authKey_ = nullptr;
    // The proof and link key of this power-on, made at the first handshake.
    emucard::Bytes proof_;
    emucard::SecureBytes linkKey_;
    bool clearStatus_ = false;
    BankingFaults faults_;
    std::vector<std::string> log_;
};

// Bulk-only mass storage on interface 0: pipe 1 (0x81) IN, pipe 2 (0x02) OUT.
class MassStorageTransport final : public ITransport {
public:
    MassStorageTransport(bus::Descriptor descriptor, BankingFaults &faults)
        : descriptor_(std::move(descriptor)), faults_(faults)
    {
    }

    bus::Descriptor Describe() const override { return descriptor_; }
    TransferResult Control(const bus::Request &, ITokenSide *) override { return {}; }
    TransferResult WritePipe(uint8_t endpoint, const std::vector<uint8_t> &data, ITokenSide *token) override;
    TransferResult ReadPipe(uint8_t endpoint, uint32_t length, ITokenSide *token) override;
    void ClearStall(uint8_t endpoint) override;
    void Reset() override;
    bool RefuseOpen(bool device) override;

private:
    enum class Phase { Idle, Data, Status, Answer, Stalled, FinalStatus };
    TransferResult Status(uint8_t status);

    bus::Descriptor descriptor_;
    BankingFaults &faults_;
    Phase phase_ = Phase::Idle;
    uint8_t status_ = 0;
    uint32_t announced_ = 0;
    emucard::SecureBytes data_;
    emucard::SecureBytes answer_;
};

// HID on interface 1: 64-byte packets on 0x02 OUT and 0x82 IN.
class HidTransport final : public ITransport {
public:
    HidTransport(bus::Descriptor descriptor, BankingFaults &faults)
        : descriptor_(std::move(descriptor)), faults_(faults)
    {
    }

    bus::Descriptor Describe() const override { return descriptor_; }
    TransferResult Control(const bus::Request &, ITokenSide *) override { return {}; }
    TransferResult WritePipe(uint8_t endpoint, const std::vector<uint8_t> &data, ITokenSide *token) override;
    TransferResult ReadPipe(uint8_t endpoint, uint32_t length, ITokenSide *token) override;
    void ClearStall(uint8_t) override {}
    void Reset() override;
    bool RefuseOpen(bool device) override;

private:
    bus::Descriptor descriptor_;
    BankingFaults &faults_;
    emucard::SecureBytes message_;
    size_t total_ = 0;
    std::deque<std::vector<uint8_t>> packets_;
};
