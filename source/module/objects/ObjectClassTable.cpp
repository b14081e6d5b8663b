/*
 * Keeps two constant tables: one says which classes exist and which attribute splits them, the
 * other how each kind of object is built and filled. A lookup goes through the class table first
 * and then scans the kinds. The caller gets a pointer to a constant row, whose functions make the
 * object and apply a template to it.
 */
#include "objects/ObjectClassTable.h"

#include "objects/CDESKeyObj.h"
#include "objects/CP11Obj_Cert.h"
#include "objects/CP11Obj_Container.h"
#include "objects/CP11Obj_Data.h"
#include "objects/CP11Obj_Mech.h"
#include "objects/CP11Obj_RSAPrvKey.h"
#include "objects/CP11Obj_RSAPubKey.h"
#include "objects/SecretKeyClasses.h"

namespace {

// Gives the constructors one common signature, so that a table row can hold a plain function
// pointer.
template <typename Object>
std::shared_ptr<CP11ObjBase> Make(CK_SLOT_ID slotId)
{
    return std::make_shared<Object>(slotId);
}

CK_RV ApplyAttributes(CP11ObjBase &object, const CK_ATTRIBUTE *pTemplate, CK_ULONG count)
{
    return object.SetAttributes(pTemplate, count);
}

// The cast is unchecked; it relies on this function being named only in the row that makes a
// CP11Obj_Cert.
CK_RV ApplyCertificate(CP11ObjBase &object, const CK_ATTRIBUTE *pTemplate, CK_ULONG count)
{
    return static_cast<CP11Obj_Cert &>(object).SetAttributesAndName(pTemplate, count);
}

// The bit length of a big-endian number.
CK_ULONG BitLength(const uint8_t *value, CK_ULONG length)
{
    // Example: 00 01 00 01 skips one byte and starts from 24 bits; the top byte 01 needs seven
    // shifts to reach its high bit, which leaves 17.
    CK_ULONG skip = 0;
    while (skip < length && value[skip] == 0)
        ++skip;
    if (skip == length)
        return 0;
    CK_ULONG bits = (length - skip) * 8;
    // Ends within seven shifts, because the skip loop left a non-zero top byte.
    for (uint8_t top = value[skip]; !(top & 0x80); top = static_cast<uint8_t>(top << 1))
        --bits;
    return bits;
}

// A created key is written to the token when it is a token key; a public
// key's CKA_MODULUS_BITS follows its modulus (an SM2 point counts whole).
CK_RV ApplyKey(CP11ObjBase &object, const CK_ATTRIBUTE *pTemplate, CK_ULONG count)
{
    auto &key = static_cast<CP11AsymKeyObj &>(object);
    CK_RV rv = key.SetAttributesAndStore(pTemplate, count);
    const CP11ObjAttr *cls = key.GetAttr(CKA_CLASS);
    const CP11ObjAttr *keyType = key.GetAttr(CKA_KEY_TYPE);
    const CP11ObjAttr *modulus = key.GetAttr(CKA_MODULUS);
    // A failed store, a private key or an empty modulus ends here with the store's own result.
    if (rv != CKR_OK || !cls || cls->GetULong() != CKO_PUBLIC_KEY || !modulus || modulus->GetValueLen() == 0)
        return rv;
    const bool rsa = keyType && keyType->GetULong() == CKK_RSA;
    const CK_ULONG bits =
        rsa ? BitLength(modulus->GetValue(), modulus->GetValueLen()) : modulus->GetValueLen() * 8;
    // A key without the CKA_MODULUS_BITS attribute is not given one, and that is no error.
    return key.GetAttr(CKA_MODULUS_BITS) ? key.SetAttributeValue(CKA_MODULUS_BITS, &bits, sizeof bits) : CKR_OK;
}

// A subtypeAttribute of 0 marks a class that is not split.
struct ClassRule {
    CK_OBJECT_CLASS objectClass;
    CK_ATTRIBUTE_TYPE subtypeAttribute;
};

// A new class needs an entry here as well as in kKinds: without it FindObjectKind answers
// UnknownClass before it looks at the kinds.
const ClassRule kClasses[] = {
    {CKO_DATA, 0},
    {CKO_CERTIFICATE, CKA_CERTIFICATE_TYPE},
    {CKO_PUBLIC_KEY, 0},
    {CKO_PRIVATE_KEY, 0},
    {CKO_SECRET_KEY, CKA_KEY_TYPE},
    {CKO_MECHANISM, 0},
    {CKO_CONTAINER, 0},
};

// RSA and SM2 keys share their two classes, told apart by CKA_KEY_TYPE.
const ObjectKind kKinds[] = {
    {CKO_DATA, 0, true, &Make<CP11Obj_Data>, &ApplyAttributes},
    {CKO_CERTIFICATE, CKC_X_509, true, &Make<CP11Obj_Cert>, &ApplyCertificate},
    {CKO_MECHANISM, 0, true, &Make<CP11Obj_Mech>, &ApplyAttributes},
    {CKO_CONTAINER, 0, false, &Make<CP11Obj_Container>, nullptr},
    {CKO_PUBLIC_KEY, 0, true, &Make<CP11Obj_RSAPubKey>, &ApplyKey},
    {CKO_PRIVATE_KEY, 0, true, &Make<CP11Obj_RSAPrvKey>, &ApplyKey},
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

// An unknown class gives 0 as well, so 0 does not show that the class exists.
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
    for (const ObjectKind &row : kKinds) {
        // The subtype counts only for split classes: a CKO_DATA lookup matches whatever subtype is
        // passed, while CKO_SECRET_KEY with CKK_RSA matches no row and ends as UnknownSubtype.
        if (row.objectClass != objectClass || (rule->subtypeAttribute && row.subtype != subtype))
            continue;
        *kind = &row;
        return ObjectKindLookup::Found;
    }
    return ObjectKindLookup::UnknownSubtype;
}
