#pragma once

// DER and byte shapes of the key import's envelopes, for the tests that
// need their structure only (no cryptography).
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace envelope {

using Bytes = std::vector<uint8_t>;

inline Bytes Tlv(uint8_t tag, const Bytes &value)
{
    Bytes out{tag};
    const size_t n = value.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    } else if (n < 0x10000) {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x83, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline Bytes Filled(size_t n, uint8_t value) { return Bytes(n, value); }

// SEQUENCE { INTEGER, OID, OID, OCTET STRING (key), OCTET STRING (content) }
// followed inside by `extra`.
inline Bytes RsaEnvelope(size_t keyLength = 128, size_t contentLength = 1224, const Bytes &extra = {},
                         const Bytes &oid = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01})
{
    return Tlv(0x30, Cat({Tlv(0x02, {0x00}), Tlv(0x06, oid), Tlv(0x06, oid), Tlv(0x04, Filled(keyLength, 0xA5)),
                          Tlv(0x04, Filled(contentLength, 0x5A)), extra}));
}

// 04 81 C0 and C1 || C2 || C3 with bytes that show where each came from.
inline Bytes Sm2Envelope()
{
    return Cat({{0x04, 0x81, 0xC0}, Filled(64, 0xC1), Filled(96, 0xC2), Filled(32, 0xC3)});
}

} // namespace envelope
