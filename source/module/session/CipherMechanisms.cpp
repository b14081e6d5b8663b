/*
 * Maps a PKCS#11 cipher mechanism to the facts needed to run it: cipher family, key class for each
 * direction, CBC and padding flags, and IV position. The table is constant and searched from top
 * to bottom. CheckMechanismKeyType compares a key's class name with the row found here, so a class
 * name in a row must match what the key object reports as its type name.
 */
#include "session/CipherMechanisms.h"

namespace {

using F = CipherFamily;

// In the RC2 CBC rows the offset 8 steps over an 8-byte CK_ULONG in front of the IV; the other CBC
// rows have their IV at offset 0.
constexpr CipherMechanism kTable[] = {
    {CKM_RSA_PKCS, F::Rsa, kRsaPublicKeyClass, kRsaPrivateKeyClass, false, false, 0},
    {CKM_RSA_X_509, F::Rsa, kRsaPublicKeyClass, kRsaPrivateKeyClass, false, false, 0},
    {CKM_RC2_ECB, F::Rc2, "RC2 Object", "RC2 Object", false, false, 0},
    // CK_RC2_CBC_PARAMS: the effective bits, then the IV.
    {CKM_RC2_CBC, F::Rc2, "RC2 Object", "RC2 Object", true, false, 8},
    {CKM_RC2_CBC_PAD, F::Rc2, "RC2 Object", "RC2 Object", true, true, 8},
    {CKM_RC4, F::Rc4, "RC4 Object", "RC4 Object", false, false, 0},
    {CKM_DES_ECB, F::Des, "DES Object", "DES Object", false, false, 0},
    {CKM_DES_CBC, F::Des, "DES Object", "DES Object", true, false, 0},
    {CKM_DES_CBC_PAD, F::Des, "DES Object", "DES Object", true, true, 0},
    {CKM_DES3_ECB, F::Des, "3DES Object", "3DES Object", false, false, 0},
    {CKM_DES3_CBC, F::Des, "3DES Object", "3DES Object", true, false, 0},
    {CKM_DES3_CBC_PAD, F::Des, "3DES Object", "3DES Object", true, true, 0},
    {CKM_AES_ECB, F::Aes, "AES Object", "AES Object", false, false, 0},
    {CKM_AES_CBC, F::Aes, "AES Object", "AES Object", true, false, 0},
    {CKM_AES_CBC_PAD, F::Aes, "AES Object", "AES Object", true, true, 0},
    {CKM_SSF33_CBC, F::OnCard, "SSF33 Obj", "SSF33 Obj", true, false, 0},
    {CKM_SSF33_ECB, F::OnCard, "SSF33 Obj", "SSF33 Obj", false, false, 0},
    {CKM_SSF33_CBC_PAD, F::OnCard, "SSF33 Obj", "SSF33 Obj", true, true, 0},
    {CKM_SCB2_CBC, F::OnCard, "SCB2 Obj", "SCB2 Obj", true, false, 0},
    {CKM_SCB2_ECB, F::OnCard, "SCB2 Obj", "SCB2 Obj", false, false, 0},
    {CKM_SCB2_CBC_PAD, F::OnCard, "SCB2 Obj", "SCB2 Obj", true, true, 0},
    // SM2 keys live in the RSA key classes; there is no SM2 encryption here.
    {CKM_SM2_CRYPT, F::Sm2, nullptr, kRsaPrivateKeyClass, false, false, 0},
};

} // namespace

const CipherMechanism *FindCipherMechanism(CK_MECHANISM_TYPE type)
{
    // The row returned lives in static storage, so callers may keep the pointer and must not free
    // it.
    for (const CipherMechanism &row : kTable) {
        if (row.type == type)
            return &row;
    }
    // CheckMechanismKeyType answers CKR_OK on this null.
    return nullptr;
}
