#pragma once

#include <cstddef>
#include <cstdint>

// PIN state as every driver reports it; it crosses the auxiliary interface
// to client applications, so the layout is fixed. The card's retry byte
// holds the maximum in its high nibble and the tries left in its low one.
#pragma pack(push, 1)
struct PinInfo {
    uint8_t SoMaxTries;
    uint8_t SoTriesLeft;
    uint8_t UserMaxTries;
    uint8_t UserTriesLeft;
    uint64_t TokenFlags; // host order: the CK_TOKEN_INFO flags after the PIN bits were updated
};
#pragma pack(pop)

static_assert(sizeof(PinInfo) == 12);
static_assert(offsetof(PinInfo, SoMaxTries) == 0);
static_assert(offsetof(PinInfo, SoTriesLeft) == 1);
static_assert(offsetof(PinInfo, UserMaxTries) == 2);
static_assert(offsetof(PinInfo, UserTriesLeft) == 3);
static_assert(offsetof(PinInfo, TokenFlags) == 4);
