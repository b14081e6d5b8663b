/*
 * Runs the windows a token operation needs, drawn by a separately loaded framework. A PIN window
 * calls back with the typed text, which is tried on the token directly or, when the window runs on
 * a helper thread, queued for the thread that asked for it. A confirmation window blocks its
 * caller while a poll thread watches the token's button and closes the window once it has a
 * verdict. Callbacks and poll leave their outcome in result_, which the PIN windows and the polled
 * windows first set to CKR_CANCEL, so that a window closed early counts as cancelled.
 */
#include "drivers/dialog/DialogContext.h"

#include <algorithm>
#include <cstring>

#include "p11/QXCSP11Env.h"
#include "drivers/CTokenBase.h"
#include "drivers/dialog/DialogWorkQueue.h"
#include "drivers/dialog/FrmLibrary.h"
#include "slots/CSlot.h"

namespace {

constexpr uint32_t kAlertLocked = FRM_ALERT_PIN_LOCKED;
constexpr uint32_t kAlertWrongPin = FRM_ALERT_WRONG_PIN;
constexpr uint16_t kSwNoTriesLeft = 0x63C0;

// The low digit is the number of tries left, here 1 to 10. 0x63C0 stays out because the mappings
// treat it as locked.
bool IsTriesLeftWord(uint16_t sw)
{
    return sw >= 0x63C1 && sw <= 0x63CA;
}

// What a callback does with the window after a token answer.
enum class Then { Close, AlertLocked, AlertTries, Nothing };

// Keeps the mapping free of side effects: the Map functions choose a result and an action,
// RunVerify and RunChange carry them out.
struct Outcome {
    CK_RV result;
    Then then;
};

// The answers of a PIN verification, as the window shows them.
Outcome MapVerify(CK_RV rv, uint16_t sw, CK_RV current)
{
    switch (rv) {
    case CKR_OK:
    case CKR_CANCEL:
    case DialogContext::kTokenTimeout:
        return {rv, Then::Close};
    case CKR_PIN_LOCKED:
        return {rv, Then::AlertLocked};
    case CKR_PIN_INCORRECT:
        if (sw == kSwNoTriesLeft)
            return {rv, Then::AlertLocked};
        if (IsTriesLeftWord(sw))
            return {rv, Then::AlertTries};
        // A wrong PIN without a usable count keeps the stored result and leaves the window open;
        // MapChange ends with a general error instead.
        return {current, Then::Nothing};
    default:
        return {CKR_GENERAL_ERROR, Then::Close};
    }
}

// The answers of a PIN change.
Outcome MapChange(CK_RV rv, uint16_t sw)
{
    switch (rv) {
    case CKR_OK:
    case CKR_CANCEL:
    case DialogContext::kTokenTimeout:
    // Kept as its own code here, whereas MapVerify turns a device error into CKR_GENERAL_ERROR.
    case CKR_DEVICE_ERROR:
        return {rv, Then::Close};
    case CKR_PIN_LOCKED:
        return {rv, Then::AlertLocked};
    case CKR_PIN_INCORRECT:
        if (sw == kSwNoTriesLeft)
            return {rv, Then::AlertLocked};
        if (IsTriesLeftWord(sw))
            return {rv, Then::AlertTries};
        return {CKR_GENERAL_ERROR, Then::Close};
    default:
        return {CKR_GENERAL_ERROR, Then::Close};
    }
}

// A PIN as the change window leaves it: up to the first zero.
SecureBuffer CopyTerminated(const char *text)
{
    if (!text)
        return {};
    // Bounded by the buffer size, so a text that fills the buffer without a zero is not read past
    // its end.
    return SecureBuffer(reinterpret_cast<const uint8_t *>(text), strnlen(text, DialogContext::kPinBufferSize));
}

} // namespace

DialogContext::DialogContext(uint64_t slotId, CTokenBase *token)
    : DialogContext(slotId, token, &FrmLibrary::BesideModule())
{
}

// The framework is not freed here and may be null; the dialogs then return CKR_CANCEL. The three
// bytes of keyStatus_ are the button flags and a two-byte status word.
DialogContext::DialogContext(uint64_t slotId, CTokenBase *token, FrmLibrary *framework)
    : keyStatus_(3), token_(token), slotId_(slotId), pin_(kPinBufferSize), oldPin_(kPinBufferSize),
      newPin_(kPinBufferSize), framework_(framework)
{
}

