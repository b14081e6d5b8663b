#pragma once

#include <cstddef>
#include <cstdint>

// The mass-storage Bulk-Only wrappers of the banking token: a 31-byte
// command block wrapper carrying the token's vendor command block, and the
// 13-byte status wrapper that ends each phase. Multi-byte fields are
// little-endian.
class BulkOnlyCodec {
public:
    static constexpr size_t kCbwSize = 31;
    static constexpr size_t kCswSize = 13;
    static constexpr uint32_t kTag = 0x11223344;
    static constexpr uint8_t kFlagsOut = 0x00; // command phase
    static constexpr uint8_t kFlagsIn = 0x80;  // answer phase

    // The wrapper announcing length bytes in the direction of flags.
    static void BuildCbw(uint32_t length, uint8_t flags, uint8_t out[kCbwSize]);

    // The fields of a status wrapper; false unless exactly kCswSize bytes.
    struct Csw {
        bool signatureOk = false;
        uint32_t tag = 0;
        uint32_t residue = 0;
        uint8_t status = 0xFF;
    };
    static bool ParseCsw(const uint8_t *bytes, size_t size, Csw *out);

    // Exactly "USBS", our tag, residue 0 and status 0.
    static bool IsGoodCsw(const uint8_t *bytes, size_t size);
};
