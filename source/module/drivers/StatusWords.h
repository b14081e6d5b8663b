#pragma once

#include <cstdint>

#include "pkcs11/varnex_pkcs11.h"

// Results of the transmit layer that no card sends.
inline constexpr uint16_t kSwTransportFailure = 0xFFFF;
inline constexpr uint16_t kSwEncodingFailure = 0xFFFE;
inline constexpr uint16_t kSwBufferTooSmall = 0xFFFD;

inline constexpr uint16_t kSwSuccess = 0x9000;
inline constexpr uint16_t kSwConfirmOnToken = 0x9001;
inline constexpr uint16_t kSwTokenTimeout = 0x6F87;
inline constexpr uint16_t kSwInsNotSupported = 0x6D00;

// The two driver families treat some words differently.
enum class DriverFamily : uint8_t {
    FirstModel, // CTokenK7
    Banking,    // CTokent9kZRKD, CTokent9kZRKD_HID
};

// What a command gives a meaning of its own; a word outside the command's
// scopes becomes the command's generic error.
enum StatusScope : uint32_t {
    kScopeNone = 0,
    kScopePin = 1u << 0,           // 63Cx, 6983: VerifyPin, ChangePin
    kScopePinExpiry = 1u << 1,     // 6400: banking VerifyPin
    kScopeSecurity = 1u << 2,      // 6982: Sm2Decrypt, raw RSA private-key operation
    kScopeWrongData = 1u << 3,     // 6A80: Sm2Encrypt, Sm2Decrypt
    kScopeAlgorithm = 1u << 4,     // 9090: SSF33/SCB2 probes and on-card cipher
    kScopeCancel = 1u << 5,        // 6F89: application reset
    kScopeTokenTimeout = 1u << 6,  // 6F87: nearly every banking command
    kScopeRecordWrite = 1u << 7,   // 9001 (after the pause) and 6A83: banking key-record write
};

// The one status word -> CK_RV table of the drivers. 9001 outside the
// record write is decided by the press-the-button window, not here: a
// caller that waits for the button checks for kSwConfirmOnToken first.
CK_RV StatusWordToRv(uint16_t sw, DriverFamily family, uint32_t scopes, CK_RV genericError);

// The PIN-status flags after a VerifyPin or ChangePin answered sw: 9000
// clears all three flags of that PIN; 63C0, 63C1, 63C2..63CF and 6983 set
// them as the card reports; any other word leaves them. Only the flags of
// the PIN concerned change.
CK_FLAGS UpdatePinFlags(CK_FLAGS flags, bool soPin, uint16_t sw);
