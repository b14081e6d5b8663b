// The banking token's on-card block ciphers: probes, the command loop with
// the key in every command, CBC in one on-card pass with the caller's IV
// applied on the host, the key import and the stored-key encryption.
#include <algorithm>
#include <cstring>

#include "core/SecureBuffer.h"
#include "drivers/ApduSerializer.h"
#include "drivers/banking/CBankingToken.h"
#include "drivers/OnCardCipher.h"

namespace {

constexpr OnCardCipherProfile kProfile{DriverFamily::Banking, CBankingToken::kCommandTimeoutMs};
// Data of one stored-key command.
constexpr uint64_t kStoredKeyPiece = 0xFF0;

using OnCardCbcFn = CK_RV (CBankingToken::*)(CK_ULONG, const uint8_t *, uint64_t, const uint8_t *, uint8_t *,
                                             uint64_t, bool);

// One on-card pass from a zero value: the IV goes into the first block on
// the way in (encryption) or on the way out (decryption). The IV moves
// only on success.
CK_RV OneCbcPass(CBankingToken &token, OnCardCbcFn pass, CK_ULONG alg, const uint8_t *key, uint64_t keyLength,
                 uint64_t minKey, uint8_t *iv, const uint8_t *in, uint8_t *out, uint64_t length, bool encrypt)
{
    // The arguments are checked before any byte is touched, because the block arithmetic below
    // reads and writes a whole block at each end of the data.
    if (CK_RV rv = CheckCipherArguments(key, keyLength, minKey, in, out, length); rv != CKR_OK)
        return rv;
    if (!iv)
        return CKR_ARGUMENTS_BAD;
    // An empty message has no first or last block, and length - kCipherBlock would wrap around.
    // The pass still runs and decides the result, and the IV stays as it was.
    if (length == 0)
        return (token.*pass)(alg, key, keyLength, in, out, length, encrypt);
    uint8_t nextIv[kCipherBlock];
    CK_RV rv = CKR_OK;
    if (encrypt) {
        // The IV is mixed into a copy because in is the caller's read-only data.
        SecureBuffer input(in, static_cast<size_t>(length));
        // CBC encrypts the first block as E(P1 xor IV). The card chains from zero, so sending P1
        // xor IV gives the same first block, and all later blocks follow from it. Only these 16
        // bytes need changing.
        for (uint64_t i = 0; i < kCipherBlock; ++i)
            input[i] ^= iv[i];
        rv = (token.*pass)(alg, key, keyLength, input.data(), out, length, true);
        // The last ciphertext block becomes the next IV, so a message encrypted in two calls gives
        // the same bytes as in one.
        if (rv == CKR_OK)
            std::memcpy(nextIv, out + length - kCipherBlock, kCipherBlock);
    } else {
        // Kept first: out may be in.
        std::memcpy(nextIv, in + length - kCipherBlock, kCipherBlock);
        rv = (token.*pass)(alg, key, keyLength, in, out, length, false);
        // The card returns D(C1) xor zero for the first block, so the IV is still to be removed
        // there. Later blocks were already chained with the ciphertext before them and are right
        // as they come.
        if (rv == CKR_OK)
            for (uint64_t i = 0; i < kCipherBlock; ++i)
                out[i] ^= iv[i];
    }
    if (rv == CKR_OK)
        std::memcpy(iv, nextIv, kCipherBlock);
    return rv;
}

} // namespace

CK_RV CBankingToken::ProbeSsf33() { return ProbeOnCardCipher(*this, kProfile, kSsf33Ins); }

CK_RV CBankingToken::ProbeScb2() { return ProbeOnCardCipher(*this, kProfile, kScb2Ins); }

CK_RV CBankingToken::ProbeOptionalMechanisms()
{
    // The parameter is a reference to an array of exactly four rows, so a mechanism table of
    // another size does not compile here.
    const auto add = [this](const MechanismRow (&rows)[4]) { AddMechanisms(rows); };
    // A probe error ends the call before the version is asked for.
    if (CK_RV rv = ProbeBothCiphers([this] { return ProbeSsf33(); }, [this] { return ProbeScb2(); }, add);
        rv != CKR_OK)
        return rv;
    // The version bytes are dropped and only the result counts. CBankingToken's own GetVersion
    // ignores its arguments and returns CKR_OK.
    uint8_t version[2] = {};
    return GetVersion(version, nullptr, 0);
}

