/*
 * Gives a data object its type name and default attributes; the rest is inherited, and
 * SetAttributes and Load in the base class need InitDefaultAttributes to have run before them.
 */
#include "objects/CP11Obj_Data.h"

#include "objects/DefaultAttributeTemplate.h"

namespace {

using namespace DefaultAttributeTemplate;

constexpr CK_OBJECT_CLASS kClass = CKO_DATA;

const CK_ATTRIBUTE kTemplate[] = {
    Row(CKA_CLASS, &kClass, sizeof kClass),
    Bool(CKA_TOKEN, false),
    Bool(CKA_PRIVATE, false),
    Empty(CKA_LABEL),
    Bool(CKA_MODIFIABLE, true),
    Empty(CKA_APPLICATION),
    Empty(CKA_VALUE),
    Empty(CKA_OBJECT_ID),
};

} // namespace

CP11Obj_Data::CP11Obj_Data(CK_SLOT_ID slotId) : CP11ObjBase(slotId)
{
    SetTypeName("Data Object");
}

CK_RV CP11Obj_Data::InitDefaultAttributes()
{
    return AddAttributes(kTemplate, sizeof kTemplate / sizeof kTemplate[0]);
}
