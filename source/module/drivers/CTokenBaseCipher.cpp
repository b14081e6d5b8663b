// The on-card ciphers' entry points that every driver shares: the
// argument checks, then the key joined with the data for the driver's own
// command loop.
#include "drivers/CTokenBase.h"
#include "drivers/OnCardCipher.h"

// The key check asks only for a minimum length. A longer key is accepted, and JoinKeyAndCrypt
// later copies just the bytes the mechanism needs.
CK_RV CTokenBase::Ssf33EcbCrypt(CK_ULONG alg, const uint8_t *key, uint64_t keyLength, const uint8_t *in,
                                uint8_t *out, uint64_t length, bool encrypt, bool firstBlock)
{
    if (CK_RV rv = CheckCipherArguments(key, keyLength, kSsf33KeyLength, in, out, length); rv != CKR_OK)
        return rv;
    // Both alg and firstBlock are passed on, but Ssf33KeyCrypt below ignores them, so here they do
    // not change the result.
    return Ssf33KeyCrypt(alg, CKM_SSF33_ECB, key, keyLength, in, out, length, encrypt, firstBlock);
}

CK_RV CTokenBase::Scb2EcbCrypt(CK_ULONG alg, const uint8_t *key, uint64_t keyLength, const uint8_t *in,
                               uint8_t *out, uint64_t length, bool encrypt, bool firstBlock)
{
    // The check runs before anything is copied or sent. It also lets a length of zero through,
    // because zero is a multiple of the block size.
    if (CK_RV rv = CheckCipherArguments(key, keyLength, kScb2KeyLength, in, out, length); rv != CKR_OK)
        return rv;
    return Scb2KeyCrypt(alg, CKM_SCB2_ECB, key, keyLength, in, out, length, encrypt, firstBlock);
}

CK_RV CTokenBase::Ssf33CbcCrypt(CK_ULONG alg, const uint8_t *key, uint64_t keyLength, const uint8_t *in,
                                uint8_t *out, uint64_t length, bool encrypt)
{
    if (CK_RV rv = CheckCipherArguments(key, keyLength, kSsf33KeyLength, in, out, length); rv != CKR_OK)
        return rv;
    // CBC callers have no first-block flag to give, so a constant false fills the parameter.
    return Ssf33KeyCrypt(alg, CKM_SSF33_CBC, key, keyLength, in, out, length, encrypt, false);
}

// The mechanism alone selects key length and chaining mode further down, so the algorithm number
// and the first-block flag stay unnamed. The arguments are not checked against the block size
// here; the entry points do that beforehand.
CK_RV CTokenBase::Ssf33KeyCrypt(CK_ULONG, CK_MECHANISM_TYPE mechanism, const uint8_t *key, uint64_t keyLength,
                                const uint8_t *in, uint8_t *out, uint64_t length, bool encrypt, bool)
{
    return JoinKeyAndCrypt(*this, mechanism, key, keyLength, in, out, length, encrypt);
}

CK_RV CTokenBase::Scb2CbcCrypt(CK_ULONG alg, const uint8_t *key, uint64_t keyLength, const uint8_t *in,
                               uint8_t *out, uint64_t length, bool encrypt)
{
    if (CK_RV rv = CheckCipherArguments(key, keyLength, kScb2KeyLength, in, out, length); rv != CKR_OK)
        return rv;
    return Scb2KeyCrypt(alg, CKM_SCB2_CBC, key, keyLength, in, out, length, encrypt, false);
}

// Differs from Ssf33KeyCrypt only in the mechanism its callers pass, from which JoinKeyAndCrypt
// derives the longer or shorter key.
CK_RV CTokenBase::Scb2KeyCrypt(CK_ULONG, CK_MECHANISM_TYPE mechanism, const uint8_t *key, uint64_t keyLength,
                               const uint8_t *in, uint8_t *out, uint64_t length, bool encrypt, bool)
{
    return JoinKeyAndCrypt(*this, mechanism, key, keyLength, in, out, length, encrypt);
}
