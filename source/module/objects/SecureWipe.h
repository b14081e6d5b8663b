#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <mbedtls/platform_util.h>

// Wipes memory in a way the compiler may not drop.
inline void SecureWipe(void *data, size_t length)
{
    if (data && length)
        mbedtls_platform_zeroize(data, length);
}

// Allocator that wipes every block before it is given back, so that record
// buffers and working copies of key material never leave secrets behind.
template <typename T>
struct ZeroisingAllocator {
    using value_type = T;
    ZeroisingAllocator() noexcept = default;
    template <typename U>
    ZeroisingAllocator(const ZeroisingAllocator<U> &) noexcept {}
    T *allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T *p, size_t n) noexcept
    {
        SecureWipe(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <typename U>
    bool operator==(const ZeroisingAllocator<U> &) const noexcept { return true; }
};

// Byte vector for anything that may hold a secret; wiped when freed.
using SecureBytes = std::vector<unsigned char, ZeroisingAllocator<unsigned char>>;
