// The small commands of both banking drivers: random bytes, selection of
// the on-token application, the identity answer, cancel, and two reserved
// operations. Several hand raw bytes to the exchange; the link applies to
// all of them.
#include <algorithm>
#include <cstring>

#include "drivers/banking/CBankingToken.h"
#include "drivers/StatusWords.h"

namespace {

// Upper limit for one request, so longer ones are cut up: 20 bytes go as pieces of 8, 8 and 4.
constexpr uint64_t kRandomBlock = 8;
constexpr uint64_t kShortAnswer = 32;
constexpr uint32_t kAtrTimeoutMs = 20000;
constexpr uint32_t kCancelTimeoutMs = 500;

} // namespace

CK_RV CBankingToken::Reserved7() { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CBankingToken::Reserved52() { return CKR_OK; }

CK_RV CBankingToken::GenerateRandom(uint8_t *out, uint64_t length)
{
    // Tested before the pointer, so a null buffer with length 0 succeeds without any exchange.
    if (length == 0)
        return CKR_OK;
    if (!out)
        return CKR_ARGUMENTS_BAD;
    for (uint64_t done = 0; done < length;) {
        const uint64_t piece = std::min(kRandomBlock, length - done);
        const uint8_t command[] = {0x00, 0x84, 0x00, 0x00, static_cast<uint8_t>(piece)};
        uint64_t got = piece;
        // got goes in as the room for this piece and comes back as the count received. Pieces are
        // written straight into out, so when a later one fails the earlier bytes are already
        // there, and the caller must not use the buffer unless the result is CKR_OK.
        const uint16_t sw = ExchangeApdu(command, sizeof command, out + done, &got, kCommandTimeoutMs);
        if (sw == kSwTokenTimeout)
            return CKR_VENDOR_TOKEN_TIMEOUT;
        // A short answer would leave the caller's old bytes as "random".
        if (sw != kSwSuccess || got != piece)
            return CKR_DEVICE_ERROR;
        done += piece;
    }
    return CKR_OK;
}

CK_RV CBankingToken::SelectApplication(const uint8_t *name, uint64_t length)
{
    if (!name || length == 0)
        return CKR_ARGUMENTS_BAD;
    CApduCommand command(0x00, 0xA4, 0x04, 0x00, length, name, 0);
    const uint16_t sw = TransmitPlain(command, nullptr, nullptr);
    if (sw == kSwTokenTimeout)
        return CKR_VENDOR_TOKEN_TIMEOUT;
    // Apart from a timeout, every failing status ends here, so a transport failure also reads as
    // an unrecognized token.
    return sw == kSwSuccess ? CKR_OK : CKR_TOKEN_NOT_RECOGNIZED;
}

CK_RV CBankingToken::GetAtr(uint8_t *out, uint64_t *length)
{
    static const uint8_t kCommand[] = {0x80, 0xFC, 0x03, 0x00, 0x11};
    uint8_t answer[kShortAnswer] = {};
    uint64_t received = sizeof answer;
    const CK_RV rv = LockedExchange(kCommand, sizeof kCommand, answer, &received, kAtrTimeoutMs);
    if (rv != CKR_OK) {
        // A failed exchange reports zero bytes, so a caller that looks only at the length finds
        // nothing to use.
        if (length)
            *length = 0;
        return rv;
    }
    // With both pointers given, *length is the room in out and a longer answer is cut without an
    // error: 17 bytes received into room for 8 copies 8 and reports 8. Without length there is no
    // limit but the local answer, so out must then hold 32 bytes. Without out, only the received
    // count is reported.
    if (out) {
        if (length)
            received = std::min(received, *length);
        std::memcpy(out, answer, static_cast<size_t>(received));
    }
    if (length)
        *length = received;
    return CKR_OK;
}

uint16_t CBankingToken::CancelOperation()
{
    static const uint8_t kCommand[] = {0x80, 0xFF, 0xFF, 0xFF, 0xFF};
    uint8_t answer[kShortAnswer] = {};
    uint64_t received = sizeof answer;
    // The test for two bytes also keeps received - 2 below from wrapping around.
    if (LockedExchange(kCommand, sizeof kCommand, answer, &received, kCancelTimeoutMs) != CKR_OK || received < 2)
        return kSwTransportFailure;
    // The status word is the last two bytes, high byte first: 0x90 then 0x00 gives 0x9000.
    return static_cast<uint16_t>(answer[received - 2] << 8 | answer[received - 1]);
}
