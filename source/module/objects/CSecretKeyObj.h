#pragma once

#include "objects/CKeyObject.h"

class CP11ObjAttr;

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
    // What every CryptInit checks first: a mechanism (CKR_ARGUMENTS_BAD) and
    // a CKA_VALUE (CKR_TEMPLATE_INCOMPLETE), which it hands back.
    CK_RV KeyValueFor(const CK_MECHANISM *mechanism, const CP11ObjAttr **value) const;
};
