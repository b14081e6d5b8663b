#pragma once

#include <cstddef>
#include <cstdint>

// The header at the start of the store's index file (0xA001) on the token.
// Integers other than the store version are little-endian (host order);
// text fields are blank padded, without a terminating zero.
#pragma pack(push, 1)
struct StoreHeader {
    char Magic[4];               // "QXFS"
    uint8_t StoreVersion[2];     // big-endian
    uint8_t CardCode[4];
    char Label[32];
    char Model[16];
    char SerialNumber[16];       // upper-case hexadecimal, first byte first
    uint32_t TokenFlags;         // PKCS#11 token flags
    uint32_t MaxPinLength;
    uint32_t MinPinLength;
    uint32_t PublicZoneSize;     // bytes of file 0xA002
    uint32_t PrivateZoneSize;    // bytes of file 0xA003
    uint8_t PublicDirLength;     // 60, never consulted
    uint8_t PrivateDirLength;    // 30, never consulted
    uint8_t RsaKeyFileCount;
    uint8_t Sm2KeyFileCount;
    uint32_t LoginCacheTimeout;  // milliseconds of idleness; 0: none
    uint8_t HardwareVersionMajor;
    uint8_t HardwareVersionMinor;
    uint8_t FirmwareVersionMajor;
    uint8_t FirmwareVersionMinor;
    uint8_t Reserved[8];
};
#pragma pack(pop)

static_assert(sizeof(StoreHeader) == 114);
static_assert(offsetof(StoreHeader, Magic) == 0);
static_assert(offsetof(StoreHeader, StoreVersion) == 4);
static_assert(offsetof(StoreHeader, CardCode) == 6);
static_assert(offsetof(StoreHeader, Label) == 10);
static_assert(offsetof(StoreHeader, Model) == 42);
static_assert(offsetof(StoreHeader, SerialNumber) == 58);
static_assert(offsetof(StoreHeader, TokenFlags) == 74);
static_assert(offsetof(StoreHeader, MaxPinLength) == 78);
static_assert(offsetof(StoreHeader, MinPinLength) == 82);
static_assert(offsetof(StoreHeader, PublicZoneSize) == 86);
static_assert(offsetof(StoreHeader, PrivateZoneSize) == 90);
static_assert(offsetof(StoreHeader, PublicDirLength) == 94);
static_assert(offsetof(StoreHeader, PrivateDirLength) == 95);
static_assert(offsetof(StoreHeader, RsaKeyFileCount) == 96);
static_assert(offsetof(StoreHeader, Sm2KeyFileCount) == 97);
static_assert(offsetof(StoreHeader, LoginCacheTimeout) == 98);
static_assert(offsetof(StoreHeader, HardwareVersionMajor) == 102);
static_assert(offsetof(StoreHeader, HardwareVersionMinor) == 103);
static_assert(offsetof(StoreHeader, FirmwareVersionMajor) == 104);
static_assert(offsetof(StoreHeader, FirmwareVersionMinor) == 105);
static_assert(offsetof(StoreHeader, Reserved) == 106);
