#include "objects/ObjectClassTable.h"

#include "objects/CDESKeyObj.h"
#include "objects/CP11Obj_Cert.h"
#include "objects/CP11Obj_Container.h"
#include "objects/CP11Obj_Data.h"
#include "objects/CP11Obj_Mech.h"
#include "objects/SecretKeyClasses.h"

namespace {

template <typename Object>
std::shared_ptr<CP11ObjBase> Make(CK_SLOT_ID slotId)
{
    return std::make_shared<Object>(slotId);
}

CK_RV ApplyAttributes(CP11ObjBase &object, const CK_ATTRIBUTE *pTemplate, CK_ULONG count)
{
    return object.SetAttributes(pTemplate, count);
}

CK_RV ApplyCertificate(CP11ObjBase &object, const CK_ATTRIBUTE *pTemplate, CK_ULONG count)
{
    return static_cast<CP11Obj_Cert &>(object).SetAttributesAndName(pTemplate, count);
}

struct ClassRule {
    CK_OBJECT_CLASS objectClass;
    CK_ATTRIBUTE_TYPE subtypeAttribute;
    bool rowsBuilt;
};

const ClassRule kClasses[] = {
    {CKO_DATA, 0, true},
    {CKO_CERTIFICATE, CKA_CERTIFICATE_TYPE, true},
    {CKO_PUBLIC_KEY, 0, false},
    {CKO_PRIVATE_KEY, 0, false},
    {CKO_SECRET_KEY, CKA_KEY_TYPE, true},
    {CKO_MECHANISM, 0, true},
    {CKO_CONTAINER, 0, true},
};

// The public and private key classes join with the asymmetric key objects.
const ObjectKind kKinds[] = {
    {CKO_DATA, 0, true, &Make<CP11Obj_Data>, &ApplyAttributes},
    {CKO_CERTIFICATE, CKC_X_509, true, &Make<CP11Obj_Cert>, &ApplyCertificate},
    {CKO_MECHANISM, 0, true, &Make<CP11Obj_Mech>, &ApplyAttributes},
    {CKO_CONTAINER, 0, false, &Make<CP11Obj_Container>, nullptr},
    {CKO_SECRET_KEY, CKK_DES, true, &Make<CDESKeyObj>, &ApplyAttributes},
    {CKO_SECRET_KEY, CKK_DES3, true, &Make<C3DESKeyObj>, &ApplyAttributes},
    {CKO_SECRET_KEY, CKK_AES, true, &Make<CAESKeyObj>, &ApplyAttributes},
    {CKO_SECRET_KEY, CKK_RC2, true, &Make<CRC2KeyObj>, &ApplyAttributes},
    {CKO_SECRET_KEY, CKK_RC4, true, &Make<CRC4KeyObj>, &ApplyAttributes},
    {CKO_SECRET_KEY, CKK_SCB2, true, &Make<CSCB2KeyObj>, &ApplyAttributes},
    {CKO_SECRET_KEY, CKK_SSF33, true, &Make<CSSF33KeyObj>, &ApplyAttributes},
    {CKO_SECRET_KEY, CKK_GENERIC_SECRET, true, &Make<CGenericSKObj>, &ApplyAttributes},
};

const ClassRule *FindClass(CK_OBJECT_CLASS objectClass)
{
    for (const ClassRule &rule : kClasses)
        if (rule.objectClass == objectClass)
            return &rule;
    return nullptr;
}

} // namespace

CK_ATTRIBUTE_TYPE ObjectSubtypeAttribute(CK_OBJECT_CLASS objectClass)
{
    const ClassRule *rule = FindClass(objectClass);
    return rule ? rule->subtypeAttribute : 0;
}

ObjectKindLookup FindObjectKind(CK_OBJECT_CLASS objectClass, CK_ULONG subtype, const ObjectKind **kind)
{
    *kind = nullptr;
    const ClassRule *rule = FindClass(objectClass);
    if (!rule)
        return ObjectKindLookup::UnknownClass;
    if (!rule->rowsBuilt)
        return ObjectKindLookup::NotBuiltYet;
    for (const ObjectKind &row : kKinds) {
        if (row.objectClass != objectClass || (rule->subtypeAttribute && row.subtype != subtype))
            continue;
        *kind = &row;
        return ObjectKindLookup::Found;
    }
    return ObjectKindLookup::UnknownSubtype;
}
