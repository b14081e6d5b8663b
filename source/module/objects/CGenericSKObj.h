#pragma once

#include "objects/SecretKeyOfType.h"

// A generic secret: a value with no cipher of its own.
class CGenericSKObj : public SecretKeyOfType<CKK_GENERIC_SECRET, false> {
public:
    explicit CGenericSKObj(CK_SLOT_ID slotId = 0) : SecretKeyOfType(slotId, "General Secret Object") {}
    CK_RV CryptInit(const CK_MECHANISM *) override { return CKR_ARGUMENTS_BAD; }
    CK_RV GetBlockSize(const CK_MECHANISM *, CK_ULONG *) override { return CKR_GENERAL_ERROR; }
};
