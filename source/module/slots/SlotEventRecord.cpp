/*
 * Turns a slot event into the bytes of one channel message and back. Encode works out the size
 * before it writes anything and refuses what does not fit. Decode bounds the stated length by the
 * bytes it was given and leaves missing fields at zero or empty.
 */
#include "slots/SlotEventRecord.h"

#include <algorithm>
#include <cstring>

#include "core/ByteHelpers.h"

namespace {

void PutU32(std::vector<uint8_t> &out, uint32_t value)
{
    uint8_t bytes[4];
    std::memcpy(bytes, &value, 4);
    out.insert(out.end(), bytes, bytes + 4);
}

void PutName(std::vector<uint8_t> &out, const std::string &name)
{
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
}

// Reads a NUL-terminated name from [begin, end); advances begin past it.
std::string TakeName(const uint8_t *&begin, const uint8_t *end)
{
    if (begin >= end)
        return {};
    const uint8_t *nul = std::find(begin, end, 0);
    std::string name(reinterpret_cast<const char *>(begin), static_cast<size_t>(nul - begin));
    begin = nul < end ? nul + 1 : end;
    return name;
}

} // namespace

std::optional<std::vector<uint8_t>> NotifyMessage::Encode(const SlotEventRecord &record)
{
    // Four 4-byte fields make 16, and each name adds its terminator: names of 8 and 4 characters
    // give 16 + 9 + 5 = 30, a message of 38 with its header.
    uint64_t payload = 16 + record.DeviceName.size() + 1 + record.SlotName.size() + 1;
    if (8 + payload > kMaxMessage)
        return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(8 + payload);
    PutU32(out, record.EventCode);
    PutU32(out, static_cast<uint32_t>(payload));
    PutU32(out, record.SlotId);
    PutU32(out, record.EventCode);
    PutU32(out, record.Parameter);
    PutU32(out, record.Extra);
    PutName(out, record.DeviceName);
    PutName(out, record.SlotName);
    return out;
}

std::optional<SlotEventRecord> NotifyMessage::Decode(const uint8_t *message, uint32_t length)
{
    if (!message || length < 8)
        return std::nullopt;
    uint32_t payload = ReadUInt32(message + 4);
    if (payload < kMinPayload)
        return std::nullopt;
    // Added in 64 bits, since 8 plus a payload near 4294967295 would wrap in 32.
    uint64_t end = std::min<uint64_t>(length, 8ull + payload);
    auto field = [&](uint64_t offset) -> uint32_t { return offset + 4 <= end ? ReadUInt32(message + offset) : 0; };

    SlotEventRecord record;
    record.SlotId = field(8);
    // The code is taken from the payload; the copy in the header at offset 0 is not looked at.
    record.EventCode = field(12);
    record.Parameter = field(16);
    record.Extra = field(20);
    const uint8_t *cursor = message + std::min<uint64_t>(24, end);
    const uint8_t *limit = message + end;
    record.DeviceName = TakeName(cursor, limit);
    record.SlotName = TakeName(cursor, limit);
    return record;
}
