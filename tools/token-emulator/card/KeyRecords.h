#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>

#include "card/SecureBytes.h"
#include "card/StatusWord.h"

namespace emucard {

// One record of the key file: the 9 header bytes written by 84 F0 (or a
// default header for records that only 84 F4 wrote) and the value.
struct KeyRecord {
    Bytes header;
    SecureBytes value;
};

// The key file's records, addressed by (type = header byte 2, record id).
class KeyRecords {
public:
    static constexpr size_t kHeaderLength = 9;
    static constexpr size_t kMaxRecords = 128;
    static constexpr uint8_t kTypePin = 0x8B;
    static constexpr uint8_t kTypeSmKey = 0x03;
    static constexpr uint8_t kTypeSmKeyCopy = 0x30;

    using Key = std::pair<uint8_t, uint8_t>;

    // 84 F0 data: header (9 bytes) then value.
    StatusWord WriteFromFileRecord(uint8_t id, std::span<const uint8_t> record);
    StatusWord Put(uint8_t type, uint8_t id, Bytes header, SecureBytes value);

    const KeyRecord* Find(uint8_t type, uint8_t id) const;
    KeyRecord* Find(uint8_t type, uint8_t id);
    bool HasAnyOfType(uint8_t type, uint8_t id) const { return Find(type, id) != nullptr; }

    const std::map<Key, KeyRecord>& All() const { return m_records; }
    void Clear() { m_records.clear(); }

private:
    std::map<Key, KeyRecord> m_records;
};

}  // namespace emucard
