#pragma once

// A scripted card beneath a driver's Transmit, and the card-side check of
// secure messaging done with mbed TLS (an implementation independent of the
// module's own DES). For tests only.

#include <mbedtls/des.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include "drivers/ApduSerializer.h"
#include "drivers/IApduTransport.h"
#include "drivers/StatusWords.h"

namespace fake {

using Bytes = std::vector<uint8_t>;

inline void DesEcb(const uint8_t *key, const uint8_t *in, uint8_t *out, bool encrypt)
{
    mbedtls_des_context ctx;
    mbedtls_des_init(&ctx);
    if (encrypt)
        mbedtls_des_setkey_enc(&ctx, key);
    else
        mbedtls_des_setkey_dec(&ctx, key);
    mbedtls_des_crypt_ecb(&ctx, in, out);
    mbedtls_des_free(&ctx);
}

// Two-key triple DES, ECB, over whole blocks.
inline Bytes Des3Ecb(const uint8_t key[16], const Bytes &in, bool encrypt)
{
    mbedtls_des3_context ctx;
    mbedtls_des3_init(&ctx);
    if (encrypt)
        mbedtls_des3_set2key_enc(&ctx, key);
    else
        mbedtls_des3_set2key_dec(&ctx, key);
    Bytes out(in.size());
    for (size_t i = 0; i + 8 <= in.size(); i += 8)
        mbedtls_des3_crypt_ecb(&ctx, in.data() + i, out.data() + i);
    mbedtls_des3_free(&ctx);
    return out;
}

inline Bytes DesEcbAll(const uint8_t key[8], const Bytes &in, bool encrypt)
{
    Bytes out(in.size());
    for (size_t i = 0; i + 8 <= in.size(); i += 8)
        DesEcb(key, in.data() + i, out.data() + i, encrypt);
    return out;
}

inline Bytes PadMethod2(Bytes data)
{
    data.push_back(0x80);
    while (data.size() % 8)
        data.push_back(0);
    return data;
}

// ISO/IEC 9797-1 MAC algorithm 1 (8-byte key) or 3 (16-byte key), padding
// method 2, initial value iv; the full 8-byte result.
inline Bytes ReferenceMac(const uint8_t *key, size_t keyLength, const uint8_t iv[8], const uint8_t *data, size_t length)
{
    const Bytes padded = PadMethod2(Bytes(data, data + length));
    uint8_t cv[8];
    std::memcpy(cv, iv, 8);
    for (size_t i = 0; i < padded.size(); i += 8) {
        for (int j = 0; j < 8; ++j)
            cv[j] ^= padded[i + j];
        DesEcb(key, cv, cv, true);
    }
    if (keyLength == 16) {
        DesEcb(key + 8, cv, cv, false);
        DesEcb(key, cv, cv, true);
    }
    return Bytes(cv, cv + 8);
}

// What a card recovers from a protected command, or ok = false when the
// framing or the MAC does not hold.
struct OpenedCommand {
    bool ok = false;
    Bytes header;  // CLA INS P1 P2
    Bytes payload; // mode 1: the MACed data; modes 2 and 3: the decrypted block, padding removed
};

inline Bytes StripMethod2(const Bytes &plain)
{
    size_t n = plain.size();
    while (n > 0 && plain[n - 1] == 0)
        --n;
    if (n > 0 && plain[n - 1] == 0x80 && plain.size() - n < 8)
        return Bytes(plain.begin(), plain.begin() + static_cast<long>(n - 1));
    return plain; // an aligned block carries no padding
}

// encryptedLength: how many cryptogram bytes the card deciphers (the
// trailing zero block of the aligned mode-2 form is not part of it).
inline OpenedCommand OpenSecureCommand(uint8_t mode, const uint8_t *key, size_t keyLength, const uint8_t challenge[8],
                                       const Bytes &wire, size_t encryptedLength = 0)
{
    OpenedCommand result;
    if (wire.size() < 9)
        return result;
    result.header.assign(wire.begin(), wire.begin() + 4);
    size_t macOffset = 0;
    size_t bodyOffset = 5;
    size_t bodyLength = 0;
    if (mode == kSmMac || mode == kSmEncrypted) {
        macOffset = static_cast<size_t>(wire[4]) + 1;
        bodyLength = static_cast<size_t>(wire[4]) - 4;
    } else if (mode == kSmEncryptedLong) {
        const size_t l3 = (static_cast<size_t>(wire[5]) << 8) | wire[6];
        if (wire[4] != 0 || l3 < 4)
            return result;
        macOffset = l3 + 3;
        bodyOffset = 7;
        bodyLength = l3 - 4;
    } else {
        return result;
    }
    if (macOffset + 4 != wire.size())
        return result;
    const Bytes mac = ReferenceMac(key, keyLength, challenge, wire.data(), macOffset);
    if (!std::equal(mac.begin(), mac.begin() + 4, wire.begin() + static_cast<long>(macOffset)))
        return result;
    Bytes body(wire.begin() + static_cast<long>(bodyOffset), wire.begin() + static_cast<long>(bodyOffset + bodyLength));
    if (mode == kSmMac) {
        result.payload = body;
    } else {
        if (encryptedLength == 0)
            encryptedLength = body.size();
        if (encryptedLength > body.size() || encryptedLength % 8)
            return result;
        body.resize(encryptedLength);
        const Bytes plain = keyLength == 16 ? Des3Ecb(key, body, false) : DesEcbAll(key, body, false);
        result.payload = StripMethod2(plain);
    }
    result.ok = true;
    return result;
}

// A card behind IApduTransport: answers GET CHALLENGE with a fixed
// challenge and everything else from a script (9000 with no data when the
// script is empty). Every command it receives is recorded.
class FakeCard : public IApduTransport {
public:
    struct Answer {
        Bytes data;
        uint16_t sw = kSwSuccess;
    };

    uint16_t ExchangeApdu(const uint8_t *command, uint64_t length, uint8_t *data, uint64_t *dataLength,
                          uint32_t timeoutMs) override
    {
        received.emplace_back(command, command + length);
        timeouts.push_back(timeoutMs);
        if (onExchange)
            onExchange();
        Answer answer;
        if (length == 5 && command[0] == 0x00 && command[1] == 0x84 && command[2] == 0 && command[3] == 0 &&
            command[4] == 8) {
            ++challengesSent;
            answer = Answer{Bytes(challenge, challenge + 8), challengeStatus};
        } else if (!script.empty()) {
            answer = script.front();
            script.pop_front();
        }
        if (transportFails)
            return kSwTransportFailure;
        Bytes raw = answer.data;
        raw.push_back(static_cast<uint8_t>(answer.sw >> 8));
        raw.push_back(static_cast<uint8_t>(answer.sw));
        return DeliverAnswer(raw.data(), raw.size(), data, dataLength);
    }

    uint8_t challenge[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    uint16_t challengeStatus = kSwSuccess;
    bool transportFails = false;
    int challengesSent = 0;
    std::deque<Answer> script;
    std::vector<Bytes> received;
    std::vector<uint32_t> timeouts;
    std::function<void()> onExchange; // runs inside every exchange
};

} // namespace fake
