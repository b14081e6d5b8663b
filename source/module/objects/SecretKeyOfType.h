#pragma once

#include "objects/CSecretKeyObj.h"

// A secret key class with the shared template and its own key type.
template <CK_KEY_TYPE KeyType, bool Cipher>
class SecretKeyOfType : public CSecretKeyObj {
public:
    SecretKeyOfType(CK_SLOT_ID slotId, const char *typeName) : CSecretKeyObj(slotId) { SetTypeName(typeName); }
    CK_RV InitDefaultAttributes() override { return AddSecretKeyTemplate(KeyType, Cipher); }
};
