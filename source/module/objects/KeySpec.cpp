/*
 * Turns a key's class and usage flag into a small number, reading nothing but the object's
 * attributes.
 */
#include "objects/KeySpec.h"

#include "objects/CP11ObjBase.h"

uint32_t KeySpecOf(const CP11ObjBase &key)
{
    const CP11ObjAttr *cls = key.GetAttr(CKA_CLASS);
    if (!cls)
        return 0;
    CK_ATTRIBUTE_TYPE flagType;
    uint32_t whenTrue, whenFalse;
    if (cls->GetULong() == CKO_PRIVATE_KEY) {
        flagType = CKA_DECRYPT;
        whenTrue = 2;
        whenFalse = 5;
    } else if (cls->GetULong() == CKO_PUBLIC_KEY) {
        flagType = CKA_ENCRYPT;
        whenTrue = 1;
        whenFalse = 4;
    } else {
        return 0;
    }
    const CP11ObjAttr *flag = key.GetAttr(flagType);
    // Checked before GetBool, so that an empty flag gives 0 and is not taken for false, which
    // would give 5 or 4.
    if (!flag || flag->GetValueLen() != 1)
        return 0;
    return flag->GetBool() ? whenTrue : whenFalse;
}
