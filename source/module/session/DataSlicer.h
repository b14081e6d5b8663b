#pragma once

#include <cstdint>

#include "pkcs11/varnex_pkcs11.h"

namespace CORVALENT_VANDREL_INTERNAL {

// A growable byte buffer read from the front: the carry-over of a
// multi-part cipher. It may hold plaintext, so every buffer it lets go of
// is wiped first.
class DataSlicer {
public:
    DataSlicer() = default;
    virtual ~DataSlicer();
    DataSlicer(const DataSlicer &) = delete;
    DataSlicer &operator=(const DataSlicer &) = delete;

    void Clear();
    // Appends behind the unread bytes; CKR_HOST_MEMORY leaves the slicer
    // as it was.
    CK_RV Append(const uint8_t *data, uint64_t length);
    uint64_t GetSize() const { return end_ - read_; }
    // The unread bytes when at least a + b are unread, else null.
    const uint8_t *Peek(uint64_t a, uint64_t b) const;
    // The unread bytes, *count the largest multiple of blockSize (never 0)
    // not above unread - reserve, when at least reserve and one block are
    // unread; otherwise *count 0 and null.
    const uint8_t *GetBlocks(uint64_t blockSize, uint64_t *count, uint64_t reserve) const;
    // Drops n unread bytes (at most all of them).
    void Consume(uint64_t n);
    void Swap(DataSlicer &other);

private:
    uint8_t *buffer_ = nullptr;
    uint64_t read_ = 0;
    uint64_t end_ = 0;
    uint64_t capacity_ = 0;
};

} // namespace CORVALENT_VANDREL_INTERNAL
