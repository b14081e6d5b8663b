#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/SecureBuffer.h"
#include "drivers/dialog/HelperProcess.h"
#include "pkcs11/varnex_pkcs11.h"

class HelperFifo;
class IHelperPinTarget;

// Where the prompt helpers are and what they share with the module.
struct HelperChannelSettings {
    // Kinds 9 and 11.
    std::string bankingHelper;
    // Kinds 10, 12 and 13.
    std::string generalHelper;
    // Three-key 3DES key of the PIN messages (24 bytes).
    SecureBuffer key;
    // Old PIN of the PIN change (8 digits).
    SecureBuffer initialUserPin;
    // How long a wait for a helper's message lasts.
    std::chrono::milliseconds messageTimeout{300000};
    // The pause after a login whose object refresh failed.
    std::chrono::milliseconds refreshPause{3000};

    // The build settings.
    static HelperChannelSettings Defaults();
};

// PIN entry through an outside prompt helper instead of the dialog
// framework: the module starts the helper with the slot id and a code, and
// receives the typed PIN, encrypted, through a named pipe of the per-user
// runtime directory ("T9DM_<slot>" for a PIN entry, "T9YWB_<slot>" for a PIN
// change; "T9DM" carries "close" to the PIN-entry helper). No entry point
// creates it.
//
// The helper finds the pipes by the same runtime-directory rule as the
// module (its environment is the host's). Only this user can reach them:
// the directory and the pipes are owner-only and checked before use, so
// whoever writes a message is a process of this user.
class HelperAppChannel {
public:
    // The helper sent "0xcancel", or no PIN came.
    static constexpr CK_RV kCancelled = 0x81000801;
    static constexpr size_t kMaxPinLength = 16;
    // A PIN and its terminator: what VerifyPin's and DecryptPin's outputs hold.
    static constexpr size_t kPinBufferSize = kMaxPinLength + 1;
    // The most one read of a pipe takes.
    static constexpr size_t kMessageLimit = 100;

    static constexpr uint32_t kPinEntry = 9;
    static constexpr uint32_t kPinChange = 10;
    // Retry statuses sent as the helper code.
    static constexpr uint32_t kStatusLocked = 0;
    static constexpr uint32_t kStatusFailed = 6;
    static constexpr uint32_t kStatusLengthRange = 7;
    static constexpr uint32_t kStatusInvalid = 8;

    explicit HelperAppChannel(uint64_t slotId);
    // target: the slot side (null: the module's slots).
    HelperAppChannel(uint64_t slotId, HelperChannelSettings settings, IHelperPinTarget *target);
    ~HelperAppChannel();
    HelperAppChannel(const HelperAppChannel &) = delete;
    HelperAppChannel &operator=(const HelperAppChannel &) = delete;

    // Kinds 9 to 13; 0 or the start's error. Any other kind gives kind - 13
    // and starts nothing.
    uint32_t StartHelper(uint32_t kind);
    // A message of length bytes (8 or fewer: one block, else two); the
    // zero-terminated text goes to plaintext (kPinBufferSize bytes).
    void DecryptPin(const uint8_t *message, size_t length, uint8_t *plaintext) const;
    // The slot's user login with a received PIN; *status is the code that
    // shows the helper the outcome after a failure.
    CK_RV LoginWithPin(const char *pin, uint64_t length, uint32_t *status);
    // Asks for the PIN until it logs the user in; the PIN goes to pin
    // (kPinBufferSize bytes) on CKR_OK.
    CK_RV VerifyPin(char *pin);
    // Asks for a new user PIN and sets it from the initial one.
    CK_RV ChangePin();
    uint32_t ShowScreen11();
    uint32_t ShowScreen12();
    uint32_t ShowScreen13();
    // Tells the PIN-entry helper to close: 0, or -1 when none listens.
    int CloseHelper();

    uint32_t HelperCode() const { return helperCode_; }
    static uint32_t InstanceCount();

private:
    enum class Wait { Message, HelperGone, TimedOut, Failed };

    Wait WaitForMessage(HelperFifo &fifo, SecureBuffer *message);
    // The slot, the pipe and the helper of a prompt of that kind.
    CK_RV OpenPrompt(HelperFifo &fifo, const char *pipePrefix, uint32_t kind);
    // CKR_OK with a message; noMessage when the helper ended or the wait
    // timed out (the helper is then ended); CKR_GENERAL_ERROR on a failure.
    CK_RV AwaitMessage(HelperFifo &fifo, SecureBuffer *message, CK_RV noMessage);
    std::string PipeName(const char *prefix) const;

    uint64_t slotId_;
    uint32_t helperCode_ = 0;
    HelperChannelSettings settings_;
    std::unique_ptr<IHelperPinTarget> ownTarget_;
    IHelperPinTarget *target_;
    HelperProcess helper_;
};