DialogContext::~DialogContext()
{
    // The poll thread works on this object, and destroying a joinable std::thread would terminate
    // the process.
    StopPoll();
}

const FrmFunctions *DialogContext::Frm()
{
    return framework_ ? framework_->Functions() : nullptr;
}

CK_RV DialogContext::VerifyPin(uint32_t languageId, CK_USER_TYPE user)
{
    languageId_ = languageId;
    // Kept in a member because the token is called later, in RunVerify, after the window has
    // reported a PIN.
    verifyUser_ = user;
    pin_.Wipe();
    return RunPinWindow(PinWindow::Verify);
}

CK_RV DialogContext::ChangePin(uint32_t languageId)
{
    languageId_ = languageId;
    oldPin_.Wipe();
    newPin_.Wipe();
    return RunPinWindow(PinWindow::Change);
}

CK_RV DialogContext::InitChangePin(uint32_t languageId)
{
    languageId_ = languageId;
    oldPin_.Wipe();
    newPin_.Wipe();
    return RunPinWindow(PinWindow::InitChange);
}

// The windows get this object as callback context and the member buffers to type into. Change and
// InitChange differ in the window shown and share one callback.
int DialogContext::CallPinWindow(const FrmFunctions &frm, PinWindow window)
{
    const int slot = static_cast<int>(slotId_);
    const long language = static_cast<long>(languageId_);
    char *pin = reinterpret_cast<char *>(pin_.data());
    char *oldPin = reinterpret_cast<char *>(oldPin_.data());
    char *newPin = reinterpret_cast<char *>(newPin_.data());
    switch (window) {
    case PinWindow::Verify:
        return frm.VerifyPin(slot, language, &DialogContext::OnVerifyPin, this, pin, pinLength_);
    case PinWindow::Change:
        return frm.ChangeUPin(slot, language, &DialogContext::OnChangePin, this, oldPin, newPin);
    case PinWindow::InitChange:
        return frm.InitChangeUPin(slot, language, &DialogContext::OnChangePin, this, oldPin, newPin);
    }
    return FRM_RESULT_CANCEL;
}

CK_RV DialogContext::RunPinWindow(PinWindow window)
{
    // Only a verified PIN makes a success: a window closed by anyone else
    // counts as cancelled.
    result_ = CKR_CANCEL;
    const FrmFunctions *frm = Frm();
    if (!frm)
        return CKR_CANCEL;

    int windowResult = FRM_RESULT_CANCEL;
    // On the GUI thread the window runs in place and its callbacks call the token themselves.
    // Elsewhere a helper thread runs the window while this thread serves the queue, so the token
    // calls stay on the thread that came in.
    if (frm->IsGuiThread()) {
        windowResult = CallPinWindow(*frm, window);
    } else {
        DialogWorkQueue queue;
        // Set before the helper thread starts, because the callbacks test this pointer to choose
        // between posting and calling the token.
        queue_ = &queue;
        try {
            std::thread caller([&] { queue.Finish(CallPinWindow(*frm, window)); });
            windowResult = queue.Serve([&](DialogWorkQueue::Item &item) {
                return window == PinWindow::Verify ? GuardedVerify(item.first.data(), item.first.size())
                                                   : GuardedChange(item.first, item.second);
            });
            caller.join();
        } catch (...) {
            queue_ = nullptr;
            return CKR_GENERAL_ERROR;
        }
        // The queue is local to this block, so the pointer must not outlast it; the catch clears
        // it as well.
        queue_ = nullptr;
    }
    pin_.Wipe();
    oldPin_.Wipe();
    newPin_.Wipe();
    // The window's own answer can turn the result into a cancel but not into a success, which has
    // to come from the token through result_.
    if (windowResult == FRM_RESULT_CANCEL)
        result_ = CKR_CANCEL;
    return result_;
}

// Called by the framework, so exceptions are turned into a return code here instead of passing
// through its frames.
int DialogContext::OnVerifyPin(void *context, char *pin, unsigned long length)
{
    auto *self = static_cast<DialogContext *>(context);
    if (!self)
        return static_cast<int>(CKR_ARGUMENTS_BAD);
    try {
        if (!self->token_)
            return static_cast<int>(CKR_TOKEN_NOT_PRESENT);
        // Copied before pin_ is wiped, since the window was given that buffer and may pass it
        // back. The length is capped at the buffer size, and a null pin counts as empty.
        SecureBuffer typed(reinterpret_cast<const uint8_t *>(pin),
                           pin ? std::min<size_t>(length, kPinBufferSize) : 0);
        self->pin_.Wipe();
        if (self->queue_) {
            self->queue_->Post({std::move(typed), {}});
            // Says just that the PIN was queued. The verdict shows later, as an alert or by the
            // window closing.
            return static_cast<int>(CKR_OK);
        }
        self->GuardedVerify(typed.data(), typed.size());
        return static_cast<int>(self->result_);
    } catch (...) {
        return static_cast<int>(CKR_GENERAL_ERROR);
    }
}

