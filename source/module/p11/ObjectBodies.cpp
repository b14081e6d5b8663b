#include <memory>

#include "p11/HeldSession.h"
#include "p11/Impl.h"
#include "p11/QXCSP11Env.h"
#include "objects/CP11ObjBase.h"
#include "objects/TemplateShape.h"
#include "slots/CSlot.h"

namespace {

bool Initialized() { return QXCSP11Env::Instance()->GetP11Env()->IsInitialized(); }

// The common start of the object bodies: the initialised library, the
// session with its slot held, the slot's objects as the store has them, and
// a template that is there when it has entries.
CK_RV TakeRefreshed(HeldSession &held, CK_SESSION_HANDLE hSession, const CK_ATTRIBUTE *pTemplate = nullptr,
                    CK_ULONG ulCount = 0)
{
    if (!Initialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    CK_RV rv = held.Take(hSession);
    if (rv == CKR_OK)
        rv = held.Slot()->RefreshObjects();
    if (rv == CKR_OK && !pTemplate && ulCount)
        rv = CKR_ARGUMENTS_BAD;
    return rv;
}

// The start of attribute reads and writes: the refreshed slot, a template
// that is there, and the session's state, which must not be the security
// officer's read-write one.
CK_RV TakeForAttributes(HeldSession &held, CK_SESSION_HANDLE hSession, const CK_ATTRIBUTE *pTemplate,
                        CK_ULONG ulCount, CK_STATE *state)
{
    CK_RV rv = TakeRefreshed(held, hSession, pTemplate, ulCount);
    if (rv != CKR_OK)
        return rv;
    CK_SESSION_INFO info{};
    info.state = CKS_RO_PUBLIC_SESSION;
    rv = held.Slot()->GetSessionState(hSession, &info);
    if (rv != CKR_OK)
        return rv;
    *state = info.state;
    return info.state == CKS_RW_SO_FUNCTIONS ? CKR_SESSION_HANDLE_INVALID : CKR_OK;
}

bool IsPublicState(CK_STATE state) { return state == CKS_RO_PUBLIC_SESSION || state == CKS_RW_PUBLIC_SESSION; }

// A Boolean of the object, or the fallback when it cannot be read.
bool ObjectFlag(CP11Session *session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, bool fallback)
{
    uint8_t value = 0;
    return session->GetObjectBoolAttr(object, type, &value) == CKR_OK ? value != 0 : fallback;
}

bool InList(CK_ATTRIBUTE_TYPE type, std::initializer_list<CK_ATTRIBUTE_TYPE> allowed)
{
    for (CK_ATTRIBUTE_TYPE entry : allowed)
        if (entry == type)
            return true;
    return false;
}

// The attributes of a certificate that may change, by certificate type.
CK_RV CheckCertificateEntry(CK_ULONG certificateType, CK_ATTRIBUTE_TYPE type)
{
    if (certificateType == CKC_X_509)
        return InList(type, {CKA_ID, CKA_ISSUER, CKA_SERIAL_NUMBER}) ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
    if (certificateType == CKC_X_509_ATTR_CERT)
        return InList(type, {CKA_AC_ISSUER, CKA_ATTR_TYPES, CKA_SERIAL_NUMBER}) ? CKR_OK : CKR_ATTRIBUTE_READ_ONLY;
    return CKR_OBJECT_HANDLE_INVALID;
}

// The write rules of C_SetAttributeValue over the template, entry by entry.
CK_RV CheckWriteTemplate(CP11Session *session, CK_OBJECT_HANDLE hObject, const CP11ObjBase &object,
                         const CK_ATTRIBUTE *pTemplate, CK_ULONG ulCount)
{
    const CP11ObjAttr *objectClass = object.GetAttr(CKA_CLASS);
    if (!objectClass)
        return CKR_OBJECT_HANDLE_INVALID;
    const bool certificate = objectClass->GetULong() == CKO_CERTIFICATE;
    CK_ULONG certificateType = 0;
    if (certificate) {
        const CP11ObjAttr *typeAttr = object.GetAttr(CKA_CERTIFICATE_TYPE);
        if (!typeAttr)
            return CKR_OBJECT_HANDLE_INVALID;
        certificateType = typeAttr->GetULong();
    }
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        const CK_ATTRIBUTE &entry = pTemplate[i];
        const bool flagEntry = entry.type == CKA_SENSITIVE || entry.type == CKA_EXTRACTABLE;
        if (flagEntry && (!entry.pValue || entry.ulValueLen == 0))
            return CKR_ATTRIBUTE_VALUE_INVALID;
        const uint8_t first = flagEntry ? *static_cast<const uint8_t *>(entry.pValue) : 0;
        if (entry.type == CKA_SENSITIVE && first == 0 && ObjectFlag(session, hObject, CKA_SENSITIVE, false))
            return CKR_ATTRIBUTE_READ_ONLY;
        if (entry.type == CKA_EXTRACTABLE && first != 0 && !ObjectFlag(session, hObject, CKA_EXTRACTABLE, true))
            return CKR_ATTRIBUTE_READ_ONLY;
        if (certificate) {
            CK_RV rv = CheckCertificateEntry(certificateType, entry.type);
            if (rv != CKR_OK)
                return rv;
        }
    }
    return CKR_OK;
}

} // namespace

