// The on-card block ciphers of the first model: probes, the command loop
// with the key in every command, and CBC chained on the host one block per
// command through ECB.
#include <cstring>

#include "core/ModuleConfig.h"
#include "core/SecureBuffer.h"
#include "drivers/k7/CTokenK7.h"
#include "drivers/OnCardCipher.h"

namespace {

// Puts the SSF33 and SCB2 block ciphers behind the driver's cipher methods and probes whether the
// card offers them. The probes and SymmetricCipher hand the same profile to shared helpers, along
// with this driver object. The four CBC methods check their arguments and then meet in HostCbc,
// where a member pointer selects the ECB method to call. HostCbc keeps the chaining state in the
// caller's iv. ImportSymmetricKey takes its own path: it builds a key record and writes it to the
// card.
constexpr OnCardCipherProfile kProfile{DriverFamily::FirstModel, CTokenK7::kCommandTimeoutMs};

using EcbFn = CK_RV (CTokenK7::*)(CK_ULONG, const uint8_t *, uint64_t, const uint8_t *, uint8_t *, uint64_t, bool,
                                   bool);

// CBC on the host: each block is one ECB command with the key.
CK_RV HostCbc(CTokenK7 &token, EcbFn ecb, CK_ULONG alg, const uint8_t *key, uint64_t keyLength, uint8_t *iv,
              const uint8_t *in, uint8_t *out, uint64_t length, bool encrypt)
{
    uint8_t block[kCipherBlock];
    // The loop moves in whole blocks, so length must be a multiple of kCipherBlock; a partial tail
    // would be read and written past its end. Zero length sends no command and leaves iv as it
    // was.
    for (uint64_t at = 0; at < length; at += kCipherBlock) {
        if (encrypt) {
            // The XOR goes into iv, not into the input, so the caller's plaintext stays intact
            // unless out is the same buffer.
            for (uint64_t i = 0; i < kCipherBlock; ++i)
                iv[i] ^= in[at + i];
            if (CK_RV rv = (token.*ecb)(alg, key, keyLength, iv, out + at, kCipherBlock, true, false); rv != CKR_OK)
                return rv;
            // The fresh ciphertext becomes the next chaining value. After the last block it
            // remains in iv, so a further call with the same iv continues the chain.
            std::memcpy(iv, out + at, kCipherBlock);
        } else {
            // The input block is kept first: out may be in.
            std::memcpy(block, in + at, kCipherBlock);
            if (CK_RV rv = (token.*ecb)(alg, key, keyLength, block, out + at, kCipherBlock, false, false); rv != CKR_OK)
                return rv;
            // This must run before iv is replaced: plaintext is the decrypted block XOR the
            // previous ciphertext, which iv still holds here.
            for (uint64_t i = 0; i < kCipherBlock; ++i)
                out[at + i] ^= iv[i];
            std::memcpy(iv, block, kCipherBlock);
        }
    }
    SecureWipe(block, sizeof block);
    return CKR_OK;
}

} // namespace

CK_RV CTokenK7::ProbeSsf33() { return ProbeOnCardCipher(*this, kProfile, kSsf33Ins); }

CK_RV CTokenK7::ProbeScb2() { return ProbeOnCardCipher(*this, kProfile, kScb2Ins); }

CK_RV CTokenK7::ProbeOptionalMechanisms()
{
    const auto add = [this](const MechanismRow (&rows)[4]) { AddMechanisms(rows); };
    // A failure from the probes ends the method before the version is read, so version_ is filled
    // only after they succeed.
    if (CK_RV rv = ProbeBothCiphers([this] { return ProbeSsf33(); }, [this] { return ProbeScb2(); }, add);
        rv != CKR_OK)
        return rv;
    // The card's version is kept in the driver.
    return GetVersion(version_, nullptr, 0);
}

CK_RV CTokenK7::Ssf33CbcEncrypt(CK_ULONG alg, const uint8_t *key, uint64_t keyLength, uint8_t *iv, const uint8_t *in,
                                uint8_t *out, uint64_t length)
{
    if (CK_RV rv = CheckCipherArguments(key, keyLength, kSsf33KeyLength, in, out, length); rv != CKR_OK)
        return rv;
    // CheckCipherArguments is not given the IV, and HostCbc both reads and writes through it.
    if (!iv)
        return CKR_ARGUMENTS_BAD;
    return HostCbc(*this, &CTokenK7::Ssf33EcbCrypt, alg, key, keyLength, iv, in, out, length, true);
}

CK_RV CTokenK7::Ssf33CbcDecrypt(CK_ULONG alg, const uint8_t *key, uint64_t keyLength, uint8_t *iv, const uint8_t *in,
                                uint8_t *out, uint64_t length)
{
    if (CK_RV rv = CheckCipherArguments(key, keyLength, kSsf33KeyLength, in, out, length); rv != CKR_OK)
        return rv;
    if (!iv)
        return CKR_ARGUMENTS_BAD;
    return HostCbc(*this, &CTokenK7::Ssf33EcbCrypt, alg, key, keyLength, iv, in, out, length, false);
}

CK_RV CTokenK7::Scb2CbcEncrypt(CK_ULONG alg, const uint8_t *key, uint64_t keyLength, uint8_t *iv, const uint8_t *in,
                               uint8_t *out, uint64_t length)
{
    if (CK_RV rv = CheckCipherArguments(key, keyLength, kScb2KeyLength, in, out, length); rv != CKR_OK)
        return rv;
    if (!iv)
        return CKR_ARGUMENTS_BAD;
    return HostCbc(*this, &CTokenK7::Scb2EcbCrypt, alg, key, keyLength, iv, in, out, length, true);
}

CK_RV CTokenK7::Scb2CbcDecrypt(CK_ULONG alg, const uint8_t *key, uint64_t keyLength, uint8_t *iv, const uint8_t *in,
                               uint8_t *out, uint64_t length)
{
    if (CK_RV rv = CheckCipherArguments(key, keyLength, kScb2KeyLength, in, out, length); rv != CKR_OK)
        return rv;
    if (!iv)
        return CKR_ARGUMENTS_BAD;
    return HostCbc(*this, &CTokenK7::Scb2EcbCrypt, alg, key, keyLength, iv, in, out, length, false);
}

// The key is named by its id here, whereas the CBC methods receive the key bytes from their
// caller.
CK_RV CTokenK7::SymmetricCipher(uint8_t keyId, CK_MECHANISM_TYPE mechanism, const uint8_t *data, uint8_t *out,
                                uint64_t length, bool encrypt)
{
    return RunOnCardCipher(*this, kProfile, keyId, mechanism, data, out, length, encrypt);
}

// The first parameter is ignored. The usage byte comes from MakeSymmetricKeyRecord, not from the
// caller, and travels beside the record.
CK_RV CTokenK7::ImportSymmetricKey(uint64_t, uint8_t keyType, const uint8_t *key, uint64_t keyLength)
{
    uint8_t usage = 0;
    SecureBuffer record;
    if (CK_RV rv = MakeSymmetricKeyRecord(keyType, key, keyLength, &usage, &record); rv != CKR_OK)
        return rv;
    // The length is passed as one byte, so a record must not exceed 255 bytes.
    return WriteKeyRecord(keyType, usage, record.data(), static_cast<uint8_t>(record.size()));
}
