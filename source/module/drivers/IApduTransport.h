#pragma once

#include <cstdint>

// The raw APDU exchange beneath secure messaging: each driver supplies it
// over its own USB transport (and link encryption), tests supply a card.
class IApduTransport {
public:
    virtual ~IApduTransport() = default;

    // Sends the command bytes and splits the card's answer: returns the
    // status word, 0xFFFF on a transport failure or an answer shorter than
    // two bytes, 0xFFFD when the data do not fit *dataLength (which is then
    // set to the length needed). See DeliverAnswer.
    virtual uint16_t ExchangeApdu(const uint8_t *command, uint64_t length, uint8_t *data, uint64_t *dataLength,
                                  uint32_t timeoutMs) = 0;
};

// The answer rules every exchange shares: the status word is the last two
// bytes, big-endian; no length pointer gives only the status word, a length
// without a buffer gives the data length, a short buffer gives 0xFFFD with
// the length needed and copies nothing.
uint16_t DeliverAnswer(const uint8_t *answer, uint64_t answerLength, uint8_t *data, uint64_t *dataLength);
