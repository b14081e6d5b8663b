/*
 * Supplies a type name and a default template of one row; storage, matching and records are
 * inherited from the base class.
 */
#include "objects/CP11Obj_Mech.h"

#include "objects/DefaultAttributeTemplate.h"

namespace {

const CK_ATTRIBUTE kTemplate[] = {
    DefaultAttributeTemplate::Empty(CKA_MECHANISM_TYPE),
};

} // namespace

CP11Obj_Mech::CP11Obj_Mech(CK_SLOT_ID slotId) : CP11ObjBase(slotId)
{
    SetTypeName("Mech Object");
}

CK_RV CP11Obj_Mech::InitDefaultAttributes()
{
    return AddAttributes(kTemplate, sizeof kTemplate / sizeof kTemplate[0]);
}
