/*
 * Answers a key-unwrap request with CKR_FUNCTION_NOT_SUPPORTED without looking at an argument, so
 * phKey is never written and the caller has no new handle to use.
 */
#include "core/p11/Impl.h"

// Not built yet: these entry points answer CKR_FUNCTION_NOT_SUPPORTED.

CK_RV ImplUnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    (void)hSession;
    (void)pMechanism;
    (void)hUnwrappingKey;
    (void)pWrappedKey;
    (void)ulWrappedKeyLen;
    (void)pTemplate;
    (void)ulAttributeCount;
    (void)phKey;
    return CKR_FUNCTION_NOT_SUPPORTED;
}
