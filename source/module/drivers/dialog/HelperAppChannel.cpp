/*
 * Runs PIN entry and PIN change through an external helper process. Both open a pipe named after
 * the slot, start the helper, wait for the pipe and the helper's exit together, and decrypt the
 * message that arrives. PIN entry then tries the login and, after a failure, starts the helper
 * again with a code for the outcome; a PIN change makes one attempt, with the configured initial
 * PIN as the old one. helperCode_ links these steps: it has to be set before StartHelper, which
 * passes it on for kinds 9 and 10.
 */
#include "drivers/dialog/HelperAppChannel.h"

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "BuildSettings.h"
#include "drivers/dialog/HelperFifo.h"
#include "drivers/dialog/HelperPinTarget.h"
#include "drivers/SoftDes.h"

namespace {

std::atomic<uint32_t> g_instances{0};

constexpr uint8_t kHelperKey[] = {VARNEX_HELPER_PIN_KEY_BYTES};
static_assert(sizeof kHelperKey == 24, "the helper key has three DES keys");
constexpr char kCancelText[] = "0xcancel";
constexpr char kCloseText[] = "close";

// Three-key 3DES decryption of one block: D(K1) E(K2) D(K3).
void Des3Key3DecryptBlock(const uint8_t in[8], const uint8_t key[24], uint8_t out[8])
{
    uint8_t a[8];
    uint8_t b[8];
    SoftDesDecrypt(in, key + 16, a);
    SoftDes(a, key + 8, b);
    SoftDesDecrypt(b, key, out);
    SecureWipe(a, sizeof a);
    SecureWipe(b, sizeof b);
}

// The slot id's low 32 bits as the helpers and pipe names print them.
std::string SlotNumber(uint64_t slotId) { return std::to_string(static_cast<int32_t>(slotId & 0xFFFFFFFFu)); }

} // namespace

HelperChannelSettings HelperChannelSettings::Defaults()
{
    HelperChannelSettings settings;
    settings.bankingHelper = VARNEX_BANKING_PIN_HELPER_PATH;
    settings.generalHelper = VARNEX_PIN_HELPER_PATH;
    settings.key.Assign(kHelperKey, sizeof kHelperKey);
    const char *pin = VARNEX_HELPER_INITIAL_USER_PIN;
    settings.initialUserPin.Assign(reinterpret_cast<const uint8_t *>(pin), std::strlen(pin));
    return settings;
}

HelperAppChannel::HelperAppChannel(uint64_t slotId)
    : HelperAppChannel(slotId, HelperChannelSettings::Defaults(), nullptr)
{
}

HelperAppChannel::HelperAppChannel(uint64_t slotId, HelperChannelSettings settings, IHelperPinTarget *target)
    : slotId_(slotId), settings_(std::move(settings)), target_(target)
{
    // A target handed in is kept as a plain pointer and has to outlive the channel; only the
    // default one is owned here.
    if (!target_) {
        ownTarget_ = std::make_unique<SlotHelperPinTarget>();
        target_ = ownTarget_.get();
    }
    g_instances.fetch_add(1);
}

HelperAppChannel::~HelperAppChannel() = default;

uint32_t HelperAppChannel::InstanceCount() { return g_instances.load(); }

std::string HelperAppChannel::PipeName(const char *prefix) const { return prefix + SlotNumber(slotId_); }

uint32_t HelperAppChannel::StartHelper(uint32_t kind)
{
    // Nonzero for each kind refused here: 14 gives 1, and 8 wraps to 0xFFFFFFFB.
    if (kind < 9 || kind > 13)
        return kind - 13;
    const bool banking = kind == 9 || kind == 11;
    const bool forSlot = kind == 9 || kind == 10;
    // Slot 3 with helperCode_ 4 and kind 9 gives "3" and "4"; kind 12 gives "0" and "12" whatever
    // helperCode_ holds.
    std::vector<std::string> args = {forSlot ? SlotNumber(slotId_) : "0",
                                     std::to_string(static_cast<int32_t>(forSlot ? helperCode_ : kind))};
    return static_cast<uint32_t>(helper_.Start(banking ? settings_.bankingHelper : settings_.generalHelper, args));
}

