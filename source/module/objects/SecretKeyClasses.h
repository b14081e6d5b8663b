#pragma once

#include "objects/CSecretKeyObj.h"

// The secret key types beside single DES (CDESKeyObj.h); each has the shared
// template with its own key type.
template <CK_KEY_TYPE KeyType, bool Cipher>
class SecretKeyOfType : public CSecretKeyObj {
public:
    SecretKeyOfType(CK_SLOT_ID slotId, const char *typeName) : CSecretKeyObj(slotId) { SetTypeName(typeName); }
    CK_RV InitDefaultAttributes() override { return AddSecretKeyTemplate(KeyType, Cipher); }
};

class C3DESKeyObj : public SecretKeyOfType<CKK_DES3, true> {
public:
    explicit C3DESKeyObj(CK_SLOT_ID slotId) : SecretKeyOfType(slotId, "3DES Object") {}
};

class CAESKeyObj : public SecretKeyOfType<CKK_AES, true> {
public:
    explicit CAESKeyObj(CK_SLOT_ID slotId) : SecretKeyOfType(slotId, "AES Object") {}
};

class CRC2KeyObj : public SecretKeyOfType<CKK_RC2, true> {
public:
    explicit CRC2KeyObj(CK_SLOT_ID slotId) : SecretKeyOfType(slotId, "RC2 Object") {}
};

class CRC4KeyObj : public SecretKeyOfType<CKK_RC4, true> {
public:
    explicit CRC4KeyObj(CK_SLOT_ID slotId) : SecretKeyOfType(slotId, "RC4 Object") {}
};

class CSCB2KeyObj : public SecretKeyOfType<CKK_SCB2, true> {
public:
    explicit CSCB2KeyObj(CK_SLOT_ID slotId) : SecretKeyOfType(slotId, "SCB2 Obj") {}
};

class CSSF33KeyObj : public SecretKeyOfType<CKK_SSF33, true> {
public:
    explicit CSSF33KeyObj(CK_SLOT_ID slotId) : SecretKeyOfType(slotId, "SSF33 Obj") {}
};

class CGenericSKObj : public SecretKeyOfType<CKK_GENERIC_SECRET, false> {
public:
    explicit CGenericSKObj(CK_SLOT_ID slotId) : SecretKeyOfType(slotId, "Generic Secret Object") {}
};
