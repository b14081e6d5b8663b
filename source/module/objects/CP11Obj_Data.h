#pragma once

#include "objects/CP11ObjBase.h"

// A PKCS#11 data object.
class CP11Obj_Data : public CP11ObjBase {
public:
    explicit CP11Obj_Data(CK_SLOT_ID slotId);
    CK_RV InitDefaultAttributes() override;
};
