#pragma once

#include <cstddef>
#include <cstdint>

#include "objects/SecureWipe.h"

// The 16-byte user credential that re-initialising a token installs as its
// new user PIN. The module sets it once from its build settings; until then
// re-initialisation is refused.
inline constexpr size_t kInitialUserCredentialLength = 16;
void SetInitialUserCredential(const uint8_t *credential, size_t length);
bool GetInitialUserCredential(SecureBytes *out);
