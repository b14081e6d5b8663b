// Operations of the banking command families whose issues have not landed
// (card initialisation, PIN commands, RSA, SM2 and on-card hashing,
// signing): each says so instead of sending anything.
#include "drivers/CBankingToken.h"

// Neither the parameters nor the store header is touched, so the caller's header still holds what
// it held before.
CK_RV CBankingToken::InitToken(StoreInitParams *, StoreHeader *) { return CKR_FUNCTION_NOT_SUPPORTED; }

// The status word is not written: a caller has to test the result before reading it.
CK_RV CBankingToken::VerifyPin(bool, CK_USER_TYPE, const uint8_t *, uint64_t, uint16_t *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CBankingToken::InitUserPin(const void *, const uint8_t *, uint64_t) { return CKR_FUNCTION_NOT_SUPPORTED; }

// As with VerifyPin, no status word comes back and both PINs are left unread.
CK_RV CBankingToken::ChangePin(CK_USER_TYPE, const uint8_t *, uint64_t, const uint8_t *, uint64_t, uint16_t *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// No key container can be used yet.
uint8_t CBankingToken::GetMaxKeyIndex(CK_MECHANISM_TYPE) { return 0; }

// A fixed answer that does not consult keyContainerCount_, where 0 would mean not yet known.
uint8_t CBankingToken::GetKeyContainerCount() { return 0; }

// Replaces the base answer, which is CKR_OK with 0 tries; an error keeps a caller from taking that
// 0 for a blocked PIN.
CK_RV CBankingToken::GetPinRetriesLeft(CK_USER_TYPE, uint64_t *) { return CKR_FUNCTION_NOT_SUPPORTED; }

// The base version returns CKR_OK without filling the buffer; here the caller learns that there is
// no status to read.
CK_RV CBankingToken::GetButtonStatus(uint8_t *) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CBankingToken::ResetApplication(StoreInitParams *, bool) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CBankingToken::Reserved79() { return CKR_FUNCTION_NOT_SUPPORTED; }

// Stores no state, so nothing is prepared for a later Sign.
CK_RV CBankingToken::PrepareSign(CK_MECHANISM_TYPE, uint8_t, uint64_t, const uint8_t *, uint64_t, uint64_t, bool)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CBankingToken::HashMessageOnCard(CK_MECHANISM_TYPE, uint8_t, const uint8_t *, uint64_t)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}
// The public key length keeps the caller's value, so it must not be taken for the size of a key.
CK_RV CBankingToken::GenerateRsaKeyPair(uint8_t, uint8_t, uint64_t, const uint8_t *, uint64_t, uint8_t *, uint64_t *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CBankingToken::ImportRsaPublicKey(uint8_t, const uint8_t *, uint64_t, const uint8_t *, uint64_t)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// The output length stays as the caller set it, as in the other operations here that return data.
CK_RV CBankingToken::RsaPkcsPrivateOperation(uint8_t, const uint8_t *, uint64_t, uint8_t *, uint64_t *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CBankingToken::ImportRsaPrivateKey(uint8_t, const uint8_t *, uint64_t, uint64_t, const uint8_t *, const uint8_t *,
                                    const uint8_t *, const uint8_t *, const uint8_t *, const uint8_t *,
                                    const uint8_t *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// A call meant to ask for the signature length fails as well: *signatureLength is not set.
CK_RV CBankingToken::Sign(const CK_MECHANISM *, uint8_t, uint64_t, const uint8_t *, uint64_t, uint8_t *, uint64_t *, bool)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CBankingToken::RsaPrivateOperation(uint8_t, const uint8_t *, uint64_t, uint8_t *, uint64_t *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CBankingToken::ReadRsaPublicKey(uint8_t, uint8_t *, uint64_t *, uint8_t *, uint64_t *, uint8_t)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CBankingToken::GenerateSm2KeyPair(uint8_t, uint64_t, uint64_t, uint8_t *, uint64_t *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CBankingToken::ReadSm2PublicKey(uint8_t, uint8_t *, uint64_t *, uint8_t *, uint64_t *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// This result is no verdict on the signature; a caller has to keep it apart from a failed
// verification.
CK_RV CBankingToken::Sm2Verify(uint8_t, const uint8_t *, uint64_t, const uint8_t *, uint64_t)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CBankingToken::Sm2Encrypt(uint8_t, const uint8_t *, const uint8_t *, uint64_t, uint8_t *, uint64_t *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CBankingToken::Sm2Decrypt(uint8_t, const uint8_t *, uint64_t, uint8_t *, uint64_t *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CBankingToken::ImportSm2PublicKey(uint8_t, const uint8_t *, uint64_t) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CBankingToken::ImportSm2PrivateKey(uint8_t, const uint8_t *, uint64_t) { return CKR_FUNCTION_NOT_SUPPORTED; }

// A hash sequence stops at this first step; the two calls after it refuse on their own as well,
// since no state is kept.
CK_RV CBankingToken::HashInit() { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CBankingToken::HashUpdate(const uint8_t *, uint64_t) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CBankingToken::HashFinal(uint8_t *, uint64_t) { return CKR_FUNCTION_NOT_SUPPORTED; }

