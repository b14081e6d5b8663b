#pragma once

#include <atomic>
#include <cstdint>

#include "drivers/banking/CBankingToken.h"

class IUsbInterface;

// The banking token as a USB HID device: APDUs travel in 64-byte packets
// (HidPacketCodec) over the non-bulk IN and OUT pipes of the device's
// second interface. Everything but the transport is CBankingToken's.
class CTokent9kZRKD_HID : public CBankingToken {
public:
    static constexpr uint32_t kHidDeviceType = 34;
    static constexpr uint16_t kProductId = 0x0727;

    CTokent9kZRKD_HID(CSlot *owner, std::string location, bool firstProcess);
    ~CTokent9kZRKD_HID() override;

    CK_RV Connect() override;
    CK_RV Disconnect() override;

    // One exchange, with or without the device mutex; *answerLength: in,
    // the capacity; out, the answer's length. Not-ready packets are waited
    // out until timeoutMs has passed.
    CK_RV HidExchangeLocked(const uint8_t *command, uint64_t length, uint8_t *answer, uint64_t *answerLength,
                            uint32_t timeoutMs);
    CK_RV HidExchange(const uint8_t *command, uint64_t length, uint8_t *answer, uint64_t *answerLength,
                      uint32_t timeoutMs);

    // The language of this transport's confirmations: always 2052.
    uint64_t GetLanguageId() const { return kHidLanguageId; }
    static constexpr uint64_t kHidLanguageId = 2052;

protected:
    bool IsHidTransport() const override { return true; }
    CK_RV LockedExchange(const uint8_t *command, uint64_t length, uint8_t *answer, uint64_t *answerLength,
                         uint32_t timeoutMs) override;
    CK_RV UnlockedExchange(const uint8_t *command, uint64_t length, uint8_t *answer, uint64_t *answerLength,
                           uint32_t timeoutMs) override;

private:
    enum class Scan { Connected, Failed, Rescan };
    Scan ScanOnce();
    CK_RV Exchange(bool locked, const uint8_t *command, uint64_t length, uint8_t *answer, uint64_t *answerLength,
                   uint32_t timeoutMs);

    std::atomic<uint8_t> inPipe_{0};
    std::atomic<uint8_t> outPipe_{0};
};
