/*
 * Checks and changes PINs held as key records, and keeps the retry counter and the session's
 * verified flag in step. Change goes through Verify, so a wrong old value costs a try there too.
 * Replace needs no old value and drops the verified flag instead.
 */
#include "card/PinRecords.h"

#include <openssl/crypto.h>

namespace emucard {

namespace {

// Header the card gives a PIN record that 84 F4 writes before any 84 F0.
const Bytes kDefaultPinHeader{0x00, 0x10, KeyRecords::kTypePin, 0x10, 0x04, 0x38, 0x01, 0x00, 0x00};

}  // namespace

StatusWord PinRecords::Verify(uint8_t ref, std::span<const uint8_t> value) {
    KeyRecord* record = m_records.Find(KeyRecords::kTypePin, ref);
    if (record == nullptr) {
        return sw::kReferenceNotFound;
    }
    // A reference into the stored header, so the assignments below update the record itself.
    uint8_t& tries = record->header[kTriesByte];
    // A byte of 0x53 means 5 tries allowed and 3 left: a wrong value makes it 0x52, a right one
    // 0x55. At 0 left even the right value is refused.
    const uint8_t maximum = tries >> 4;
    const uint8_t left = tries & 0x0F;
    if (left == 0) {
        m_security.SetVerified(ref, false);
        return sw::kPinBlocked;
    }
    // The sizes are compared first, so the memory compare cannot read past the shorter value.
    const bool match = value.size() == record->value.size() &&
                       CRYPTO_memcmp(value.data(), record->value.data(), value.size()) == 0;
    if (match) {
        tries = static_cast<uint8_t>(maximum << 4 | maximum);
        m_security.SetVerified(ref, true);
        return sw::kOk;
    }
    tries = static_cast<uint8_t>(maximum << 4 | (left - 1));
    m_security.SetVerified(ref, false);
    return sw::TriesLeft(left - 1u);
}

StatusWord PinRecords::Change(uint8_t ref, std::span<const uint8_t> oldValue, std::span<const uint8_t> newValue) {
    const StatusWord checked = Verify(ref, oldValue);
    if (!checked.IsOk()) {
        return checked;
    }
    // Verify has just found this record, so the pointer is not null.
    m_records.Find(KeyRecords::kTypePin, ref)->value.assign(newValue.begin(), newValue.end());
    return sw::kOk;
}

StatusWord PinRecords::TriesByte(uint8_t ref, uint8_t& tries) const {
    const KeyRecord* record = m_records.Find(KeyRecords::kTypePin, ref);
    if (record == nullptr) {
        return sw::kReferenceNotFound;
    }
    tries = record->header[kTriesByte];
    return sw::kOk;
}

StatusWord PinRecords::Replace(uint8_t ref, std::span<const uint8_t> record) {
    if (record.size() != 2 + kDigestLength) {
        return sw::kWrongLength;
    }
    const KeyRecord* existing = m_records.Find(KeyRecords::kTypePin, ref);
    // An existing record keeps its header apart from the tries byte.
    Bytes header = existing != nullptr ? existing->header : kDefaultPinHeader;
    header[kTriesByte] = record[0];
    m_security.SetVerified(ref, false);
    return m_records.Put(KeyRecords::kTypePin, ref, std::move(header), SecureBytes(record.begin() + 2, record.end()));
}

}  // namespace emucard
