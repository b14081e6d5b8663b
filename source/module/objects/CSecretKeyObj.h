#pragma once

#include "objects/CKeyObject.h"

// A secret key: its value in CKA_VALUE. Each key type is a class of its own
// (CDESKeyObj, SecretKeyClasses.h) with one shared default template.
class CSecretKeyObj : public CKeyObject {
public:
    explicit CSecretKeyObj(CK_SLOT_ID slotId);
    // Only the classes of a key type have a template.
    CK_RV InitDefaultAttributes() override;

protected:
    // The shared template with the class's key type; the generic secret
    // neither encrypts nor decrypts by default.
    CK_RV AddSecretKeyTemplate(CK_KEY_TYPE keyType, bool cipher);
};
