/*
 * The constructor fills the table and Calculate only reads it, so no state carries over between
 * calls.
 */
#pragma once

#include <cstdint>
#include <string_view>

// Standard CRC-32 (IEEE 802.3, reflected, polynomial 0x04C11DB7).
class CCRC32 {
public:
    CCRC32();
    virtual ~CCRC32() = default;

    uint32_t Calculate(std::string_view text) const;
    static uint32_t Reflect(uint32_t value, int bits);

private:
    uint32_t table_[256];
};