int DialogContext::OnChangePin(void *context, char *oldPin, char *newPin)
{
    auto *self = static_cast<DialogContext *>(context);
    if (!self)
        return static_cast<int>(CKR_ARGUMENTS_BAD);
    try {
        if (!self->token_)
            return static_cast<int>(CKR_TOKEN_NOT_PRESENT);
        SecureBuffer typedOld = CopyTerminated(oldPin);
        SecureBuffer typedNew = CopyTerminated(newPin);
        self->oldPin_.Wipe();
        self->newPin_.Wipe();
        // Without an old PIN nothing reaches the token, and result_ stays as it was.
        if (typedOld.empty())
            return static_cast<int>(CKR_OK);
        if (self->queue_) {
            self->queue_->Post({std::move(typedOld), std::move(typedNew)});
            return static_cast<int>(CKR_OK);
        }
        self->GuardedChange(typedOld, typedNew);
        return static_cast<int>(self->result_);
    } catch (...) {
        return static_cast<int>(CKR_GENERAL_ERROR);
    }
}

bool DialogContext::GuardedVerify(const uint8_t *pin, uint64_t length)
{
    try {
        return RunVerify(pin, length);
    } catch (...) {
        return FailWindow();
    }
}

bool DialogContext::GuardedChange(const SecureBuffer &oldPin, const SecureBuffer &newPin)
{
    try {
        return RunChange(oldPin, newPin);
    } catch (...) {
        return FailWindow();
    }
}

// Ends the dialog after an exception in a token call. Without the close, the window would stay up
// with no verdict to end it.
bool DialogContext::FailWindow()
{
    result_ = CKR_GENERAL_ERROR;
    CloseWindow();
    return false;
}

// Returns true while another attempt may follow, false once the window was closed or the PIN is
// locked.
bool DialogContext::RunVerify(const uint8_t *pin, uint64_t length)
{
    if (!token_)
        return true;
    uint16_t sw = 0;
    const CK_RV rv = token_->VerifyPin(true, verifyUser_, pin, length, &sw);
    const Outcome outcome = MapVerify(rv, sw, result_);
    result_ = outcome.result;
    switch (outcome.then) {
    case Then::Close:
        CloseWindow();
        return false;
    case Then::AlertLocked:
        Alert(kAlertLocked, 0);
        return false;
    case Then::AlertTries:
        // MapVerify lets just 0x63C1 to 0x63CA come here, so the low four bits are the count to
        // show: 0x63C2 gives 2.
        Alert(kAlertWrongPin, sw & 0x0F);
        return true;
    case Then::Nothing:
        return true;
    }
    return true;
}

bool DialogContext::RunChange(const SecureBuffer &oldPin, const SecureBuffer &newPin)
{
    if (!token_)
        return true;
    if (oldPin.empty())
        return true;
    // The driver gets zero-terminated copies, as from the window's buffers.
    SecureBuffer oldCopy(oldPin.size() + 1);
    SecureBuffer newCopy(newPin.size() + 1);
    std::copy(oldPin.begin(), oldPin.end(), oldCopy.begin());
    std::copy(newPin.begin(), newPin.end(), newCopy.begin());
    uint16_t sw = 0;
    // The lengths leave out the terminator: a six-character PIN is passed as length 6 from a
    // 7-byte copy.
    const CK_RV rv =
        token_->ChangePin(CKU_USER, oldCopy.data(), oldPin.size(), newCopy.data(), newPin.size(), &sw);
    const Outcome outcome = MapChange(rv, sw);
    result_ = outcome.result;
    switch (outcome.then) {
    case Then::Close:
        CloseWindow();
        return false;
    case Then::AlertLocked:
        Alert(kAlertLocked, 0);
        return false;
    case Then::AlertTries:
        Alert(kAlertWrongPin, sw & 0x0F);
        return true;
    case Then::Nothing:
        return true;
    }
    return true;
}

void DialogContext::CloseWindow()
{
    if (const FrmFunctions *frm = Frm())
        frm->CloseWindow(static_cast<int>(slotId_));
}

