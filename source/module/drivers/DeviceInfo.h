#pragma once

#include <cstddef>
#include <cstdint>

// The device-information record that E_GetTokenDeviceInfo hands to its
// clients; its byte offsets are part of that interface. Integers are in
// host byte order. The reserved bytes are never written.
#pragma pack(push, 1)
struct DeviceInfo {
    uint8_t Reserved0[2];
    uint8_t ApplicationKind; // 1: the on-token application answers, 4: it does not
    uint8_t InfoByte;        // first byte of a 5-byte 80 EA 00 02 answer, else 0xFF
    uint8_t Version[2];
    uint8_t Atr[32];
    uint64_t AtrLength;
    uint8_t Reserved46[6];
    uint8_t SerialNumber[8];
    uint8_t Reserved60[8];
    uint64_t SerialLength;   // always 8
    uint64_t InfoWord;       // big-endian number from 80 EA 00 02, else 0xFFFFFFFF
};
#pragma pack(pop)

static_assert(sizeof(DeviceInfo) == 84);
static_assert(offsetof(DeviceInfo, ApplicationKind) == 2);
static_assert(offsetof(DeviceInfo, InfoByte) == 3);
static_assert(offsetof(DeviceInfo, Version) == 4);
static_assert(offsetof(DeviceInfo, Atr) == 6);
static_assert(offsetof(DeviceInfo, AtrLength) == 38);
static_assert(offsetof(DeviceInfo, SerialNumber) == 52);
static_assert(offsetof(DeviceInfo, SerialLength) == 68);
static_assert(offsetof(DeviceInfo, InfoWord) == 76);

inline constexpr uint8_t kApplicationPresent = 1;
inline constexpr uint8_t kApplicationAbsent = 4;
