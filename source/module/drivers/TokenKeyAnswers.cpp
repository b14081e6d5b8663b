/*
 * Reads the card's RSA public-key answer into big-endian numbers and lays out SM2 key records for
 * the card. The two functions are independent and keep no state.
 */
#include "drivers/TokenKeyAnswers.h"

#include <cstring>

#include "core/ByteHelpers.h"

CK_RV DeliverRsaPublicAnswer(const uint8_t *answer, uint64_t answerLength, uint8_t *modulus, uint64_t *modulusLength,
                             uint8_t *exponent, uint64_t *exponentLength)
{
    if (!answer || answerLength < 2)
        return CKR_DEVICE_ERROR;
    const uint64_t e = answer[1];
    // Six bytes of the answer belong to neither number. With e = 3 the modulus length is at
    // answer[7] and answer[8] and the modulus starts at 9, so fewer than 9 bytes cannot be read.
    if (answerLength < e + 6)
        return CKR_DEVICE_ERROR;
    const uint64_t m = static_cast<uint64_t>(answer[e + 4]) << 8 | answer[e + 5];
    // No exponent or no modulus is no key: a load cut short leaves one so.
    if (answerLength - (e + 6) < m || e == 0 || m == 0)
        return CKR_DEVICE_ERROR;
    // Compared before the lengths are overwritten, since until then they hold the caller's
    // capacities.
    const bool tooSmall = (modulus && *modulusLength < m) || (exponent && *exponentLength < e);
    *exponentLength = e;
    *modulusLength = m;
    if (tooSmall)
        return CKR_BUFFER_TOO_SMALL;
    if (exponent) {
        std::memcpy(exponent, answer + 2, static_cast<size_t>(e));
        ReverseBytes(exponent, e);
    }
    if (modulus) {
        std::memcpy(modulus, answer + e + 6, static_cast<size_t>(m));
        ReverseBytes(modulus, m);
    }
    return CKR_OK;
}

SecureBuffer Sm2KeyRecord(const uint8_t tag[4], const uint8_t *data, uint64_t length, uint64_t capacity)
{
    SecureBuffer record(static_cast<size_t>(capacity));
    // Leaves out the length byte itself: 65 data bytes give 71, for 0F 00, four tag bytes and the
    // data.
    record[0] = static_cast<uint8_t>(length + kSm2RecordHeader - 1);
    record[1] = 0x0F;
    record[2] = 0x00;
    std::memcpy(record.data() + 3, tag, 4);
    if (length)
        std::memcpy(record.data() + kSm2RecordHeader, data, static_cast<size_t>(length));
    return record;
}
