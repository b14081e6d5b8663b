#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <openssl/crypto.h>

namespace emucard {

// Allocator that wipes its memory before giving it back, so PINs, digests
// and keys do not linger in freed heap blocks.
template <typename T>
struct ZeroisingAllocator {
    using value_type = T;
    ZeroisingAllocator() noexcept = default;
    template <typename U>
    ZeroisingAllocator(const ZeroisingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        OPENSSL_cleanse(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <typename U>
    bool operator==(const ZeroisingAllocator<U>&) const noexcept { return true; }
};

// Byte buffer for every secret the card holds.
using SecureBytes = std::vector<uint8_t, ZeroisingAllocator<uint8_t>>;

using Bytes = std::vector<uint8_t>;

inline SecureBytes ToSecure(const uint8_t* data, std::size_t length) {
    return SecureBytes(data, data + length);
}

}  // namespace emucard
