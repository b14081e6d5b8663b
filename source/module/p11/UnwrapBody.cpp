// C_UnwrapKey: a key pair or a secret key that an outside authority sent
// in a digital envelope, opened by a key the token holds, becomes key objects.
#include <memory>

#include "p11/HeldSession.h"
#include "p11/Impl.h"
#include "p11/QXCSP11Env.h"
#include "p11/UnwrapBody.h"
#include "objects/C3DESKeyObj.h"
#include "objects/TemplateShape.h"
#include "session/CSession.h"
#include "slots/CSlot.h"

// Starts the session's decrypt operation with CKA_UNWRAP as the key usage. Only a successful start
// is remembered, so the destructor never abandons an operation that this object did not begin.
CK_RV UnwrapDecryption::Begin()
{
    CK_RV rv = request_.session->DecryptInit(request_.slot->GetSlotId(), request_.mechanism, request_.unwrappingKey,
                                             CKA_UNWRAP);
    begun_ = rv == CKR_OK;
    return rv;
}

// Ends the operation on every way out of the caller's scope, including error returns between the
// start and the last decryption.
UnwrapDecryption::~UnwrapDecryption()
{
    if (begun_)
        request_.session->AbandonDecrypt();
}

CK_RV UnwrapDecryptLength(const UnwrapRequest &request, const uint8_t *in, CK_ULONG length, CK_ULONG *needed)
{
    *needed = 0;
    // The null output makes this a length query: no plaintext is delivered, and the operation
    // stays open for the real call.
    return request.session->Decrypt(request.slot->GetSlotId(), in, length, nullptr, needed);
}

CK_RV UnwrapDecryptInto(const UnwrapRequest &request, const uint8_t *in, CK_ULONG length, SecureBuffer *out)
{
    // Carries the buffer's capacity in and the number of bytes written out, so the caller must
    // size the buffer first.
    CK_ULONG produced = out->size();
    CK_RV rv = request.session->Decrypt(request.slot->GetSlotId(), in, length, out->data(), &produced);
    if (rv != CKR_OK)
        return rv;
    // Checked before the resize, which would otherwise lengthen the buffer with bytes the
    // decryption never wrote.
    if (produced > out->size())
        return CKR_GENERAL_ERROR;
    out->resize(produced);
    return CKR_OK;
}

// Decrypts in two calls, first for the length and then for the data. If the query answers 128 and
// the decryption yields 24 bytes, the buffer goes from 128 to 24.
CK_RV UnwrapDecrypt(const UnwrapRequest &request, const uint8_t *in, CK_ULONG length, SecureBuffer *out)
{
    CK_ULONG needed = 0;
    CK_RV rv = UnwrapDecryptLength(request, in, length, &needed);
    if (rv != CKR_OK)
        return rv;
    out->resize(needed);
    return UnwrapDecryptInto(request, in, length, out);
}

CK_RV UnwrapDecrypt3DesEcb(CK_SLOT_ID slotId, const uint8_t *key, const uint8_t *in, CK_ULONG length, uint8_t *out)
{
    // Its key schedules are wiped when it goes.
    C3DESKeyObj cipher(slotId);
    if (!cipher.SetKey(key) || !cipher.DecryptEcb(in, length, out))
        return CKR_GENERAL_ERROR;
    return CKR_OK;
}

CK_RV ImplUnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    QXCSP11Env *env = QXCSP11Env::Instance();
    if (!env->GetP11Env()->IsInitialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    {
        // The early checks settle which error a caller sees: a bad handle or a read-only session
        // is reported ahead of bad arguments. The reference ends with this block and is not
        // carried into the wait for the slot.
        std::shared_ptr<CP11Session> session = env->GetSessionManager()->FindSession(hSession);
        if (!session)
            return CKR_SESSION_HANDLE_INVALID;
        if (!session->IsReadWrite())
            return CKR_SESSION_READ_ONLY;
        if (!env->GetSlotManager()->GetSlot(session->GetSlotId()))
            return CKR_SESSION_HANDLE_INVALID;
    }
    // A null template is valid when the attribute count is 0.
    if (!pMechanism || !pWrappedKey || !phKey || (!pTemplate && ulAttributeCount))
        return CKR_ARGUMENTS_BAD;
    if (CK_RV rv = CheckTemplateShape(pTemplate, ulAttributeCount); rv != CKR_OK)
        return rv;
    // Before the slot lock, as the dumps always were.
    if (!WriteUnwrapDumps(pWrappedKey, ulWrappedKeyLen))
        return CKR_ARGUMENTS_BAD;

    HeldSession held;
    // Looks the handle up again, because nothing held the session since the first check and it may
    // have been closed.
    CK_RV rv = held.Take(hSession);
    if (rv == CKR_OK)
        rv = held.Slot()->RefreshObjects();
    if (rv != CKR_OK)
        return rv;
    // Borrows the caller's pointers and the held session and slot, so it must not outlive this
    // call.
    const UnwrapRequest request{held.Session(), held.Slot(), pMechanism, hUnwrappingKey, pWrappedKey,
                                ulWrappedKeyLen, pTemplate, ulAttributeCount, phKey};
    // The mechanism alone selects the envelope format; an unsupported one is reported only after
    // the session and slot checks have passed.
    switch (pMechanism->mechanism) {
    case CKM_RSA_PKCS:
        return UnwrapRsaEnvelope(request);
    case CKM_SM2_CRYPT:
        return UnwrapSm2Envelope(request);
    case CKM_RSA_X_509:
        return UnwrapRawSecret(request);
    default:
        return CKR_MECHANISM_INVALID;
    }
}
