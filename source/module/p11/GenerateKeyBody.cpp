/*
 * Makes a key on the slot of a held session. The template's shape is checked after the session is
 * taken and before the slot reads the template.
 */
#include "p11/HeldSession.h"
#include "p11/Impl.h"
#include "objects/TemplateShape.h"
#include "slots/CSlot.h"

CK_RV ImplGenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                      CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey)
{
    HeldSession held;
    CK_RV rv = held.Take(hSession);
    if (rv == CKR_OK)
        rv = CheckTemplateShape(pTemplate, ulCount);
    if (rv != CKR_OK)
        return rv;
    return held.Slot()->GenerateKey(pMechanism, pTemplate, ulCount, phKey, held.Session());
}
