// SM2 signing on the first token model: the module hashes the data (Z and
// the message) with SM3, the token signs the hash with its private key.
#include <algorithm>
#include <cstdint>

#include "core/SecureBuffer.h"
#include "drivers/k7/CTokenK7.h"
#include "drivers/DriverOutput.h"
#include "drivers/StatusWords.h"
#include "objects/CSM3Obj.h"

namespace {

constexpr uint8_t kSm2PrivateType = 0x13;
constexpr CK_MECHANISM_TYPE kSm2KeyKind = 0x10009;
constexpr uint64_t kAnswerBuffer = 300;
constexpr uint64_t kHashLength = 32;
constexpr uint64_t kSignatureLength = 64; // r || s

} // namespace

// The mechanism and the modulus length play no part: this token signs
// with SM2 over SM3 only.
CK_RV CTokenK7::Sign(const CK_MECHANISM *, uint8_t keyIndex, uint64_t, const uint8_t *data, uint64_t dataLength,
                     uint8_t *signature, uint64_t *signatureLength, bool)
{
    uint8_t id = 0;
    if (!KeyIdOf(keyIndex, &id) || keyIndex > GetMaxKeyIndex(kSm2KeyKind) || !signatureLength ||
        (!data && dataLength))
        return CKR_ARGUMENTS_BAD;
    const uint8_t environment[] = {0x80, 0x01, 0x52, 0x84, 0x02, id, kSm2PrivateType};
    CApduCommand command(0x00, 0x22, 0x41, 0xB6, sizeof environment, environment, 0);
    if (TransmitPlain(command, nullptr, nullptr) != kSwSuccess)
        return CKR_DEVICE_ERROR;

    CSM3Obj sm3;
    sm3.Init();
    for (uint64_t done = 0; done < dataLength;) {
        const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(dataLength - done, UINT32_MAX));
        sm3.Update(data + done, piece);
        done += piece;
    }
    SecureBuffer hash(kHashLength);
    sm3.Final(hash.data());
    command.Set(0x00, 0x2A, 0x90, 0x81, hash.size(), hash.data(), 0);
    if (TransmitPlain(command, nullptr, nullptr) != kSwSuccess)
        return CKR_DEVICE_ERROR;

    // No data and Le 0: the header and one 00 byte. Any word but 9000, 9001
    // included, is a failure: this driver runs no confirmation.
    command.Set(0x00, 0x2A, 0x9E, 0x00, 0, nullptr, 0);
    uint8_t answer[kAnswerBuffer];
    uint64_t answerLength = sizeof answer;
    if (TransmitPlain(command, answer, &answerLength) != kSwSuccess || answerLength != kSignatureLength)
        return CKR_DEVICE_ERROR;
    return DeliverOutput(answer, answerLength, signature, signatureLength);
}
