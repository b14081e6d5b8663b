/*
 * Reads and writes the byte form of stored objects. Reader keeps an offset into the caller's bytes
 * and moves it one entry at a time, and Find is a walk with it that stops at the first match.
 * Nothing is copied on reading, so the bytes must outlive the values handed out.
 */
#include "objects/ObjectRecord.h"

#include <cstring>

namespace {

// Put together byte by byte, so neither the host's byte order nor the alignment of p matters.
uint32_t ReadLe32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void WriteLe32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

} // namespace

ObjectRecord::Reader::Reader(const uint8_t *bytes, CK_ULONG length)
    : bytes_(bytes), length_(length), offset_(kHeaderSize), damaged_(!bytes || length < kHeaderSize)
{
}

ObjectRecord::Step ObjectRecord::Reader::Next(Entry *entry)
{
    if (damaged_)
        return Step::Damaged;
    if (offset_ >= length_)
        return Step::End;
    // Cannot wrap, since the offset is below the length here.
    CK_ULONG left = length_ - offset_;
    if (left < kEntryHeaderSize) {
        damaged_ = true;
        return Step::Damaged;
    }
    const uint8_t *at = bytes_ + offset_;
    uint32_t valueLength = ReadLe32(at + 4);
    // Compared with the room left instead of adding to the offset, so a huge length cannot
    // overflow. With 12 bytes left, a value may have 4; a length of 5 is damage.
    if (valueLength > left - kEntryHeaderSize) {
        damaged_ = true;
        return Step::Damaged;
    }
    entry->type = ReadLe32(at);
    entry->length = valueLength;
    entry->value = valueLength ? at + kEntryHeaderSize : nullptr;
    offset_ += kEntryHeaderSize + valueLength;
    return Step::Entry;
}

bool ObjectRecord::ReadHandle(const uint8_t *bytes, CK_ULONG length, uint16_t *handle)
{
    if (!bytes || length < kHeaderSize || !handle)
        return false;
    *handle = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    return true;
}

bool ObjectRecord::Find(const uint8_t *bytes, CK_ULONG length, CK_ATTRIBUTE_TYPE type, CK_ATTRIBUTE *out)
{
    if (!bytes || length < kHeaderSize || !out)
        return false;
    *out = CK_ATTRIBUTE{};
    Reader reader(bytes, length);
    Entry entry{};
    while (reader.Next(&entry) == Step::Entry) {
        if (entry.type == type) {
            out->type = entry.type;
            out->pValue = const_cast<uint8_t *>(entry.value);
            out->ulValueLen = entry.length;
            return true;
        }
    }
    return false;
}

void ObjectRecord::PutHandle(uint8_t *at, CK_OBJECT_HANDLE handle)
{
    // Only the low 16 bits are kept: handle 0x0102 is stored as 02 01.
    at[0] = static_cast<uint8_t>(handle);
    at[1] = static_cast<uint8_t>(handle >> 8);
}

CK_ULONG ObjectRecord::PutEntry(uint8_t *at, CK_ATTRIBUTE_TYPE type, const uint8_t *value, uint32_t length)
{
    WriteLe32(at, static_cast<uint32_t>(type));
    WriteLe32(at + 4, length);
    // An empty entry is just its 8-byte header, and value may then be null.
    if (length)
        std::memcpy(at + kEntryHeaderSize, value, length);
    return kEntryHeaderSize + length;
}
