#pragma once

#include <cstdint>
#include <span>

#include "card/KeyRecords.h"
#include "card/SecurityState.h"
#include "card/StatusWord.h"

namespace emucard {

// PIN checks on the PIN records of the key file (type 8B, id = PIN
// reference, header byte 7 = tries byte, value = 16-byte digest). The tries
// byte holds the maximum in its high nibble and the tries left in its low.
class PinRecords {
public:
    static constexpr size_t kTriesByte = 7;
    static constexpr size_t kDigestLength = 16;

    PinRecords(KeyRecords& records, SecurityState& security) : m_records(records), m_security(security) {}

    // 63Cx counts down on each wrong value; 6983 once nothing is left.
    StatusWord Verify(uint8_t ref, std::span<const uint8_t> value);
    StatusWord Change(uint8_t ref, std::span<const uint8_t> oldValue, std::span<const uint8_t> newValue);
    StatusWord TriesByte(uint8_t ref, uint8_t& tries) const;
    // The 84 F4 0B ref record: tries byte, 00, digest.
    StatusWord Replace(uint8_t ref, std::span<const uint8_t> record);

private:
    KeyRecords& m_records;
    SecurityState& m_security;
};

}  // namespace emucard
