#pragma once

#include <cstdint>
#include <string>

#include "pkcs11/varnex_pkcs11.h"

// Announces a token operation to the other processes. The one-event form
// sends its event at once. The armed form sends the begin event at once and,
// when it goes out of scope, the success or the failure event according to
// the caller's result, which the caller assigns before the scope ends.
class SlotEventNotifier {
public:
    SlotEventNotifier(CK_SLOT_ID slotId, uint32_t code, uint32_t parameter, std::string deviceName = {},
                      std::string slotName = {}, uint32_t extra = 0);
    SlotEventNotifier(CK_SLOT_ID slotId, uint32_t beginCode, uint32_t beginParameter, const CK_RV *result,
                      uint32_t successCode, uint32_t successParameter, uint32_t failureCode,
                      uint32_t failureParameter, std::string deviceName = {}, std::string slotName = {},
                      uint32_t extra = 0);
    virtual ~SlotEventNotifier();
    SlotEventNotifier(const SlotEventNotifier &) = delete;
    SlotEventNotifier &operator=(const SlotEventNotifier &) = delete;

private:
    void Send(uint32_t code, uint32_t parameter) const;

    CK_SLOT_ID slotId_;
    bool armed_ = false;
    const CK_RV *result_ = nullptr;
    uint32_t successCode_ = 0;
    uint32_t successParameter_ = 0;
    uint32_t failureCode_ = 0;
    uint32_t failureParameter_ = 0;
    std::string deviceName_;
    std::string slotName_;
    uint32_t extra_;
};
