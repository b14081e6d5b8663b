#pragma once

#include <memory>

#include "objects/CDigestObj.h"
#include "pkcs11/varnex_pkcs11.h"

// The hash object of a digest mechanism of C_DigestInit, started; null for
// any other mechanism (SM3 is not one).
std::unique_ptr<CDigestObj> MakeDigest(CK_MECHANISM_TYPE mechanism);