CK_RV CBankingToken::Ssf33CbcEncrypt(CK_ULONG alg, const uint8_t *key, uint64_t keyLength, uint8_t *iv,
                                     const uint8_t *in, uint8_t *out, uint64_t length)
{
    // Both directions use the same card routine, and the last argument picks one. On success iv is
    // overwritten with the value for the next call, so the caller must keep its own copy to start
    // the message again.
    return OneCbcPass(*this, &CBankingToken::Ssf33CbcCrypt, alg, key, keyLength, kSsf33KeyLength, iv, in, out, length,
                      true);
}

CK_RV CBankingToken::Ssf33CbcDecrypt(CK_ULONG alg, const uint8_t *key, uint64_t keyLength, uint8_t *iv,
                                     const uint8_t *in, uint8_t *out, uint64_t length)
{
    return OneCbcPass(*this, &CBankingToken::Ssf33CbcCrypt, alg, key, keyLength, kSsf33KeyLength, iv, in, out, length,
                      false);
}

CK_RV CBankingToken::Scb2CbcEncrypt(CK_ULONG alg, const uint8_t *key, uint64_t keyLength, uint8_t *iv,
                                    const uint8_t *in, uint8_t *out, uint64_t length)
{
    return OneCbcPass(*this, &CBankingToken::Scb2CbcCrypt, alg, key, keyLength, kScb2KeyLength, iv, in, out, length,
                      true);
}

CK_RV CBankingToken::Scb2CbcDecrypt(CK_ULONG alg, const uint8_t *key, uint64_t keyLength, uint8_t *iv,
                                    const uint8_t *in, uint8_t *out, uint64_t length)
{
    return OneCbcPass(*this, &CBankingToken::Scb2CbcCrypt, alg, key, keyLength, kScb2KeyLength, iv, in, out, length,
                      false);
}

CK_RV CBankingToken::SymmetricCipher(uint8_t keyId, CK_MECHANISM_TYPE mechanism, const uint8_t *data, uint8_t *out,
                                     uint64_t length, bool encrypt)
{
    return RunOnCardCipher(*this, kProfile, keyId, mechanism, data, out, length, encrypt);
}

CK_RV CBankingToken::ImportSymmetricKey(uint64_t, uint8_t keyType, const uint8_t *key, uint64_t keyLength)
{
    uint8_t usage = 0;
    SecureBuffer record;
    // The record and its usage byte are built on the host first, so a key that is refused here
    // never reaches the token.
    if (CK_RV rv = MakeSymmetricKeyRecord(keyType, key, keyLength, &usage, &record); rv != CKR_OK)
        return rv;
    return WriteKeyRecord(keyType, usage, record.data(), record.size());
}

CK_RV CBankingToken::Ssf33Crypt(uint8_t keyId, const uint8_t *in, uint8_t *out, uint64_t length)
{
    // Only whole blocks are taken and nothing is padded here. A null out is allowed.
    if (!in || length == 0 || length % kCipherBlock != 0)
        return CKR_ARGUMENTS_BAD;
    // The key number sits above the two low bits, which are fixed at 1: key 0 gives 0x01, key 3
    // gives 0x0D. The result fits one byte, and so stays distinct, only for key numbers 0 to 63.
    const uint8_t p1 = static_cast<uint8_t>(keyId * 4u + 1u);
    SecureBuffer answer(static_cast<size_t>(kStoredKeyPiece));
    // A full piece is 4080 bytes, or 255 blocks, the most a one-byte block count can hold. 5008
    // bytes go as 4080 with count 255, then 928 with count 58. The piece size must stay a multiple
    // of 16, or the count would drop a partial block.
    for (uint64_t at = 0; at < length; at += kStoredKeyPiece) {
        const uint64_t size = std::min(kStoredKeyPiece, length - at);
        CApduCommand command(0x00, kSsf33Ins, p1, size / kCipherBlock, size, in + at, size);
        uint64_t answerLength = answer.size();
        const uint16_t sw = Transmit(&command, answer.data(), &answerLength, nullptr, 0, kSmPlain, kCommandTimeoutMs);
        if (sw == kSwTokenTimeout)
            return CKR_VENDOR_TOKEN_TIMEOUT;
        // This status gets its own code, so the caller can tell a key that may not be used this
        // way from a device failure.
        if (sw == 0x9090)
            return CKR_KEY_FUNCTION_NOT_PERMITTED;
        if (sw != kSwSuccess || answerLength != size)
            return CKR_DEVICE_ERROR;
        // Each piece is copied only after its status and length have passed, so out never receives
        // part of a piece. Pieces before a failing one stay in out.
        if (out)
            std::memcpy(out + at, answer.data(), static_cast<size_t>(size));
    }
    return CKR_OK;
}