void DialogContext::Alert(uint32_t kind, uint32_t tries)
{
    if (const FrmFunctions *frm = Frm())
        frm->Alert(static_cast<int>(slotId_), static_cast<int>(kind), static_cast<int>(tries));
}

// Blocks in the window until the poll thread or the user closes it. Returns the poll's verdict, or
// CKR_CANCEL if the window ended before there was one.
CK_RV DialogContext::PressConfirm(const char *title, uint64_t languageId, uint16_t *statusWord)
{
    const FrmFunctions *frm = Frm();
    if (!frm || !token_) {
        // Nothing could close the window: no window.
        if (statusWord)
            *statusWord = kStatusOk;
        return frm ? CKR_TOKEN_NOT_PRESENT : CKR_CANCEL;
    }
    // These are set before the poll starts, because its thread writes result_ and statusWord_; a
    // later reset could erase a verdict already in.
    pressesRequired_ = 1;
    result_ = CKR_CANCEL;
    statusWord_ = kStatusOk;
    StartPoll();
    languageId_ = languageId;
    slotId_ = 1;
    // Has to come before the blocking call: the poll waits for this note before it closes the
    // window, and without it a verdict would leave the window open.
    NoteWindowEntry();
    frm->PressConfirm(title, 1, static_cast<long>(languageId));
    // Joins the poll thread, so both members are settled before they are read.
    StopPoll();
    if (statusWord)
        *statusWord = statusWord_;
    return result_;
}

// Starts no poll and resets nothing: the status word and result are whatever the members hold when
// the window returns, such as the verdict of a poll begun by StartKeyPoll.
CK_RV DialogContext::PressConfirmWithoutPoll(const char *title, uint64_t languageId, uint16_t *statusWord)
{
    const FrmFunctions *frm = Frm();
    if (!frm)
        return CKR_CANCEL;
    languageId_ = languageId;
    slotId_ = 1;
    frm->PressConfirm(title, 1, static_cast<long>(languageId));
    if (statusWord)
        *statusWord = statusWord_;
    return result_;
}

// Reports the members as they stand, like PressConfirmWithoutPoll, but shows a waiting window.
CK_RV DialogContext::ShowWaiting(const char *message, uint64_t languageId, uint16_t *statusWord)
{
    const FrmFunctions *frm = Frm();
    if (!frm)
        return CKR_CANCEL;
    languageId_ = languageId;
    slotId_ = 1;
    frm->WaitControll(message, 1, static_cast<long>(languageId));
    if (statusWord)
        *statusWord = statusWord_;
    return result_;
}

// Keeps PressConfirm's order of steps, but uses the object's own slot number and hands back no
// status word.
CK_RV DialogContext::ShowTransactionInfo(const char *utf8Text, uint64_t languageId)
{
    const FrmFunctions *frm = Frm();
    if (!frm || !token_)
        return frm ? CKR_TOKEN_NOT_PRESENT : CKR_CANCEL;
    pressesRequired_ = 1;
    result_ = CKR_CANCEL;
    statusWord_ = kStatusOk;
    StartPoll();
    languageId_ = languageId;
    NoteWindowEntry();
    frm->TransInfo(static_cast<int>(slotId_), static_cast<long>(languageId), utf8Text);
    StopPoll();
    return result_;
}

CK_RV DialogContext::SetPin(uint8_t *out, uint32_t languageId)
{
    const FrmFunctions *frm = Frm();
    if (!frm)
        return CKR_CANCEL;
    languageId_ = languageId;
    newPin_.Wipe();
    const int windowResult =
        frm->SetPin(static_cast<int>(slotId_), static_cast<long>(languageId), reinterpret_cast<char *>(newPin_.data()));
    if (windowResult == FRM_RESULT_CANCEL) {
        newPin_.Wipe();
        return CKR_CANCEL;
    }
    // At most kPinBufferSize - 1 characters count. out must have room for that many; it gets no
    // terminator, and the length stays in setPinLength_.
    setPinLength_ = strnlen(reinterpret_cast<const char *>(newPin_.data()), kPinBufferSize - 1);
    if (out)
        std::copy(newPin_.begin(), newPin_.begin() + static_cast<std::ptrdiff_t>(setPinLength_), out);
    newPin_.Wipe();
    return CKR_OK;
}

