#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BusWire.h"

// What a state file holds: named values that the card and the token keep
// across runs.
using StateMap = std::map<std::string, std::string>;

enum class ButtonState { None, Pressed, Refused };

// The card inside a token: answers APDUs. Each model's card logic arrives
// with its driver; until then a card answers nothing.
class ICard {
public:
    virtual ~ICard() = default;
    // The response (data and status word) to one command APDU.
    virtual std::vector<uint8_t> ProcessApdu(const std::vector<uint8_t> &apdu) = 0;
    // False when the saved state is damaged; the token is then not plugged.
    virtual bool Load(const StateMap &state) = 0;
    virtual void Save(StateMap *state) const = 0;
    // The button on the token, as the command line last set it.
    virtual void SetButton(ButtonState state) = 0;
    // Commands the card answered since it was plugged in, in all and per
    // instruction byte (instructions never sent are left out).
    virtual uint64_t ApduCount() const = 0;
    virtual std::map<uint8_t, uint64_t> ApduCountByIns() const { return {}; }
    // A test's switch for the card's optional behaviours ("option NAME
    // VALUE") or faults ("fault NAME [ARG...]"); false when unknown.
    virtual bool Configure(const std::vector<std::string> &) { return false; }
    // The card's command log, one line per APDU (header, lengths, status
    // word; never data), emptied when asked.
    virtual std::string Log(bool clear) { (void)clear; return {}; }
};

struct TransferResult {
    uint32_t status = bus::kSuccess;
    std::vector<uint8_t> data;
};

// Everything the token's transport sees of the token: its card.
class ITokenSide {
public:
    virtual ~ITokenSide() = default;
    // Hands one whole command APDU to the card, which counts it.
    virtual std::vector<uint8_t> Exchange(const std::vector<uint8_t> &apdu) = 0;
};

// A model's USB face: its descriptor and how its transfers frame APDUs
// (control-pipe frames, mass-storage command blocks, HID reports).
class ITransport {
public:
    virtual ~ITransport() = default;
    virtual bus::Descriptor Describe() const = 0;
    virtual TransferResult Control(const bus::Request &request, ITokenSide *token) = 0;
    virtual TransferResult WritePipe(uint8_t endpoint, const std::vector<uint8_t> &data, ITokenSide *token) = 0;
    virtual TransferResult ReadPipe(uint8_t endpoint, uint32_t length, ITokenSide *token) = 0;
    virtual void ClearStall(uint8_t endpoint) = 0;
    // The device was reset or re-enumerated: forget any half message.
    virtual void Reset() = 0;
};

struct ModelInfo {
    const char *name;       // command-line name
    uint8_t deviceType;
    uint16_t productId;
};

// The three models: k7, hid, mass.
const ModelInfo *FindModel(const std::string &name);

// A token model's transport and card. The transport may refer to the
// card, so it is declared after it and goes first.
struct Personality {
    std::unique_ptr<ICard> card;
    std::unique_ptr<ITransport> transport;
};

Personality MakePersonality(const ModelInfo &model, uint32_t locationId);
