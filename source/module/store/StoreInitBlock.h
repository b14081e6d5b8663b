#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Fields of the 96-byte store creation block that the store reads, by
// offset: numbers in host order except the big-endian version, pointers
// 8 bytes wide.
namespace store_init {

inline constexpr size_t kBlockSize = 96;
inline constexpr size_t kVersion = 0x00;
inline constexpr size_t kLabelPointer = 0x02;
inline constexpr size_t kRsaKeyFiles = 0x24;
inline constexpr size_t kSm2KeyFiles = 0x25;
inline constexpr size_t kPublicSize = 0x26;
inline constexpr size_t kPrivateSize = 0x2E;
inline constexpr size_t kCheckMode = 0x3E;
inline constexpr size_t kLoginTimeout = 0x3F;
inline constexpr uint16_t kMinimumVersion = 0x0101;

inline uint16_t Version(const uint8_t *block) { return static_cast<uint16_t>(block[kVersion] << 8 | block[kVersion + 1]); }
inline uint64_t U64(const uint8_t *block, size_t offset)
{
    uint64_t v;
    std::memcpy(&v, block + offset, sizeof v);
    return v;
}
inline const char *Label(const uint8_t *block)
{
    const char *label;
    std::memcpy(&label, block + kLabelPointer, sizeof label);
    return label;
}

// The card-OS version check of the block's mode: which of the four bytes
// must equal the configured card code.
inline bool CardCodeMatches(uint8_t mode, const uint8_t *token, const uint8_t *configured)
{
    switch (mode) {
    case 1:
        return token[2] == configured[2] && token[3] == configured[3];
    case 2:
        return token[1] == configured[1];
    case 3:
        return true;
    default:
        return std::memcmp(token, configured, 4) == 0;
    }
}

} // namespace store_init
