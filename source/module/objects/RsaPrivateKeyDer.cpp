/*
 * Walks a DER-encoded RSA private key from front to back and records where each number lies. The
 * outer element is opened first, then a cursor moves through its content one INTEGER at a time,
 * with ParseTlvHeader checking each length against the bytes that remain. Views are stored as they
 * are found, so a failure midway leaves the earlier components filled in.
 */
#include "objects/RsaPrivateKeyDer.h"

#include "objects/Tlv.h"

namespace {

constexpr uint32_t kTagInteger = 2;

// Reads the next TLV of [*at, end) and moves past it.
bool ReadElement(const uint8_t **at, const uint8_t *end, uint32_t *tag, const uint8_t **value, uint32_t *length)
{
    int got = ParseTlvHeader(*at, static_cast<int32_t>(end - *at), nullptr, nullptr, tag, value, length);
    if (got < 0)
        return false;
    *at = *value + *length;
    return true;
}

} // namespace

bool ParseRsaPrivateKeyDer(const uint8_t *data, uint32_t length, RsaKeyComponents *out)
{
    if (!data || !out || length > 0x7FFFFFFFu)
        return false;
    const uint8_t *body = nullptr;
    uint32_t bodyLength = 0;
    if (ParseTlvHeader(data, static_cast<int32_t>(length), nullptr, nullptr, nullptr, &body, &bodyLength) <= 0)
        return false;

    DerComponent *components[] = {&out->n, &out->e, &out->d, &out->p, &out->q, &out->dP, &out->dQ, &out->qInv};
    const uint8_t *at = body;
    const uint8_t *end = body + bodyLength;
    // Starting at -1 gives the version its own turn: it must be an INTEGER too, but has no slot in
    // components.
    for (int i = -1; i < 8; ++i) {
        uint32_t tag = 0;
        const uint8_t *value = nullptr;
        uint32_t valueLength = 0;
        // An INTEGER has at least one content byte; an empty one does not decode.
        if (!ReadElement(&at, end, &tag, &value, &valueLength) || tag != kTagInteger || valueLength == 0)
            return false;
        if (i < 0)
            continue; // version
        // DER puts 00 before a number whose top bit is set, so a 129-byte modulus content becomes
        // 128 bytes here.
        if (components[i] != &out->e && valueLength > 0 && value[0] == 0x00) {
            ++value;
            --valueLength;
        }
        components[i]->length = valueLength;
        components[i]->value = value;
    }
    return true;
}
