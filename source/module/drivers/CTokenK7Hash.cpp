// On-card SM3 of the first token model: a context set up by MSE SET, data
// in chained pieces, and the digest fetched with a raw command.
#include <algorithm>
#include <cstring>

#include "drivers/CTokenK7.h"
#include "drivers/StatusWords.h"

namespace {

constexpr uint64_t kPiece = 0x200;
constexpr uint64_t kDigestLength = 32;
constexpr uint64_t kFinalAnswerBuffer = 48;
constexpr uint32_t kFinalTimeoutMs = 100000;

} // namespace

CK_RV CTokenK7::HashInit()
{
    static const uint8_t kAlgorithm[] = {0x80, 0x01, 0x52};
    CApduCommand command(0x00, 0x22, 0x01, 0xAA, sizeof kAlgorithm, kAlgorithm, 0);
    return TransmitPlain(command, nullptr, nullptr) == kSwSuccess ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV CTokenK7::HashUpdate(const uint8_t *data, uint64_t length)
{
    if (!data && length)
        return CKR_ARGUMENTS_BAD;
    CApduCommand command;
    for (uint64_t done = 0; done < length;) {
        const uint64_t piece = std::min(kPiece, length - done);
        command.Set(0x10, 0x2D, 0x83, 0x86, piece, data + done, 0);
        if (TransmitPlain(command, nullptr, nullptr) != kSwSuccess)
            return CKR_DEVICE_ERROR;
        done += piece;
    }
    return CKR_OK;
}

CK_RV CTokenK7::HashFinal(uint8_t *digest, uint64_t capacity)
{
    // Checked first: the final command ends the token's context, and the
    // digest could not be asked for again.
    if (digest && capacity < kDigestLength)
        return CKR_BUFFER_TOO_SMALL;
    // An extended Le of zero: as many bytes as the token has.
    static const uint8_t kFinal[] = {0x00, 0x2A, 0x90, 0x80, 0x00, 0x00, 0x00};
    uint8_t answer[kFinalAnswerBuffer] = {};
    uint64_t answerLength = sizeof answer;
    if (CK_RV rv = ControlExchange(kFinal, sizeof kFinal, answer, &answerLength, kFinalTimeoutMs); rv != CKR_OK)
        return rv;
    if (answerLength != kDigestLength + 2 || answer[kDigestLength] != 0x90 || answer[kDigestLength + 1] != 0x00)
        return CKR_DEVICE_ERROR;
    if (digest)
        std::memcpy(digest, answer, kDigestLength);
    return CKR_OK;
}
