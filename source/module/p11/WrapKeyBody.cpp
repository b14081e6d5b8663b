// C_WrapKey: a secret key's value, encrypted under an RSA wrapping key by
// the session's own encryption, as C_EncryptInit and C_Encrypt would.
#include <memory>

#include "core/SecureBuffer.h"
#include "p11/HeldSession.h"
#include "p11/Impl.h"
#include "p11/QXCSP11Env.h"
#include "p11/WrapTemplate.h"
#include "objects/CP11ObjBase.h"
#include "session/SessionOperations.h"
#include "slots/CSlot.h"

namespace {

// A one-byte flag: CKR_OBJECT_HANDLE_INVALID when absent, `refused` when false.
CK_RV RequireFlag(const CP11ObjBase &object, CK_ATTRIBUTE_TYPE type, CK_RV refused)
{
    const CP11ObjAttr *flag = object.GetAttr(type);
    if (!flag)
        return CKR_OBJECT_HANDLE_INVALID;
    return flag->GetBool() ? CKR_OK : refused;
}

// The wrapping key, the key and the rules between them.
CK_RV CheckWrap(HeldSession &held, CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey)
{
    CSlot *slot = held.Slot();
    std::shared_ptr<CP11ObjBase> wrapping = slot->FindObject(hWrappingKey);
    if (!wrapping)
        return CKR_OBJECT_HANDLE_INVALID;
    CK_RV rv = RequireFlag(*wrapping, CKA_WRAP, CKR_KEY_FUNCTION_NOT_PERMITTED);
    if (rv != CKR_OK)
        return rv;
    std::shared_ptr<CP11ObjBase> key = slot->FindObject(hKey);
    if (!key)
        return CKR_OBJECT_HANDLE_INVALID;
    rv = RequireFlag(*key, CKA_EXTRACTABLE, CKR_KEY_NOT_WRAPPABLE);
    if (rv != CKR_OK)
        return rv;
    const CP11ObjAttr *withTrusted = key->GetAttr(CKA_WRAP_WITH_TRUSTED);
    if (!withTrusted)
        return CKR_OBJECT_HANDLE_INVALID;
    if (withTrusted->GetBool()) {
        const CP11ObjAttr *trusted = wrapping->GetAttr(CKA_TRUSTED);
        if (!trusted || !trusted->GetBool())
            return CKR_OBJECT_HANDLE_INVALID;
    }
    // The value read below bypasses C_GetAttributeValue's rules, and cached
    // private objects outlive a logout: a private key needs the login.
    if (key->IsPrivate() && !slot->IsUserLoggedIn())
        return CKR_USER_NOT_LOGGED_IN;
    return CheckWrapTemplate(slot, hWrappingKey, hKey);
}

// The key's class and value, read as C_GetAttributeValue would.
CK_RV ReadSecretValue(const CP11ObjBase &key, SecureBuffer *value)
{
    CK_OBJECT_CLASS objectClass = 0;
    CK_ATTRIBUTE lengths[] = {{CKA_CLASS, nullptr, 0}, {CKA_VALUE, nullptr, 0}};
    CK_RV rv = key.GetAttributeValue(lengths, 2);
    if (rv != CKR_OK)
        return rv;
    if (lengths[0].ulValueLen != sizeof objectClass)
        return CKR_ARGUMENTS_BAD;
    value->resize(lengths[1].ulValueLen);
    CK_ATTRIBUTE values[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                             {CKA_VALUE, value->data(), lengths[1].ulValueLen}};
    rv = key.GetAttributeValue(values, 2);
    if (rv != CKR_OK)
        return rv;
    // Only secret keys are wrapped.
    return objectClass == CKO_SECRET_KEY ? CKR_OK : CKR_ARGUMENTS_BAD;
}

} // namespace

CK_RV ImplWrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                  CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen)
{
    QXCSP11Env *env = QXCSP11Env::Instance();
    if (!env->GetP11Env()->IsInitialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    {
        std::shared_ptr<CP11Session> session = env->GetSessionManager()->FindSession(hSession);
        if (!session)
            return CKR_SESSION_HANDLE_INVALID;
        if (!session->IsReadWrite())
            return CKR_SESSION_READ_ONLY;
    }
    if (!pMechanism || !pulWrappedKeyLen)
        return CKR_ARGUMENTS_BAD;
    HeldSession held;
    CK_RV rv = held.Take(hSession);
    if (rv == CKR_OK)
        rv = held.Slot()->RefreshObjects();
    if (rv != CKR_OK)
        return rv;
    if (pMechanism->mechanism != CKM_RSA_PKCS && pMechanism->mechanism != CKM_RSA_X_509)
        return CKR_MECHANISM_INVALID;
    rv = CheckWrap(held, hWrappingKey, hKey);
    if (rv != CKR_OK)
        return rv;
    SecureBuffer value;
    rv = ReadSecretValue(*held.Slot()->FindObject(hKey), &value);
    if (rv != CKR_OK)
        return rv;
    CP11Session *session = held.Session();
    // The wrap encrypts on the session's one cipher context: a running
    // encryption or decryption of the caller's is not replaced.
    if (session->GetActiveOperations() & (kOpEncrypt | kOpDecrypt))
        return CKR_OPERATION_ACTIVE;
    rv = session->EncryptInit(session->GetSlotId(), pMechanism, hWrappingKey, CKA_WRAP);
    if (rv != CKR_OK)
        return rv;
    rv = session->Encrypt(session->GetSlotId(), value.data(), value.size(), pWrappedKey, pulWrappedKeyLen);
    // A length query or a short buffer leaves no encryption behind.
    session->EndWrapEncryption();
    return rv;
}
