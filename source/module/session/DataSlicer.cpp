/*
 * Keeps unread bytes in one heap buffer as the window from read_ to end_, with read_ <= end_ <=
 * capacity_. Append writes at end_, Consume advances read_, and Peek and GetBlocks hand out
 * pointers into the window without copying. Such a pointer holds only until the next Append, Clear
 * or Swap.
 */
#include "session/DataSlicer.h"

#include <cstring>
#include <new>
#include <utility>

#include "core/SecureBuffer.h"

namespace CORVALENT_VANDREL_INTERNAL {

DataSlicer::~DataSlicer() { Clear(); }

void DataSlicer::Clear()
{
    if (buffer_) {
        SecureWipe(buffer_, capacity_);
        delete[] buffer_;
    }
    buffer_ = nullptr;
    read_ = end_ = capacity_ = 0;
}

// data must not point into this slicer's own buffer, which may be moved or freed before the final
// copy.
CK_RV DataSlicer::Append(const uint8_t *data, uint64_t length)
{
    if (length == 0)
        return CKR_OK;
    const uint64_t unread = GetSize();
    // As unread is never more than end_, this one test keeps both sums below from wrapping.
    if (length > UINT64_MAX - end_)
        return CKR_HOST_MEMORY;
    if (end_ + length > capacity_) {
        // With capacity 16, read_ 10 and end_ 14, appending 8 bytes does not fit behind end_, but
        // 4 + 8 = 12 fits once the unread bytes move to the front.
        if (unread + length > capacity_) {
            uint8_t *grown = new (std::nothrow) uint8_t[unread + length];
            if (!grown)
                return CKR_HOST_MEMORY;
            if (unread)
                std::memcpy(grown, buffer_ + read_, unread);
            // Clear also zeroes the offsets, so the unread bytes must be copied out before it
            // runs.
            Clear();
            buffer_ = grown;
            capacity_ = unread + length;
        } else {
            std::memmove(buffer_, buffer_ + read_, unread);
        }
        read_ = 0;
        end_ = unread;
    }
    std::memcpy(buffer_ + end_, data, length);
    end_ += length;
    return CKR_OK;
}

const uint8_t *DataSlicer::Peek(uint64_t a, uint64_t b) const
{
    if (a > UINT64_MAX - b || GetSize() < a + b)
        return nullptr;
    return buffer_ + read_;
}

const uint8_t *DataSlicer::GetBlocks(uint64_t blockSize, uint64_t *count, uint64_t reserve) const
{
    *count = 0;
    const uint64_t unread = GetSize();
    // The order of the tests keeps unread - reserve from wrapping. With blocks of 16 and a reserve
    // of 1, 33 unread bytes give a count of 32, but 32 give only 16.
    if (blockSize == 0 || unread < reserve || unread - reserve < blockSize)
        return nullptr;
    *count = (unread - reserve) / blockSize * blockSize;
    return buffer_ + read_;
}

void DataSlicer::Consume(uint64_t n) { read_ += n < GetSize() ? n : GetSize(); }

void DataSlicer::Swap(DataSlicer &other)
{
    std::swap(buffer_, other.buffer_);
    std::swap(read_, other.read_);
    std::swap(end_, other.end_);
    std::swap(capacity_, other.capacity_);
}

} // namespace CORVALENT_VANDREL_INTERNAL
