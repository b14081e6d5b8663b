#pragma once

#include <cstdint>
#include <memory>

#include "drivers/banking/CBankingToken.h"

class IUsbDevice;
class IUsbInterface;

// The banking token as a USB mass-storage device: every APDU travels in a
// vendor command of the Bulk-Only Transport (BulkOnlyCodec). A command
// block wrapper announces the wrapped command, the command follows on bulk
// OUT pipe 2, a status wrapper ends the phase; a second wrapper asks for
// the answer on bulk IN pipe 1.
class CTokent9kZRKD : public CBankingToken {
public:
    static constexpr uint16_t kProductId = 0x0713;
    // Send and receive buffers of one exchange.
    static constexpr uint64_t kExchangeBuffer = 0x1040;

    CTokent9kZRKD(CSlot *owner, std::string location, bool firstProcess);
    ~CTokent9kZRKD() override;

    CK_RV Connect() override;
    CK_RV Disconnect() override;

    // Finds and opens the device again after a transport fault of the
    // unlocked exchange; the link stays as it was. 0 or CKR_DEVICE_ERROR.
    CK_RV Reopen();
    // Asks the device to re-enumerate, disconnects, waits 2 s.
    CK_RV ReEnumerate(IUsbDevice &device);

    // One exchange under the device mutex; *answerLength: in, the capacity
    // (its low 16 bits are asked for); out, the answer's length. Every
    // transfer carries what is left of timeoutMs.
    CK_RV BulkExchangeLocked(const uint8_t *command, uint64_t length, uint8_t *answer, uint64_t *answerLength,
                             uint32_t timeoutMs);
    // The same without the lock; an aborted or timed-out first write
    // reopens the device and starts again (a bounded number of times).
    CK_RV BulkExchange(const uint8_t *command, uint64_t length, uint8_t *answer, uint64_t *answerLength,
                       uint32_t timeoutMs);

protected:
    CK_RV LockedExchange(const uint8_t *command, uint64_t length, uint8_t *answer, uint64_t *answerLength,
                         uint32_t timeoutMs) override;
    CK_RV UnlockedExchange(const uint8_t *command, uint64_t length, uint8_t *answer, uint64_t *answerLength,
                           uint32_t timeoutMs) override;

private:
    enum class FirstWrite { Done, Restart, Failed };
    // The command wrapper of the command phase; Restart after an aborted or
    // timed-out write when the caller may reopen.
    FirstWrite WriteCommandWrapper(IUsbInterface &pipe, uint64_t wrappedLength, uint64_t deadlineMs, bool mayReopen);
    // The rest of the exchange once the first wrapper is out: data, status,
    // answer wrapper, answer, status.
    CK_RV RunPhases(IUsbInterface &pipe, const uint8_t *wrapped, uint64_t wrappedLength, uint8_t *answer,
                    uint64_t *answerLength, uint64_t deadlineMs);
    CK_RV ReadStatus(IUsbInterface &pipe, uint64_t deadlineMs, bool *good);
};
