/*
 * Serialises one card command, protects it when a key, a key length and a mode other than kSmPlain
 * are given, and hands it to the transport. A plain command goes out straight from the first
 * serialisation. A protected one is serialised twice: first with a zero challenge, to learn
 * whether it can be encoded, then with the card's challenge inside a token transaction.
 * DeliverAnswer is separate from that path and splits a raw answer into data and status word.
 */
#include "drivers/SecureTransmit.h"

#include <cstring>

#include "core/SecureBuffer.h"
#include "drivers/ApduSerializer.h"
#include "drivers/CTokenBase.h"
#include "drivers/TokenTransactionHolder.h"

namespace {

// Command buffers of the two families' Transmit.
constexpr uint64_t kFirstModelCommandBuffer = 0x1040;
constexpr uint64_t kBankingCommandBuffer = 0x1006;

} // namespace

// The last two bytes are the status word, high byte first: a 10-byte answer gives n = 8 data bytes
// and takes the word from bytes 8 and 9. Without dataLength the data is dropped.
uint16_t DeliverAnswer(const uint8_t *answer, uint64_t answerLength, uint8_t *data, uint64_t *dataLength)
{
    if (!answer || answerLength < 2)
        return kSwTransportFailure;
    const uint64_t n = answerLength - 2;
    const uint16_t sw = static_cast<uint16_t>((answer[n] << 8) | answer[n + 1]);
    if (!dataLength)
        return sw;
    if (!data) {
        *dataLength = n;
        return sw;
    }
    // Nothing is copied into a short buffer; the caller gets the needed length, and
    // kSwBufferTooSmall takes the place of the card's own status word.
    if (*dataLength < n) {
        *dataLength = n;
        return kSwBufferTooSmall;
    }
    if (n)
        std::memcpy(data, answer, static_cast<size_t>(n));
    *dataLength = n;
    return sw;
}

uint16_t SecureTransmit(DriverFamily family, CTokenBase &token, IApduTransport &transport,
                        const CApduCommand *command, uint8_t *response, uint64_t *responseLength,
                        const uint8_t *key, uint8_t keyLength, uint8_t mode, uint32_t timeoutMs)
{
    if (!command)
        return kSwEncodingFailure;
    const uint64_t capacity = family == DriverFamily::Banking ? kBankingCommandBuffer : kFirstModelCommandBuffer;
    SecureBuffer buffer(static_cast<size_t>(capacity));
    uint8_t challenge[kCardChallengeLength] = {};
    const bool protect = key != nullptr && keyLength != 0 && mode != kSmPlain;

    // Refuse what cannot be encoded before the card is asked for anything.
    uint64_t length = capacity;
    if (SerializeApdu(family, *command, buffer.data(), &length, key, keyLength, challenge, mode) != CKR_OK)
        return kSwEncodingFailure;
    if (!protect)
        return transport.ExchangeApdu(buffer.data(), length, response, responseLength, timeoutMs);

    if (token.BeginTransaction() != CKR_OK)
        return kSwTransportFailure;
    TokenTransactionHolder transaction(&token);

    static const uint8_t kGetChallenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    uint64_t challengeLength = sizeof challenge;
    const uint32_t challengeTimeout = family == DriverFamily::Banking ? kBankingChallengeTimeoutMs : timeoutMs;
    const uint16_t challengeSw = transport.ExchangeApdu(kGetChallenge, sizeof kGetChallenge, challenge,
                                                        &challengeLength, challengeTimeout);
    if (family == DriverFamily::Banking && challengeSw == kSwTokenTimeout)
        return kSwTokenTimeout;
    // A short challenge is refused even with a success status, since the protection is computed
    // over all of its bytes.
    if (challengeSw != kSwSuccess || challengeLength != sizeof challenge)
        return kSwTransportFailure;

    // The first pass left the encoded size in length, so the full capacity is set again before the
    // second.
    length = capacity;
    if (SerializeApdu(family, *command, buffer.data(), &length, key, keyLength, challenge, mode) != CKR_OK)
        return kSwEncodingFailure;
    return transport.ExchangeApdu(buffer.data(), length, response, responseLength, timeoutMs);
}
