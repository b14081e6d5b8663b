// Exported PKCS#11 entry points. Each is a thin wrapper around its body:
// it starts from CKR_FUNCTION_NOT_SUPPORTED, calls the body and turns any
// escaping exception into CKR_GENERAL_ERROR.
#include "p11/Impl.h"
#include "p11/ExportGuard.h"

extern "C" {
VARNEX_EXPORT CK_RV C_Initialize(CK_VOID_PTR pInitArgs)
{
    // The lambda captures the arguments by reference, which works because GuardedCall runs it
    // before returning. A body that kept the lambda for later would read dead parameters. The
    // other wrappers rely on the same.
    return GuardedCall([&] { return ImplInitialize(pInitArgs); });
}

VARNEX_EXPORT CK_RV C_Finalize(CK_VOID_PTR pReserved)
{
    // pReserved goes on unread; the body decides what to answer when it is not null.
    return GuardedCall([&] { return ImplFinalize(pReserved); });
}

VARNEX_EXPORT CK_RV C_GetInfo(CK_INFO_PTR pInfo)
{
    // The wrappers test no pointers, and catch (...) handles C++ exceptions, not memory faults. A
    // null pInfo is therefore the body's to refuse.
    return GuardedCall([&] { return ImplGetInfo(pInfo); });
}

VARNEX_EXPORT CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    // The & promotes the byte to int, hence the cast back. The mask does not reduce the value to 0
    // or 1: 2 stays 2, so the body can receive non-zero values other than CK_TRUE.
    return GuardedCall([&] { return ImplGetSlotList(static_cast<CK_BBOOL>(tokenPresent & 0xFF), pSlotList, pulCount); });
}

VARNEX_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    // Slot ids and session handles are both CK_ULONG underneath, so the compiler does not notice
    // one passed for the other.
    return GuardedCall([&] { return ImplGetSlotInfo(slotID, pInfo); });
}

VARNEX_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    return GuardedCall([&] { return ImplGetTokenInfo(slotID, pInfo); });
}

VARNEX_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount)
{
    // By the PKCS#11 convention a null list asks for the count alone, so a null pMechanismList
    // must reach the body and not be refused here.
    return GuardedCall([&] { return ImplGetMechanismList(slotID, pMechanismList, pulCount); });
}

VARNEX_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo)
{
    return GuardedCall([&] { return ImplGetMechanismInfo(slotID, type, pInfo); });
}

VARNEX_EXPORT CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel)
{
    // pLabel comes without a length: PKCS#11 fixes it at 32 bytes, padded with blanks and not
    // null-terminated, so it must not be handled as a C string.
    return GuardedCall([&] { return ImplInitToken(slotID, pPin, ulPinLen, pLabel); });
}

VARNEX_EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    // The PIN is bytes with a length and need not end in a zero. The wrapper makes no copy of it.
    return GuardedCall([&] { return ImplInitPIN(hSession, pPin, ulPinLen); });
}

VARNEX_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen)
{
    // The old pair comes before the new one. Both have the same types, so a swap would still
    // compile and present the new PIN as the old one.
    return GuardedCall([&] { return ImplSetPIN(hSession, pOldPin, ulOldLen, pNewPin, ulNewLen); });
}

VARNEX_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession)
{
    // pApplication is the value PKCS#11 hands back to the Notify callback, so the two have to be
    // forwarded together and unchanged.
    return GuardedCall([&] { return ImplOpenSession(slotID, flags, pApplication, Notify, phSession); });
}

VARNEX_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE hSession)
{
    // A call that found this session through HeldSession but still waits for a lock looks the
    // handle up again afterwards, and answers CKR_SESSION_HANDLE_INVALID if the close came first.
    return GuardedCall([&] { return ImplCloseSession(hSession); });
}

VARNEX_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slotID)
{
    return GuardedCall([&] { return ImplCloseAllSessions(slotID); });
}

VARNEX_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    return GuardedCall([&] { return ImplGetSessionInfo(hSession, pInfo); });
}

VARNEX_EXPORT CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG_PTR pulOperationStateLen)
{
    (void)hSession;
    (void)pOperationState;
    (void)pulOperationStateLen;
    // No session is looked up, so an unknown handle gets the same answer, and the caller's length
    // keeps its old value. Nothing here can throw, so GuardedCall is not needed.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

VARNEX_EXPORT CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey, CK_OBJECT_HANDLE hAuthenticationKey)
{
    (void)hSession;
    (void)pOperationState;
    (void)ulOperationStateLen;
    (void)hEncryptionKey;
    (void)hAuthenticationKey;
    // The counterpart of C_GetOperationState: that call hands out no state, so there is none to
    // restore.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

VARNEX_EXPORT CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    // userType is passed on unchecked; which user types are accepted is settled in the body.
    return GuardedCall([&] { return ImplLogin(hSession, userType, pPin, ulPinLen); });
}

VARNEX_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE hSession)
{
    return GuardedCall([&] { return ImplLogout(hSession); });
}