void HelperAppChannel::DecryptPin(const uint8_t *message, size_t length, uint8_t *plaintext) const
{
    // Zeroed before the checks, so a null message or a key of the wrong size yields an empty text.
    std::memset(plaintext, 0, kPinBufferSize);
    if (!message || settings_.key.size() != 24)
        return;
    uint8_t blocks[16] = {};
    const size_t count = length > 8 ? 2 : 1;
    // A 12-byte message is filled up with four zero bytes and decrypted as two blocks; bytes past
    // the sixteenth are ignored.
    std::memcpy(blocks, message, length < sizeof blocks ? length : sizeof blocks);
    for (size_t i = 0; i < count; ++i)
        Des3Key3DecryptBlock(blocks + 8 * i, settings_.key.data(), plaintext + 8 * i);
    SecureWipe(blocks, sizeof blocks);
    // The text ends at its zero, or after 16 bytes at the latest.
    plaintext[kMaxPinLength] = 0;
}

// *status is written only for the failures mapped below. With the token present, the default case
// leaves it alone, so the caller has to preset it, as VerifyPin does with kStatusFailed.
CK_RV HelperAppChannel::LoginWithPin(const char *pin, uint64_t length, uint32_t *status)
{
    if (!status || (!pin && length))
        return CKR_ARGUMENTS_BAD;
    SecureBuffer secret(reinterpret_cast<const uint8_t *>(pin), static_cast<size_t>(length));
    IHelperPinTarget::LoginAttempt attempt = target_->LoginUser(slotId_, secret);
    if (!attempt.slotFound)
        return CKR_SLOT_ID_INVALID;
    switch (attempt.rv) {
    case CKR_OK:
        // A failed refresh does not undo the login: the call pauses and still returns CKR_OK.
        if (attempt.refresh != CKR_OK)
            std::this_thread::sleep_for(settings_.refreshPause);
        return CKR_OK;
    case CKR_PIN_INCORRECT:
        *status = attempt.triesKnown ? attempt.userTriesLeft : kStatusFailed;
        return CKR_PIN_INCORRECT;
    // This and the length error are returned as CKR_PIN_INCORRECT; only the status tells them
    // apart. Codes 7 and 8 do not end VerifyPin's loop, so the user is asked again.
    case CKR_PIN_INVALID:
        *status = kStatusInvalid;
        return CKR_PIN_INCORRECT;
    case CKR_PIN_LEN_RANGE:
        *status = kStatusLengthRange;
        return CKR_PIN_INCORRECT;
    case CKR_PIN_LOCKED:
        *status = kStatusLocked;
        return CKR_PIN_LOCKED;
    default:
        if (!attempt.tokenPresent)
            *status = kStatusFailed;
        return attempt.rv;
    }
}

HelperAppChannel::Wait HelperAppChannel::WaitForMessage(HelperFifo &fifo, SecureBuffer *message)
{
    SecureBuffer buffer(kMessageLimit);
    // One deadline for the whole wait, on the steady clock: interrupted polls and clock changes do
    // not extend it.
    const auto deadline = std::chrono::steady_clock::now() + settings_.messageTimeout;
    for (;;) {
        using std::chrono::milliseconds;
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return Wait::TimedOut;
        struct pollfd fds[2] = {{fifo.Fd(), POLLIN, 0}, {helper_.ExitFd(), POLLIN, 0}};
        // Each poll lasts at most 60000 ms, which also keeps the value within int. A slice that
        // runs out is no timeout; the check above decides that.
        const int ready = poll(fds, 2, left.count() > 60000 ? 60000 : static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return Wait::Failed;
        }
        if (ready == 0)
            continue;
        // A helper that wrote and ended has its message in the pipe already.
        const bool ended = (fds[1].revents & POLLIN) != 0;
        // The pipe is read before the exit counts, otherwise the last message of a helper that has
        // already ended would be lost. With nothing to read, the loop goes on unless the helper
        // has ended.
        if ((fds[0].revents & (POLLIN | POLLERR)) || ended) {
            const ssize_t n = fifo.ReadSome(buffer.data(), buffer.size());
            if (n < 0)
                return Wait::Failed;
            if (n > 0) {
                message->Assign(buffer.data(), static_cast<size_t>(n));
                return Wait::Message;
            }
        }
        if (ended)
            return Wait::HelperGone;
    }
}

