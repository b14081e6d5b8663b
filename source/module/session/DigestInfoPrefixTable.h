#pragma once

#include <cstdint>
#include <memory>

#include "objects/CDigestObj.h"
#include "pkcs11/varnex_pkcs11.h"

// The PKCS#1 DigestInfo of each hash-and-sign mechanism, built in place: the
// hash is written behind its prefix, and the whole entry is what is signed
// or compared. SM3 has no entry: only the banking drivers build its
// DigestInfo.
class DigestInfoPrefixTable {
public:
    static constexpr uint32_t kCapacity = 19 + 64;

    struct Entry {
        CK_MECHANISM_TYPE mechanism = 0; // the hash-and-sign mechanism
        CK_MECHANISM_TYPE digest = 0;    // its hash's digest mechanism
        uint32_t prefixLength = 0;
        uint32_t hashLength = 0;
        uint8_t bytes[kCapacity] = {};

        uint8_t *Hash() { return bytes + prefixLength; }
        const uint8_t *DigestInfo() const { return bytes; }
        uint32_t DigestInfoLength() const { return prefixLength + hashLength; }
    };

    DigestInfoPrefixTable();

    // Null for a mechanism that is not hash-and-sign.
    Entry *Find(CK_MECHANISM_TYPE mechanism);
    static bool IsHashAndSign(CK_MECHANISM_TYPE mechanism);
    // A started hash object of the mechanism's hash; null when it has none.
    static std::unique_ptr<CDigestObj> StartHash(CK_MECHANISM_TYPE mechanism);

private:
    static constexpr int kEntries = 7;
    Entry entries_[kEntries];
};
