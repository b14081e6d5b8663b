#pragma once

#include <cstdint>

#include "pkcs11/varnex_pkcs11.h"

// An owning copy of a CK_MECHANISM: its type and parameter bytes. The IV of
// a CBC mechanism is (part of) the parameter, which the ciphers move on in
// place; that is how consecutive parts chain.
class CMechanismCopy {
public:
    CMechanismCopy() = default;
    // A null source gives an empty copy; *rv is CKR_HOST_MEMORY when the
    // parameter cannot be copied.
    CMechanismCopy(const CK_MECHANISM *source, CK_RV *rv);
    ~CMechanismCopy();
    CMechanismCopy(const CMechanismCopy &) = delete;
    CMechanismCopy &operator=(const CMechanismCopy &) = delete;

    // Copies into a temporary, then swaps with it; null empties the copy.
    CK_RV Assign(const CK_MECHANISM *source);
    void Swap(CMechanismCopy &other);

    const CK_MECHANISM *Get() const { return &mechanism_; }
    CK_MECHANISM_TYPE Type() const { return mechanism_.mechanism; }
    uint8_t *Parameter() { return static_cast<uint8_t *>(mechanism_.pParameter); }
    CK_ULONG ParameterLength() const { return mechanism_.ulParameterLen; }

private:
    CK_MECHANISM mechanism_ = {0, nullptr, 0};
};