VARNEX_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject)
{
    // ulCount counts attributes, not bytes: a template of three CK_ATTRIBUTE entries goes with 3.
    return GuardedCall([&] { return ImplCreateObject(hSession, pTemplate, ulCount, phObject); });
}

VARNEX_EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject)
{
    // hObject is the source and stays a plain value; the handle of the copy comes back through
    // phNewObject.
    return GuardedCall([&] { return ImplCopyObject(hSession, hObject, pTemplate, ulCount, phNewObject); });
}

VARNEX_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    return GuardedCall([&] { return ImplDestroyObject(hSession, hObject); });
}

VARNEX_EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize)
{
    return GuardedCall([&] { return ImplGetObjectSize(hSession, hObject, pulSize); });
}

VARNEX_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    // The template is input and output at once: lengths and results go into the caller's own
    // entries, so the array must be forwarded itself and not as a copy.
    return GuardedCall([&] { return ImplGetAttributeValue(hSession, hObject, pTemplate, ulCount); });
}

VARNEX_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    // Has the same parameter types as C_GetAttributeValue, though here the values flow in. Calling
    // the wrong body of the two would compile.
    return GuardedCall([&] { return ImplSetAttributeValue(hSession, hObject, pTemplate, ulCount); });
}

VARNEX_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    // Starts the search that C_FindObjects reads and C_FindObjectsFinal ends. The wrappers keep no
    // state, so the session handle alone ties the three calls together.
    return GuardedCall([&] { return ImplFindObjectsInit(hSession, pTemplate, ulCount); });
}

VARNEX_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount)
{
    // ulMaxObjectCount is the room in phObject counted in handles, not bytes: an array of 10
    // handles goes with 10.
    return GuardedCall([&] { return ImplFindObjects(hSession, phObject, ulMaxObjectCount, pulObjectCount); });
}

VARNEX_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    return GuardedCall([&] { return ImplFindObjectsFinal(hSession); });
}

VARNEX_EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    // The key is given only here; the later steps name just the session, which has to remember it.
    return GuardedCall([&] { return ImplEncryptInit(hSession, pMechanism, hKey); });
}

VARNEX_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen)
{
    // If the body throws, unwinding runs HeldSession's destructor, so the locks are released
    // before the error code is returned from here.
    return GuardedCall([&] { return ImplEncrypt(hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen); });
}

VARNEX_EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen)
{
    // The input length goes by value, the output length by pointer, because the caller states its
    // room there and reads back the size.
    return GuardedCall([&] { return ImplEncryptUpdate(hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen); });
}

VARNEX_EXPORT CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart, CK_ULONG_PTR pulLastEncryptedPartLen)
{
    // Takes no input, so what comes out can depend only on what the session kept from the earlier
    // steps.
    return GuardedCall([&] { return ImplEncryptFinal(hSession, pLastEncryptedPart, pulLastEncryptedPartLen); });
}

VARNEX_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    // Unlike C_EncryptInit, this can be refused by the login rule for hKey.
    return GuardedCall([&] { return ImplDecryptInit(hSession, pMechanism, hKey); });
}

VARNEX_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
{
    // The login rule is checked anew here, so a successful C_DecryptInit does not by itself let
    // this call through.
    return GuardedCall([&] { return ImplDecrypt(hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen); });
}

VARNEX_EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
{
    // Neither this step nor C_DecryptFinal applies the login rule; an error comes from taking the
    // session or from the decryption.
    return GuardedCall([&] { return ImplDecryptUpdate(hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen); });
}

VARNEX_EXPORT CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen)
{
    return GuardedCall([&] { return ImplDecryptFinal(hSession, pLastPart, pulLastPartLen); });
}

VARNEX_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism)
{
    // Has no key handle, unlike C_EncryptInit or C_SignInit, so no key rule comes into play.
    return GuardedCall([&] { return ImplDigestInit(hSession, pMechanism); });
}

VARNEX_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    // CKR_SESSION_HANDLE_INVALID can also mean here that the session's slot was not found, not
    // only that the handle is unknown.
    return GuardedCall([&] { return ImplDigest(hSession, pData, ulDataLen, pDigest, pulDigestLen); });
}

VARNEX_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return GuardedCall([&] { return ImplDigestUpdate(hSession, pPart, ulPartLen); });
}

VARNEX_EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey)
{
    (void)hSession;
    (void)hKey;
    // A digest in progress is not fed or ended by this answer.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

VARNEX_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen)
{
    return GuardedCall([&] { return ImplDigestFinal(hSession, pDigest, pulDigestLen); });
}

VARNEX_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    // Shares its parameter types with C_VerifyInit and the recover set-ups, so the compiler cannot
    // tell when an export calls another family's body.
    return GuardedCall([&] { return ImplSignInit(hSession, pMechanism, hKey); });
}

VARNEX_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    // The signature length is a pointer because it is written back; C_Verify takes it by value, as
    // the signature is input there.
    return GuardedCall([&] { return ImplSign(hSession, pData, ulDataLen, pSignature, pulSignatureLen); });
}

