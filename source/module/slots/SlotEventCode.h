#pragma once

#include <cstdint>

// Slot events that processes announce to one another. Codes from 0x103 come
// in triples: begun, succeeded, failed.
enum SlotEventCode : uint32_t {
    kEventTokenArrived = 1,
    kEventTokenRemoved = 2,
    kEventObjectStored = 3,
    kEventObjectDestroyed = 4,
    kEventPinChanged = 6,
    kEventPinLocked = 7,
    kEventLoginFailed = 9,
    kEventCreateObjectBegin = 0x103,
    kEventCreateObjectDone = 0x104,
    kEventCreateObjectFailed = 0x105,
    kEventGenerateKeyPairBegin = 0x106,
    kEventGenerateKeyPairDone = 0x107,
    kEventGenerateKeyPairFailed = 0x108,
    kEventReinitStoreBegin = 0x109,
    kEventReinitStoreDone = 0x10A,
    kEventReinitStoreFailed = 0x10B,
    kEventInitTokenBegin = 0x10C,
    kEventInitTokenDone = 0x10D,
    kEventInitTokenFailed = 0x10E,
    kEventEraseTokenBegin = 0x10F,
    kEventEraseTokenDone = 0x110,
    kEventEraseTokenFailed = 0x111,
    kEventStoreDetach = 0x112,
};