CK_RV ImplCreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject)
{
    HeldSession held;
    CK_RV rv = TakeRefreshed(held, hSession, pTemplate, ulCount);
    if (rv == CKR_OK)
        rv = CheckTemplateShape(pTemplate, ulCount);
    if (rv != CKR_OK)
        return rv;
    return held.Slot()->CreateObject(pTemplate, ulCount, phObject, held.Session());
}

CK_RV ImplCopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject)
{
    (void)hSession;
    (void)hObject;
    (void)pTemplate;
    (void)ulCount;
    (void)phNewObject;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV ImplDestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    HeldSession held;
    CK_RV rv = TakeRefreshed(held, hSession);
    if (rv != CKR_OK)
        return rv;
    return held.Slot()->DestroyObject(hObject, held.Session());
}

CK_RV ImplGetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize)
{
    (void)hSession;
    (void)hObject;
    (void)pulSize;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV ImplGetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    HeldSession held;
    CK_STATE state = CKS_RO_PUBLIC_SESSION;
    CK_RV rv = TakeForAttributes(held, hSession, pTemplate, ulCount, &state);
    if (rv != CKR_OK)
        return rv;
    // An unreadable CKA_PRIVATE goes on: the session's lookup reports the handle.
    if (IsPublicState(state) && ObjectFlag(held.Session(), hObject, CKA_PRIVATE, false))
        return CKR_USER_NOT_LOGGED_IN;
    return held.Session()->GetAttributeValue(hObject, pTemplate, ulCount);
}

CK_RV ImplSetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    HeldSession held;
    CK_STATE state = CKS_RO_PUBLIC_SESSION;
    CK_RV rv = TakeForAttributes(held, hSession, pTemplate, ulCount, &state);
    if (rv == CKR_OK)
        rv = CheckTemplateShape(pTemplate, ulCount);
    if (rv != CKR_OK)
        return rv;
    CP11Session *session = held.Session();
    if (!ObjectFlag(session, hObject, CKA_MODIFIABLE, true))
        return CKR_ATTRIBUTE_READ_ONLY;
    if (ObjectFlag(session, hObject, CKA_TOKEN, false) && !session->IsReadWrite())
        return CKR_SESSION_READ_ONLY;
    if (IsPublicState(state) && ObjectFlag(session, hObject, CKA_PRIVATE, false))
        return CKR_USER_NOT_LOGGED_IN;
    // Held for the call: the rules read the object the change is made to.
    std::shared_ptr<CP11ObjBase> object = held.Slot()->FindObject(hObject);
    if (!object)
        return CKR_OBJECT_HANDLE_INVALID;
    rv = CheckWriteTemplate(session, hObject, *object, pTemplate, ulCount);
    if (rv != CKR_OK)
        return rv;
    return session->SetAttributeValue(hObject, pTemplate, ulCount);
}

CK_RV ImplFindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    HeldSession held;
    CK_RV rv = TakeRefreshed(held, hSession, pTemplate, ulCount);
    // A search the template cannot say would match more than asked for.
    if (rv == CKR_OK)
        rv = CheckTemplateShape(pTemplate, ulCount);
    if (rv != CKR_OK)
        return rv;
    CSlot *slot = held.Slot();
    rv = slot->SyncContainerIds();
    if (rv != CKR_OK)
        return rv;
    (void)slot->NormalizeObjectIds();
    return held.Session()->FindObjectsInit(pTemplate, ulCount);
}

CK_RV ImplFindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount)
{
    if (!Initialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!phObject || !pulObjectCount)
        return ulMaxObjectCount ? CKR_ARGUMENTS_BAD : CKR_OK;
    HeldSession held;
    CK_RV rv = held.Take(hSession);
    if (rv != CKR_OK)
        return rv;
    return held.Session()->FindObjects(phObject, ulMaxObjectCount, pulObjectCount);
}

CK_RV ImplFindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    if (!Initialized())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    // Under the slot lock: a C_FindObjects of the session on another thread
    // reads the search state under it. A lock that cannot be taken holds
    // back every other call of the slot as well.
    HeldSession held;
    CK_RV rv = held.Take(hSession);
    if (rv == CKR_SESSION_HANDLE_INVALID || !held.Session())
        return CKR_SESSION_HANDLE_INVALID;
    return held.Session()->FindObjectsFinal();
}
