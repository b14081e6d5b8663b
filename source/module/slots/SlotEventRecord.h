#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One slot event in memory.
struct SlotEventRecord {
    uint32_t SlotId = 0;
    uint32_t EventCode = 0;
    uint32_t Parameter = 0;
    uint32_t Extra = 0;  // device type for device events
    std::string DeviceName;
    std::string SlotName;
};

// The bytes of one message on the notification channel, host order:
// u32 code, u32 payload length L, then the payload: u32 slot id, u32 code,
// u32 parameter, u32 extra, device name + NUL, slot name + NUL.
class NotifyMessage {
public:
    static constexpr uint32_t kMaxMessage = 2048;
    static constexpr uint32_t kMinPayload = 12;

    // Empty when the message would not fit the channel.
    static std::optional<std::vector<uint8_t>> Encode(const SlotEventRecord &record);

    // Reads only within the given bytes: a field the message does not hold
    // reads as zero, a name as empty (cut at the end of the message when it
    // has no terminator). Empty for a message whose payload length is below
    // 12 or that is shorter than its header.
    static std::optional<SlotEventRecord> Decode(const uint8_t *message, uint32_t length);
};
