#pragma once

#include <deque>
#include <memory>

#include "Personality.h"
#include "card/Card.h"
#include "card/K7Device.h"

// The first token model: the emulated card behind its control-pipe device.
// The server calls it one request at a time, so the card needs no lock.
class K7Card final : public ICard {
public:
    // The serial's last four bytes are the location id, so every plugged
    // token has its own until its state file says otherwise.
    explicit K7Card(uint32_t locationId);

    std::vector<uint8_t> ProcessApdu(const std::vector<uint8_t> &apdu) override;
    // The card's state travels in the token's state file as the "card"
    // entry: the card's own checked encoding, in hexadecimal.
    bool Load(const StateMap &state) override;
    void Save(StateMap *state) const override;
    void SetButton(ButtonState) override {}
    uint64_t ApduCount() const override { return card_.ApduCount(); }
    std::map<uint8_t, uint64_t> ApduCountByIns() const override;
    bool Configure(const std::vector<std::string> &words) override;
    std::string Log(bool clear) override;

    emucard::K7Device &Device() { return device_; }

private:
    bool SetOption(const std::string &name, const std::string &value);
    bool SetFault(const std::vector<std::string> &words);

    emucard::Card card_;
    emucard::K7Device device_{card_};
    std::deque<std::string> log_;
};

// The control pipe of endpoint 0: class requests carry the 64-byte frames.
class K7Transport final : public ITransport {
public:
    K7Transport(bus::Descriptor descriptor, emucard::K7Device &device)
        : descriptor_(std::move(descriptor)), device_(device)
    {
    }

    bus::Descriptor Describe() const override { return descriptor_; }
    TransferResult Control(const bus::Request &request, ITokenSide *token) override;
    TransferResult WritePipe(uint8_t, const std::vector<uint8_t> &, ITokenSide *) override { return {}; }
    TransferResult ReadPipe(uint8_t, uint32_t, ITokenSide *) override { return {}; }
    void ClearStall(uint8_t) override {}
    // A bus reset power-cycles the token.
    void Reset() override { device_.PowerUp(); }

private:
    bus::Descriptor descriptor_;
    emucard::K7Device &device_;
};
