/*
 * Decides from a key's attributes and class whether it may serve a mechanism. CheckKeyUsage reads
 * one permission flag; CheckMechanismKeyType first compares the key type for RSA and SM2
 * mechanisms, then the key class for mechanisms with a cipher table row. Neither changes the key.
 */
#include "session/KeyUsage.h"

#include "objects/CP11ObjBase.h"
#include "session/CipherMechanisms.h"
#include "session/DigestInfoPrefixTable.h"

namespace {

bool IsSm2Mechanism(CK_MECHANISM_TYPE mechanism)
{
    return mechanism == CKM_SM2_CRYPT || mechanism == CKM_SM2_SIGN_VERIFY || mechanism == CKM_SM2_SM3_SIGN_VERIFY;
}

bool IsRsaMechanism(CK_MECHANISM_TYPE mechanism)
{
    return mechanism == CKM_RSA_PKCS || mechanism == CKM_RSA_X_509 || DigestInfoPrefixTable::IsHashAndSign(mechanism);
}

bool IsSm2KeyType(CK_KEY_TYPE type) { return type == CKK_SM2 || type == CKK_VENDOR_SM2; }

} // namespace

CK_RV CheckKeyUsage(const CP11ObjBase &key, CK_ATTRIBUTE_TYPE usage)
{
    const CP11ObjAttr *flag = key.GetAttr(usage);
    // A missing flag counts as false, and the length must be one byte before the value is read as
    // a boolean.
    return flag && flag->GetValueLen() == 1 && flag->GetBool() ? CKR_OK : CKR_KEY_FUNCTION_NOT_PERMITTED;
}

CK_RV CheckMechanismKeyType(const CP11ObjBase &key, CK_MECHANISM_TYPE mechanism, bool encrypt)
{
    const CP11ObjAttr *keyType = key.GetAttr(CKA_KEY_TYPE);
    // A key without CKA_KEY_TYPE is neither SM2 nor RSA here, so both kinds of mechanism refuse
    // it.
    const bool sm2Key = keyType && IsSm2KeyType(keyType->GetULong());
    if (IsSm2Mechanism(mechanism) || IsRsaMechanism(mechanism)) {
        // Both live in the RSA key classes; the key type tells them apart.
        const bool rsaKey = keyType && keyType->GetULong() == CKK_RSA;
        if (IsSm2Mechanism(mechanism) ? !sm2Key : !rsaKey)
            return CKR_KEY_TYPE_INCONSISTENT;
    }
    const CipherMechanism *row = FindCipherMechanism(mechanism);
    // Hash-and-sign mechanisms have no cipher row and end here, with their key type already
    // checked above.
    if (!row || row->family == CipherFamily::Sm2)
        return CKR_OK;
    const char *keyClass = encrypt ? row->encryptKey : row->decryptKey;
    return keyClass && key.GetTypeName() != keyClass ? CKR_KEY_TYPE_INCONSISTENT : CKR_OK;
}
