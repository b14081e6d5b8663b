#pragma once

#include <cstdint>

#include "drivers/StatusWords.h"
#include "pkcs11/varnex_pkcs11.h"

class CTokenBase;

// The vendor commands every driver carries with the same logic; the
// families differ only in the time-out and in what the banking token's
// 6F87 means.
struct VendorCommandProfile {
    DriverFamily family;
    uint32_t timeoutMs;
};

// A client's command bytes to the token, plain or protected by mode (1 MAC,
// 2 encrypted and MACed) under the client's key. Malformed bytes, a bad
// mode, a missing key or a key longer than 255 bytes: CKR_ARGUMENTS_BAD,
// nothing sent. *responseLength: in, the capacity of response; out, the
// answer's data length.
CK_RV SendVendorApdu(CTokenBase &token, const VendorCommandProfile &profile, const uint8_t *command,
                     uint64_t length, uint8_t *response, uint64_t *responseLength, uint64_t mode,
                     const uint8_t *key, uint64_t keyLength);

// SELECT of the MF, then 84 EE under the 8-byte MAC key: the whole file
// system, keys and PINs go. A banking token's 6F87 to the SELECT ends it
// before the erase; every other SELECT answer is ignored.
CK_RV EraseCardFileSystem(CTokenBase &token, const VendorCommandProfile &profile, const uint8_t macKey[8]);

// 80 52 4D 6B with tag, length and data. More than kMaxTaggedData bytes:
// CKR_DATA_LEN_RANGE, nothing sent.
inline constexpr uint8_t kMaxTaggedData = 77;
CK_RV WriteTaggedValue(CTokenBase &token, const VendorCommandProfile &profile, const uint8_t tag[2],
                       const uint8_t *data, uint8_t length);
