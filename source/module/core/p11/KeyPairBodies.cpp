/*
 * Answers key pair generation and key wrapping with a fixed code, without using the session, the
 * mechanism or the keys.
 */
#include "core/p11/Impl.h"

// Not built yet: these entry points answer CKR_FUNCTION_NOT_SUPPORTED.

CK_RV ImplGenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    (void)hSession;
    (void)pMechanism;
    (void)pPublicKeyTemplate;
    (void)ulPublicKeyAttributeCount;
    (void)pPrivateKeyTemplate;
    (void)ulPrivateKeyAttributeCount;
    (void)phPublicKey;
    (void)phPrivateKey;
    // Neither handle is written, so the caller must not use them after this code. The templates
    // are not read.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV ImplWrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen)
{
    (void)hSession;
    (void)pMechanism;
    (void)hWrappingKey;
    (void)hKey;
    (void)pWrappedKey;
    (void)pulWrappedKeyLen;
    // No wrapped bytes and no length are given, even for a size query.
    return CKR_FUNCTION_NOT_SUPPORTED;
}