VARNEX_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return GuardedCall([&] { return ImplSignUpdate(hSession, pPart, ulPartLen); });
}

VARNEX_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    return GuardedCall([&] { return ImplSignFinal(hSession, pSignature, pulSignatureLen); });
}

VARNEX_EXPORT CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return GuardedCall([&] { return ImplSignRecoverInit(hSession, pMechanism, hKey); });
}

VARNEX_EXPORT CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    // The recover family has no update or final step, so the whole data has to come in this one
    // call.
    return GuardedCall([&] { return ImplSignRecover(hSession, pData, ulDataLen, pSignature, pulSignatureLen); });
}

VARNEX_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return GuardedCall([&] { return ImplVerifyInit(hSession, pMechanism, hKey); });
}

VARNEX_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    // The verdict is the return code itself, with no output parameter beside it, so the wrapper
    // must hand the body's code on unaltered.
    return GuardedCall([&] { return ImplVerify(hSession, pData, ulDataLen, pSignature, ulSignatureLen); });
}

VARNEX_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen)
{
    return GuardedCall([&] { return ImplVerifyUpdate(hSession, pPart, ulPartLen); });
}

VARNEX_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen)
{
    return GuardedCall([&] { return ImplVerifyFinal(hSession, pSignature, ulSignatureLen); });
}

VARNEX_EXPORT CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey)
{
    return GuardedCall([&] { return ImplVerifyRecoverInit(hSession, pMechanism, hKey); });
}

VARNEX_EXPORT CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen)
{
    // The signature is input and comes first, the reverse of C_SignRecover; the recovered data is
    // output, hence the pointer to its length.
    return GuardedCall([&] { return ImplVerifyRecover(hSession, pSignature, ulSignatureLen, pData, pulDataLen); });
}

VARNEX_EXPORT CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen)
{
    (void)hSession;
    (void)pPart;
    (void)ulPartLen;
    (void)pEncryptedPart;
    (void)pulEncryptedPartLen;
    // The part is neither digested nor encrypted, and the output buffer and its length stay as
    // they were.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

VARNEX_EXPORT CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
{
    (void)hSession;
    (void)pEncryptedPart;
    (void)ulEncryptedPartLen;
    (void)pPart;
    (void)pulPartLen;
    // Nothing is consumed, so a decryption in progress has not moved on.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

VARNEX_EXPORT CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen)
{
    (void)hSession;
    (void)pPart;
    (void)ulPartLen;
    (void)pEncryptedPart;
    (void)pulEncryptedPartLen;
    // The four combined steps answer alike. They still have to exist, because the table in
    // FunctionList.cpp takes the address of each.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

VARNEX_EXPORT CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen)
{
    (void)hSession;
    (void)pEncryptedPart;
    (void)ulEncryptedPartLen;
    (void)pPart;
    (void)pulPartLen;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

VARNEX_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey)
{
    // The body takes the session before it looks at the template, so a bad handle together with a
    // malformed template gets the handle's error.
    return GuardedCall([&] { return ImplGenerateKey(hSession, pMechanism, pTemplate, ulCount, phKey); });
}

VARNEX_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    // Public comes before private, in the templates with their counts and in the result handles.
    // The types match, so a swap would compile and mix up the two keys.
    return GuardedCall([&] { return ImplGenerateKeyPair(hSession, pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount, pPrivateKeyTemplate, ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey); });
}

VARNEX_EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen)
{
    // The wrapping key comes before the key to be wrapped. Both are object handles, so a swap
    // would compile and wrap the wrong one.
    return GuardedCall([&] { return ImplWrapKey(hSession, pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen); });
}

VARNEX_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    // The wrapped key is input here and its length goes by value, whereas C_WrapKey writes both.
    return GuardedCall([&] { return ImplUnwrapKey(hSession, pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen, pTemplate, ulAttributeCount, phKey); });
}

VARNEX_EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    (void)hSession;
    (void)pMechanism;
    (void)hBaseKey;
    (void)pTemplate;
    (void)ulAttributeCount;
    (void)phKey;
    // phKey is not written, so the caller's variable keeps whatever it held before.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

VARNEX_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen)
{
    // No length is reported back, so a caller can only take CKR_OK to mean that all ulRandomLen
    // bytes were filled.
    return GuardedCall([&] { return ImplGenerateRandom(hSession, RandomData, ulRandomLen); });
}

VARNEX_EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE hSession)
{
    (void)hSession;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

VARNEX_EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE hSession)
{
    (void)hSession;
    // Nothing is cancelled: a call running in another thread goes on to its own end.
    return CKR_FUNCTION_NOT_SUPPORTED;
}

VARNEX_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved)
{
    // The body may wait, depending on flags; the wrapper itself holds no lock meanwhile.
    return GuardedCall([&] { return ImplWaitForSlotEvent(flags, pSlot, pReserved); });
}

} // extern "C"
