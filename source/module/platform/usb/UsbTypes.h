#pragma once

#include <cstdint>

// Result of every USB operation. The numbers are those the drivers test
// for (exclusive access, aborted, stalled pipe, transaction time-out), so a
// driver's error handling reads as it would against the real bus.
using UsbReturn = uint32_t;

inline constexpr UsbReturn kUsbSuccess = 0;
inline constexpr UsbReturn kUsbError = 0xE00002BC;            // general failure
inline constexpr UsbReturn kUsbNoMemory = 0xE00002BD;
inline constexpr UsbReturn kUsbNoDevice = 0xE00002C0;         // device gone
inline constexpr UsbReturn kUsbBadArgument = 0xE00002C2;
inline constexpr UsbReturn kUsbExclusiveAccess = 0xE00002C5;  // opened by someone else
inline constexpr UsbReturn kUsbNotOpen = 0xE00002CD;
inline constexpr UsbReturn kUsbNotPermitted = 0xE00002E2;     // the user may not open the device
inline constexpr UsbReturn kUsbOverrun = 0xE00002E8;          // answer longer than the buffer
inline constexpr UsbReturn kUsbAborted = 0xE00002EB;
inline constexpr UsbReturn kUsbNotResponding = 0xE00002ED;
inline constexpr UsbReturn kUsbUnsupported = 0xE00002C7;
inline constexpr UsbReturn kUsbPipeStalled = 0xE000404F;
inline constexpr UsbReturn kUsbTransactionTimeout = 0xE0004051;

// A timeout of 0 waits without limit.
inline constexpr uint32_t kUsbNoTimeout = 0;

enum class UsbTransferType : uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };
// The control pipe (reference 0) goes both ways: Any.
enum class UsbDirection : uint8_t { Out = 0, In = 1, Any = 2 };

// The setup stage of a control request on the default pipe. Bit 7 of
// bmRequestType gives the direction of the data stage.
struct UsbControlRequest {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
    uint8_t *data = nullptr;
    uint32_t transferred = 0;  // out: bytes moved in the data stage
    uint32_t timeoutMs = kUsbNoTimeout;
};

// What identifies a device on a bus: a stable 32-bit location id, and the
// vendor and product ids of its device descriptor.
struct UsbDeviceId {
    uint32_t locationId = 0;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
};

struct UsbPipeProperties {
    UsbDirection direction = UsbDirection::Out;
    UsbTransferType transferType = UsbTransferType::Bulk;
    uint8_t endpointAddress = 0;
    uint16_t maxPacketSize = 0;
};
