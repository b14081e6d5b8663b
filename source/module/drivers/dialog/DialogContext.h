#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "core/SecureBuffer.h"
#include "pkcs11/varnex_pkcs11.h"

class CTokenBase;
class DialogWorkQueue;
class FrmLibrary;
struct FrmFunctions;

// Pacing of the key-status poll: the pause between polls, the bound on the
// whole confirmation and the clock. Tests put in short pauses and their own
// clock.
struct KeyPollTiming {
    std::chrono::microseconds pause{1500000};
    uint64_t boundMs = 120000;
    std::function<uint64_t()> nowMs; // empty: the steady clock
};

// The module's bridge to the dialog framework: the PIN-entry and change-PIN
// windows, whose callbacks verify or change the PIN on the token, and the
// press-the-button window with its key-status poll thread.
//
// Threads: on the framework's GUI thread the windows are opened directly and
// the callbacks do the token work there, re-entering the caller's recursive
// device lock. On any other thread the window call runs on a helper thread
// while the calling thread, which holds the slot and device locks, serves
// the callbacks' work: the callbacks never wait on the GUI thread.
class DialogContext {
public:
    static constexpr uint16_t kStatusOk = 0x9000;
    static constexpr CK_RV kTokenTimeout = 0x80466F87;
    static constexpr size_t kPinBufferSize = 31;

    DialogContext(uint64_t slotId, CTokenBase *token);
    // framework: where the windows come from (tests hand in the stand-in).
    DialogContext(uint64_t slotId, CTokenBase *token, FrmLibrary *framework);
    ~DialogContext();
    DialogContext(const DialogContext &) = delete;
    DialogContext &operator=(const DialogContext &) = delete;

    // PIN entry; each typed PIN is verified as the PIN of `user` (CKU_SO:
    // the SO PIN, else the user PIN). CKR_OK once one verified, CKR_CANCEL,
    // 0x80466F87, CKR_PIN_LOCKED, CKR_PIN_INCORRECT, CKR_GENERAL_ERROR.
    CK_RV VerifyPin(uint32_t languageId, CK_USER_TYPE user = CKU_USER);
    // Change-PIN window; each attempt is a user-PIN change on the token.
    CK_RV ChangePin(uint32_t languageId);
    // Press-the-button window while the poll thread asks the token's key
    // status; the outcome and its status word.
    CK_RV PressConfirm(const char *title, uint64_t languageId, uint16_t *statusWord);

    // The framework's callbacks (args is the context).
    static int OnVerifyPin(void *context, char *pin, unsigned long length);
    static int OnChangePin(void *context, char *oldPin, char *newPin);

    void CloseWindow();
    // kind 1: PIN locked (tries 0); kind 2: wrong PIN with tries left.
    void Alert(uint32_t kind, uint32_t tries);

    // Offered, reached by no entry point.
    CK_RV SetPin(uint8_t *out, uint32_t languageId);
    CK_RV InitChangePin(uint32_t languageId);
    CK_RV PressConfirmWithoutPoll(const char *title, uint64_t languageId, uint16_t *statusWord);
    CK_RV ShowWaiting(const char *message, uint64_t languageId, uint16_t *statusWord);
    CK_RV ShowTransactionInfo(const char *utf8Text, uint64_t languageId);
    // Starts the poll thread and returns the current status word.
    uint16_t StartKeyPoll();
    CTokenBase *FindToken();

    void SetPollTiming(KeyPollTiming timing) { timing_ = std::move(timing); }
    uint64_t SlotId() const { return slotId_; }
    uint64_t LanguageId() const { return languageId_; }
    CK_RV Result() const { return result_; }
    uint64_t SetPinLength() const { return setPinLength_; }

private:
    enum class PinWindow { Verify, Change, InitChange };

    const FrmFunctions *Frm();
    CK_RV RunPinWindow(PinWindow window);
    int CallPinWindow(const FrmFunctions &frm, PinWindow window);
    // The token work of one typed PIN; false when the window is over.
    bool RunVerify(const uint8_t *pin, uint64_t length);
    bool RunChange(const SecureBuffer &oldPin, const SecureBuffer &newPin);
    // The same; a failure that throws ends the window with CKR_GENERAL_ERROR.
    bool GuardedVerify(const uint8_t *pin, uint64_t length);
    bool GuardedChange(const SecureBuffer &oldPin, const SecureBuffer &newPin);
    bool FailWindow();

    // The poll thread.
    void StartPoll();
    void StopPoll();
    void PollKeyStatus();
    // Waits one pause; true when asked to stop.
    bool PauseOrStop();
    // Holds the poll's close until the calling thread is entering the window.
    bool WaitForWindowEntry();
    void NoteWindowEntry();
    uint64_t NowMs() const;

    SecureBuffer keyStatus_;
    uint16_t statusWord_ = kStatusOk;
    CTokenBase *token_;
    uint64_t slotId_;
    uint64_t languageId_ = 0;
    CK_RV result_ = CKR_OK;
    SecureBuffer pin_;
    SecureBuffer oldPin_;
    SecureBuffer newPin_;
    uint64_t pinLength_ = 0;
    uint64_t setPinLength_ = 0;
    uint64_t pressesRequired_ = 0;

    FrmLibrary *framework_;
    CK_USER_TYPE verifyUser_ = CKU_USER;
    DialogWorkQueue *queue_ = nullptr; // set while a worker serves a window
    KeyPollTiming timing_;

    std::mutex pollLock_;
    std::condition_variable pollChanged_;
    bool pollStop_ = false;
    bool windowEntered_ = false;
    std::thread poll_;
};
