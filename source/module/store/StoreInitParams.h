#pragma once

#include <cstddef>
#include <cstdint>

// The parameter block of store creation, as a client hands it to the
// auxiliary list; its layout crosses that interface. Integers other than
// the version are little-endian (host order), pointers are 8 bytes. The
// store passes its own copy to the driver, which may rewrite LayoutCode.
#pragma pack(push, 1)
struct StoreInitParams {
    uint8_t Version[2];          // big-endian; at least 0x0101
    const char *Label;           // NUL-terminated
    uint8_t Reserved0A[8];       // read by nobody
    const char *SoPin;           // NUL-terminated security-officer PIN
    const char *UserPin;         // NUL-terminated user PIN
    uint8_t SoPinTries;          // both nibbles of the SO PIN's counter byte
    uint8_t UserPinTries;        // both nibbles of the user PIN's counter byte
    uint8_t RsaKeyFileCount;     // number of key containers
    uint8_t Sm2KeyFileCount;
    uint64_t PublicZoneSize;     // bytes
    uint64_t PrivateZoneSize;    // bytes
    uint8_t Reserved36[8];       // read by nobody
    uint8_t CosCheckMode;        // which card-OS version bytes must match
    uint64_t LoginCacheTimeout;  // milliseconds
    uint64_t LayoutCode;         // 0 means 0x20001; bits 16-31 are the application type
    uint8_t Reserved4F[17];      // read by nobody
};
#pragma pack(pop)

static_assert(sizeof(void *) == 8, "the block carries 8-byte pointers");
static_assert(sizeof(StoreInitParams) == 96);
static_assert(offsetof(StoreInitParams, Version) == 0x00);
static_assert(offsetof(StoreInitParams, Label) == 0x02);
static_assert(offsetof(StoreInitParams, Reserved0A) == 0x0A);
static_assert(offsetof(StoreInitParams, SoPin) == 0x12);
static_assert(offsetof(StoreInitParams, UserPin) == 0x1A);
static_assert(offsetof(StoreInitParams, SoPinTries) == 0x22);
static_assert(offsetof(StoreInitParams, UserPinTries) == 0x23);
static_assert(offsetof(StoreInitParams, RsaKeyFileCount) == 0x24);
static_assert(offsetof(StoreInitParams, Sm2KeyFileCount) == 0x25);
static_assert(offsetof(StoreInitParams, PublicZoneSize) == 0x26);
static_assert(offsetof(StoreInitParams, PrivateZoneSize) == 0x2E);
static_assert(offsetof(StoreInitParams, Reserved36) == 0x36);
static_assert(offsetof(StoreInitParams, CosCheckMode) == 0x3E);
static_assert(offsetof(StoreInitParams, LoginCacheTimeout) == 0x3F);
static_assert(offsetof(StoreInitParams, LayoutCode) == 0x47);
static_assert(offsetof(StoreInitParams, Reserved4F) == 0x4F);
