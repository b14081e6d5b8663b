#pragma once

#include <cstddef>
#include <cstdint>

// Byte layout of the store's index file (0xA001): the 114-byte header, then
// the public directory (60 entries) and the private directory (30 entries),
// each entry a little-endian u16 offset and u16 length. Every accessor works
// on an image of at least kIndexSize bytes, which StoreIndexView checks.
namespace store_index {

inline constexpr size_t kHeaderSize = 114;
inline constexpr size_t kIndexSize = 474;
inline constexpr size_t kPublicDirOffset = 114;
inline constexpr size_t kPrivateDirOffset = 354;
inline constexpr size_t kPublicEntries = 60;
inline constexpr size_t kPrivateEntries = 30;
inline constexpr size_t kPublicDirSize = kPublicEntries * 4;
inline constexpr size_t kPrivateDirSize = kPrivateEntries * 4;

inline constexpr size_t kMagic = 0;
inline constexpr size_t kVersion = 4;
inline constexpr size_t kCardCode = 6;
inline constexpr size_t kLabel = 10;
inline constexpr size_t kLabelSize = 32;
inline constexpr size_t kModel = 42;
inline constexpr size_t kModelSize = 16;
inline constexpr size_t kSerial = 58;
inline constexpr size_t kSerialSize = 16;
inline constexpr size_t kFlags = 74;
inline constexpr size_t kMaxPinLen = 78;
inline constexpr size_t kMinPinLen = 82;
inline constexpr size_t kPublicSize = 86;
inline constexpr size_t kPrivateSize = 90;
inline constexpr size_t kPublicDirLength = 94;
inline constexpr size_t kPrivateDirLength = 95;
inline constexpr size_t kRsaKeyFiles = 96;
inline constexpr size_t kSm2KeyFiles = 97;
inline constexpr size_t kLoginTimeout = 98;
inline constexpr size_t kHardwareVersion = 102;
inline constexpr size_t kFirmwareVersion = 104;
inline constexpr size_t kReserved = 106;

inline constexpr char kMagicText[4] = {'Q', 'X', 'F', 'S'};
// Offsets and lengths in a directory are 16-bit.
inline constexpr uint32_t kMaxZoneSize = 0xFFFF;

inline uint16_t Le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t Le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
inline void PutLe16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLe32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

struct DirEntry {
    uint16_t offset = 0;
    uint16_t length = 0;
};

// Directory of a data zone (1 public, 2 private) inside an index image.
inline size_t DirOffset(int zone) { return zone == 2 ? kPrivateDirOffset : kPublicDirOffset; }
inline size_t DirEntries(int zone) { return zone == 2 ? kPrivateEntries : kPublicEntries; }
inline size_t DirSize(int zone) { return DirEntries(zone) * 4; }
inline DirEntry ReadEntry(const uint8_t *dir, size_t i) { return {Le16(dir + 4 * i), Le16(dir + 4 * i + 2)}; }
inline void WriteEntry(uint8_t *dir, size_t i, DirEntry e)
{
    PutLe16(dir + 4 * i, e.offset);
    PutLe16(dir + 4 * i + 2, e.length);
}

// Checks of an index image that the store relies on before it forms any
// pointer from it: a zone size that fits the 16-bit offsets, and directory
// entries in use that lie inside their zone without overlapping. An image
// with a zero zone size is a token without a store (valid, not initialised).
enum class IndexState { Uninitialised, Valid, Damaged };
IndexState CheckIndex(const uint8_t *image, size_t size);

} // namespace store_index
