// Operations of command families that this driver does not carry yet
// (on-card ciphers, card erase):
// each says so instead of sending anything.
#include "drivers/CTokenK7.h"

// No optional mechanism is probed yet: the table stays as built.
CK_RV CTokenK7::ProbeOptionalMechanisms() { return CKR_OK; }

// Refuses before looking at any argument, so null pointers and bad lengths get this same code and
// the output buffer is left untouched.
CK_RV CTokenK7::Ssf33EcbCrypt(CK_ULONG, const uint8_t *, uint64_t, const uint8_t *, uint8_t *, uint64_t, bool, bool)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Takes one more writable buffer than Ssf33CbcCrypt, right after the key length. Neither that
// buffer nor the output is written.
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

// Returns without a command being sent, so the card's contents stay as they were.
CK_RV CTokenK7::EraseCard(const uint8_t *, uint64_t) { return CKR_FUNCTION_NOT_SUPPORTED; }

// Unlike its neighbours this reports success although nothing is done, so CKR_OK from here does
// not show that the token took part.
CK_RV CTokenK7::Reserved59() { return CKR_OK; }

CK_RV CTokenK7::WriteTaggedData(const uint8_t *, const uint8_t *, uint8_t) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CTokenK7::Ssf33CbcCrypt(CK_ULONG, const uint8_t *, uint64_t, const uint8_t *, uint8_t *, uint64_t, bool)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// The key step refuses as well as the entry points, so a caller that reaches it directly gets the
// same answer.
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

// No key reaches the token, and the caller's key bytes are not read.
CK_RV CTokenK7::ImportSymmetricKey(uint64_t, uint8_t, const uint8_t *, uint64_t) { return CKR_FUNCTION_NOT_SUPPORTED; }

// JoinKeyAndCrypt returns the result of the token's SymmetricCipher as it is, so this code would
// reach its caller unchanged.
CK_RV CTokenK7::SymmetricCipher(uint8_t, CK_MECHANISM_TYPE, const uint8_t *, uint8_t *, uint64_t, bool)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}
