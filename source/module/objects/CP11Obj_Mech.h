#pragma once

#include "objects/CP11ObjBase.h"

// A mechanism object. Its default template holds only CKA_MECHANISM_TYPE;
// class, token and private flags come from the creating template.
class CP11Obj_Mech : public CP11ObjBase {
public:
    explicit CP11Obj_Mech(CK_SLOT_ID slotId);
    CK_RV InitDefaultAttributes() override;
};
