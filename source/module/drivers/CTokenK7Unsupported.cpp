// Operations of command families that this driver does not carry yet
// (RSA, SM2, signing, on-card ciphers, card erase):
// each says so instead of sending anything.
#include "drivers/CTokenK7.h"

CK_RV CTokenK7::GenerateRsaKeyPair(uint8_t, uint8_t, uint64_t, const uint8_t *, uint64_t, uint8_t *, uint64_t *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenK7::ImportRsaPublicKey(uint8_t, const uint8_t *, uint64_t, const uint8_t *, uint64_t)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenK7::RsaPkcsPrivateOperation(uint8_t, const uint8_t *, uint64_t, uint8_t *, uint64_t *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenK7::ImportRsaPrivateKey(uint8_t, const uint8_t *, uint64_t, uint64_t, const uint8_t *, const uint8_t *,
                                    const uint8_t *, const uint8_t *, const uint8_t *, const uint8_t *,
                                    const uint8_t *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenK7::Sign(const CK_MECHANISM *, uint8_t, uint64_t, const uint8_t *, uint64_t, uint8_t *, uint64_t *, bool)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenK7::RsaPrivateOperation(uint8_t, const uint8_t *, uint64_t, uint8_t *, uint64_t *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenK7::ReadRsaPublicKey(uint8_t, uint8_t *, uint64_t *, uint8_t *, uint64_t *, uint8_t)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenK7::GenerateSm2KeyPair(uint8_t, uint64_t, uint64_t, uint8_t *, uint64_t *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenK7::ReadSm2PublicKey(uint8_t, uint8_t *, uint64_t *, uint8_t *, uint64_t *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenK7::Sm2Verify(uint8_t, const uint8_t *, uint64_t, const uint8_t *, uint64_t)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenK7::Sm2Encrypt(uint8_t, const uint8_t *, const uint8_t *, uint64_t, uint8_t *, uint64_t *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenK7::Sm2Decrypt(uint8_t, const uint8_t *, uint64_t, uint8_t *, uint64_t *)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenK7::ImportSm2PublicKey(uint8_t, const uint8_t *, uint64_t) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CTokenK7::ImportSm2PrivateKey(uint8_t, const uint8_t *, uint64_t) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CTokenK7::HashInit() { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CTokenK7::HashUpdate(const uint8_t *, uint64_t) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CTokenK7::HashFinal(uint8_t *, uint64_t) { return CKR_FUNCTION_NOT_SUPPORTED; }

// No optional mechanism is probed yet: the table stays as built.
CK_RV CTokenK7::ProbeOptionalMechanisms() { return CKR_OK; }

CK_RV CTokenK7::Ssf33EcbCrypt(CK_ULONG, const uint8_t *, uint64_t, const uint8_t *, uint8_t *, uint64_t, bool, bool)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenK7::Ssf33CbcEncrypt(CK_ULONG, const uint8_t *, uint64_t, uint8_t *, const uint8_t *, uint8_t *, uint64_t)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenK7::Ssf33CbcDecrypt(CK_ULONG, const uint8_t *, uint64_t, uint8_t *, const uint8_t *, uint8_t *, uint64_t)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenK7::Scb2EcbCrypt(CK_ULONG, const uint8_t *, uint64_t, const uint8_t *, uint8_t *, uint64_t, bool, bool)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenK7::Scb2CbcEncrypt(CK_ULONG, const uint8_t *, uint64_t, uint8_t *, const uint8_t *, uint8_t *, uint64_t)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenK7::Scb2CbcDecrypt(CK_ULONG, const uint8_t *, uint64_t, uint8_t *, const uint8_t *, uint8_t *, uint64_t)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenK7::EraseCard(const uint8_t *, uint64_t) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CTokenK7::Reserved59() { return CKR_OK; }

CK_RV CTokenK7::WriteTaggedData(const uint8_t *, const uint8_t *, uint8_t) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CTokenK7::Ssf33CbcCrypt(CK_ULONG, const uint8_t *, uint64_t, const uint8_t *, uint8_t *, uint64_t, bool)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenK7::Ssf33KeyCrypt(CK_ULONG, CK_MECHANISM_TYPE, const uint8_t *, uint64_t, const uint8_t *, uint8_t *,
                              uint64_t, bool, bool)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenK7::Scb2CbcCrypt(CK_ULONG, const uint8_t *, uint64_t, const uint8_t *, uint8_t *, uint64_t, bool)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenK7::Scb2KeyCrypt(CK_ULONG, CK_MECHANISM_TYPE, const uint8_t *, uint64_t, const uint8_t *, uint8_t *,
                             uint64_t, bool, bool)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenK7::ImportSymmetricKey(uint64_t, uint8_t, const uint8_t *, uint64_t) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CTokenK7::SymmetricCipher(uint8_t, CK_MECHANISM_TYPE, const uint8_t *, uint8_t *, uint64_t, bool)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}
