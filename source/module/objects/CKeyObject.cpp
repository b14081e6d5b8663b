#include "objects/CKeyObject.h"

// The ciphers come with the classes that have them.
CK_RV CKeyObject::CryptInit(const CK_MECHANISM *) { return CKR_MECHANISM_INVALID; }

CK_RV CKeyObject::GetBlockSize(const CK_MECHANISM *, CK_ULONG *) { return CKR_MECHANISM_INVALID; }