CK_RV HelperAppChannel::OpenPrompt(HelperFifo &fifo, const char *pipePrefix, uint32_t kind)
{
    if (!target_->HasSlot(slotId_))
        return CKR_SLOT_ID_INVALID;
    // The pipe is opened before the helper starts, so that it is there when the helper looks for
    // it.
    if (!fifo.Open(PipeName(pipePrefix), HelperFifo::Direction::Read))
        return CKR_GENERAL_ERROR;
    helperCode_ = kind;
    return StartHelper(kind) == 0 ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV HelperAppChannel::AwaitMessage(HelperFifo &fifo, SecureBuffer *message, CK_RV noMessage)
{
    switch (WaitForMessage(fifo, message)) {
    case Wait::Message:
        return CKR_OK;
    // The helper is still running in this case, unlike in the next one.
    case Wait::TimedOut:
        // Its prompt would otherwise outlive the call.
        helper_.Terminate();
        return noMessage;
    case Wait::HelperGone:
        return noMessage;
    case Wait::Failed:
        break;
    }
    return CKR_GENERAL_ERROR;
}

CK_RV HelperAppChannel::VerifyPin(char *pin)
{
    if (!pin)
        return CKR_ARGUMENTS_BAD;
    // The output is an empty string on each later failure; the PIN is copied only after a
    // successful login.
    pin[0] = 0;
    HelperFifo fifo;
    CK_RV rv = OpenPrompt(fifo, "T9DM_", kPinEntry);
    if (rv != CKR_OK)
        return rv;
    // The pipe stays open across the rounds, so a helper started again answers through the same
    // one.
    for (;;) {
        SecureBuffer message;
        rv = AwaitMessage(fifo, &message, kCancelled);
        if (rv != CKR_OK)
            return rv;
        SecureBuffer text(kPinBufferSize);
        DecryptPin(message.data(), message.size(), text.data());
        const char *typed = reinterpret_cast<const char *>(text.data());
        const size_t length = strnlen(typed, kMaxPinLength);
        // "0xcancel" fills one block of eight bytes exactly; its terminator comes from the zeroed
        // rest of the buffer.
        if (std::strcmp(typed, kCancelText) == 0)
            return kCancelled;
        uint32_t status = kStatusFailed;
        rv = LoginWithPin(typed, length, &status);
        if (rv == CKR_OK) {
            fifo.Remove();
            std::memcpy(pin, typed, length + 1);
            return CKR_OK;
        }
        // The helper comes back with the outcome: the tries left and a new
        // prompt, or the final screen.
        helperCode_ = status;
        // Started before the status is looked at, because the final screens for codes 0 and 6 need
        // the helper too. A wrong PIN with 3 tries left sends code 3 and waits for the next
        // message; a failed start matters only on that path.
        const bool started = StartHelper(kPinEntry) == 0;
        if (status == kStatusLocked)
            return CKR_PIN_LOCKED;
        if (status == kStatusFailed)
            return rv;
        if (!started)
            return CKR_GENERAL_ERROR;
    }
}

CK_RV HelperAppChannel::ChangePin()
{
    HelperFifo fifo;
    CK_RV rv = OpenPrompt(fifo, "T9YWB_", kPinChange);
    if (rv != CKR_OK)
        return rv;
    SecureBuffer message;
    rv = AwaitMessage(fifo, &message, CKR_CANCEL);
    if (rv != CKR_OK)
        return rv;
    fifo.Close();
    // "close" arrives unencrypted, so it has to be recognised before the decryption, which would
    // turn it into a meaningless PIN.
    if (message.size() >= 5 && std::memcmp(message.data(), kCloseText, 5) == 0)
        return CKR_CANCEL;
    SecureBuffer text(kPinBufferSize);
    DecryptPin(message.data(), message.size(), text.data());
    SecureBuffer newPin(text.data(), strnlen(reinterpret_cast<const char *>(text.data()), kMaxPinLength));
    // Counted after the wait, since a session may have been opened while the prompt was up.
    if (target_->CountSessions(slotId_) != 0)
        return CKR_SESSION_EXISTS;
    return target_->ChangeUserPin(slotId_, settings_.initialUserPin, newPin);
}

uint32_t HelperAppChannel::ShowScreen11()
{
    // Only HelperCode() shows this value: for kind 11 the helper gets the kind itself as its code.
    helperCode_ = 11;
    StartHelper(11);
    // The result of the start is not passed on here, whereas ShowScreen12 returns it.
    return 5;
}

uint32_t HelperAppChannel::ShowScreen12()
{
    helperCode_ = 12;
    return StartHelper(12);
}

uint32_t HelperAppChannel::ShowScreen13()
{
    helperCode_ = 13;
    StartHelper(13);
    return 5;
}

int HelperAppChannel::CloseHelper()
{
    HelperFifo fifo;
    // The pipe name carries no slot number, so the request is not tied to this channel's slot.
    if (!fifo.Open("T9DM", HelperFifo::Direction::Write))
        return -1;
    // sizeof counts the terminating zero, so six bytes are sent.
    return fifo.WriteMessage(reinterpret_cast<const uint8_t *>(kCloseText), sizeof kCloseText) ? 0 : -1;
}