// Polls for a window that is opened by another call. The entry is noted at once, so the poll may
// close the window as soon as it has a verdict. The status word is read first because the new poll
// may overwrite it.
uint16_t DialogContext::StartKeyPoll()
{
    const uint16_t current = statusWord_;
    StartPoll();
    NoteWindowEntry();
    return current;
}

// Looks the token up by slot number when none is known and keeps it for later calls. A null answer
// is not kept, so the next call asks again.
CTokenBase *DialogContext::FindToken()
{
    if (token_)
        return token_;
    CSlot *slot = QXCSP11Env::Instance()->GetSlotManager()->GetSlot(slotId_);
    if (!slot)
        return nullptr;
    token_ = slot->GetToken();
    return token_;
}

// A supplied clock takes precedence. The steady clock is the fallback because it does not jump
// when the system time is changed.
uint64_t DialogContext::NowMs() const
{
    if (timing_.nowMs)
        return timing_.nowMs();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// An earlier poll is joined first, since assigning to a joinable std::thread would terminate the
// process. The flags are cleared before the new thread starts, or it would see the old stop and
// quit.
void DialogContext::StartPoll()
{
    StopPoll();
    {
        std::lock_guard<std::mutex> hold(pollLock_);
        pollStop_ = false;
        windowEntered_ = false;
    }
    poll_ = std::thread([this] { PollKeyStatus(); });
}

// May be called with no poll running. The notification cuts a pause or a wait for the window
// short, and the lock is released before the join because the poll thread needs it to see the
// flag.
void DialogContext::StopPoll()
{
    {
        std::lock_guard<std::mutex> hold(pollLock_);
        pollStop_ = true;
    }
    pollChanged_.notify_all();
    if (poll_.joinable())
        poll_.join();
}

void DialogContext::NoteWindowEntry()
{
    {
        std::lock_guard<std::mutex> hold(pollLock_);
        windowEntered_ = true;
    }
    pollChanged_.notify_all();
}

// True when a stop arrived, false when the pause ran its full length; the predicate keeps spurious
// wakeups from ending it early.
bool DialogContext::PauseOrStop()
{
    std::unique_lock<std::mutex> hold(pollLock_);
    return pollChanged_.wait_for(hold, timing_.pause, [this] { return pollStop_; });
}

// A stop wins even if the window was entered, because its caller has then already come back from
// it.
bool DialogContext::WaitForWindowEntry()
{
    std::unique_lock<std::mutex> hold(pollLock_);
    pollChanged_.wait(hold, [this] { return pollStop_ || windowEntered_; });
    return !pollStop_;
}

// Asks for the button state until there is a verdict, a stop or the time bound. A stop inside the
// loop returns without touching result_, so the caller's CKR_CANCEL stands.
void DialogContext::PollKeyStatus()
{
    if (!token_)
        return;
    keyStatus_.Wipe();
    uint64_t presses = 0;
    const uint64_t start = NowMs();
    CK_RV result = CKR_OK;
    uint16_t word = kStatusOk;
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(pollLock_);
            if (pollStop_)
                return; // the window is gone already
        }
        const CK_RV rv = token_->GetButtonStatus(keyStatus_.data());
        const uint8_t bits = keyStatus_[0];
        // The word is big-endian: bytes 0x90 and 0x00 make 0x9000.
        const uint16_t answered = static_cast<uint16_t>(keyStatus_[1] << 8 | keyStatus_[2]);
        if (rv != CKR_OK) {
            result = rv;
            word = kStatusOk;
            break;
        }
        // The order of the tests is a priority: with bits 0x09 the press counts and the cancel is
        // not looked at. With pressesRequired_ at 1, the first press ends the poll.
        if (bits & 0x01) {
            if (++presses == pressesRequired_) {
                result = CKR_OK;
                word = answered;
                break;
            }
        } else if (bits & 0x08) {
            result = CKR_CANCEL;
            word = answered;
            break;
        } else if (bits & 0x04) {
            result = kTokenTimeout;
            word = answered;
            break;
        } else if (bits & 0x02) {
            result = CKR_PIN_INCORRECT;
            word = answered;
            break;
        }
        // Checked after the answer is judged, so a press reported in the last round still counts.
        if (NowMs() - start >= timing_.boundMs) {
            result = kTokenTimeout;
            word = kStatusOk;
            break;
        }
        if (PauseOrStop())
            return;
    }
    keyStatus_.Wipe();
    // Stored before the window is closed, because closing it lets the blocked caller go on to read
    // them.
    statusWord_ = word;
    result_ = result;
    if (WaitForWindowEntry())
        CloseWindow();
}
