#pragma once

#include "pkcs11/varnex_pkcs11.h"

// The process's sessions and their operations.
class CP11SessionManager {
public:
    CP11SessionManager() = default;
    virtual ~CP11SessionManager() = default;
    CP11SessionManager(const CP11SessionManager &) = delete;
    CP11SessionManager &operator=(const CP11SessionManager &) = delete;

    CK_RV Init() { return CKR_OK; }
};
