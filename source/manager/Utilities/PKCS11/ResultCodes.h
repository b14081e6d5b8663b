#pragma once

// Results of the token model's PIN and label changes, which the windows turn
// into their messages.
namespace keystead {

constexpr long kResultSuccess = 0x8000;
constexpr long kResultWrongPin = 0x8001;
constexpr long kResultOtherFailure = 0x8002;
constexpr long kResultNoSession = 0x8003;
constexpr long kResultCancelledOrNotWritten = 0x8004;
constexpr long kResultPinLocked = 0x8005;
constexpr long kResultTimedOut = 0x8006;
constexpr long kResultDeviceRemoved = 0x8007;
constexpr long kResultPinInvalid = 0x8008;

// Not a result: what a secondary window passes back to ask the main window
// to read its tokens again.
constexpr long kRefreshRequest = 0x8000001;

} // namespace keystead
