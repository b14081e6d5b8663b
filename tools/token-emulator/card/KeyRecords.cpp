/*
 * Keeps key records in a map by type and id, where both ways of writing end in Put and both
 * lookups return a pointer into the map, or null.
 */
#include "card/KeyRecords.h"

namespace emucard {

StatusWord KeyRecords::WriteFromFileRecord(uint8_t id, std::span<const uint8_t> record) {
    if (record.size() < kHeaderLength) {
        return sw::kWrongLength;
    }
    Bytes header(record.begin(), record.begin() + kHeaderLength);
    SecureBytes value(record.begin() + kHeaderLength, record.end());
    // Taken out before the call, because the header is moved into it.
    const uint8_t type = header[2];
    return Put(type, id, std::move(header), std::move(value));
}

StatusWord KeyRecords::Put(uint8_t type, uint8_t id, Bytes header, SecureBytes value) {
    if (header.size() != kHeaderLength) {
        return sw::kWrongData;
    }
    const Key key{type, id};
    // A full store still takes a new value for a key it already holds; only a 129th key is
    // refused.
    if (m_records.size() >= kMaxRecords && m_records.find(key) == m_records.end()) {
        return sw::kNotEnoughSpace;
    }
    m_records[key] = KeyRecord{std::move(header), std::move(value)};
    return sw::kOk;
}

const KeyRecord* KeyRecords::Find(uint8_t type, uint8_t id) const {
    const auto it = m_records.find(Key{type, id});
    return it == m_records.end() ? nullptr : &it->second;
}

KeyRecord* KeyRecords::Find(uint8_t type, uint8_t id) {
    const auto it = m_records.find(Key{type, id});
    return it == m_records.end() ? nullptr : &it->second;
}

}  // namespace emucard
