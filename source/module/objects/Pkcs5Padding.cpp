#include "objects/Pkcs5Padding.h"

#include <cstring>

namespace {

constexpr uint32_t kMaxBlockSize = 255;

} // namespace

bool MakePkcs5Padding(uint8_t *buffer, uint32_t blockSize, uint64_t dataLength, uint32_t *padLength)
{
    if (!buffer || !padLength || blockSize == 0 || blockSize > kMaxBlockSize)
        return false;
    uint32_t n = blockSize - static_cast<uint32_t>(dataLength % blockSize);
    std::memset(buffer, static_cast<int>(n), n);
    *padLength = n;
    return true;
}

bool CheckPkcs5Padding(const uint8_t *data, uint32_t blockSize, uint64_t length, uint64_t *newLength)
{
    if (!data || !newLength || blockSize == 0 || blockSize > kMaxBlockSize || length < blockSize)
        return false;
    const uint32_t n = data[length - 1];
    if (n < 1 || n > blockSize)
        return false;
    // Look at the whole last block so that the time does not tell how many
    // pad bytes were right.
    uint32_t bad = 0;
    const uint8_t *last = data + length - blockSize;
    for (uint32_t i = 0; i < blockSize; ++i) {
        uint32_t inPad = static_cast<uint32_t>(0 - ((blockSize - 1 - i) < n)); // all ones inside the pad
        bad |= (last[i] ^ n) & inPad;
    }
    if (bad)
        return false;
    *newLength = length - n;
    return true;
}
