#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

// Byte buffer for secrets (PINs, keys, session keys). Every byte it ever
// held is wiped before its memory is given back, on shrink, clear, growth
// and destruction. It has no stream or text output on purpose.
void SecureWipe(void *data, size_t length);

template <typename T>
struct ZeroingAllocator {
    using value_type = T;
    ZeroingAllocator() noexcept = default;
    template <typename U>
    ZeroingAllocator(const ZeroingAllocator<U> &) noexcept {}
    T *allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T *p, size_t n) noexcept
    {
        SecureWipe(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <typename U>
    bool operator==(const ZeroingAllocator<U> &) const noexcept { return true; }
};

class SecureBuffer {
public:
    using Storage = std::vector<uint8_t, ZeroingAllocator<uint8_t>>;

    SecureBuffer() = default;
    explicit SecureBuffer(size_t size) : bytes_(size, 0) {}
    SecureBuffer(const uint8_t *data, size_t size) { Assign(data, size); }
    SecureBuffer(std::initializer_list<uint8_t> bytes) : bytes_(bytes) {}
    ~SecureBuffer() { Clear(); }
    SecureBuffer(const SecureBuffer &) = default;
    SecureBuffer &operator=(const SecureBuffer &other)
    {
        if (this != &other)
            Assign(other.data(), other.size());
        return *this;
    }
    SecureBuffer(SecureBuffer &&other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SecureBuffer &operator=(SecureBuffer &&other) noexcept
    {
        if (this != &other) {
            Clear();
            bytes_.swap(other.bytes_);
        }
        return *this;
    }

    // Replaces the content; the old bytes are wiped first.
    void Assign(const uint8_t *data, size_t size);
    // Shrinking wipes the dropped tail; growing adds zeros.
    void resize(size_t size);
    void clear() { Clear(); }
    // Zero fill, size unchanged.
    void Wipe() { SecureWipe(bytes_.data(), bytes_.size()); }

    uint8_t *data() { return bytes_.data(); }
    const uint8_t *data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    uint8_t &operator[](size_t i) { return bytes_[i]; }
    const uint8_t &operator[](size_t i) const { return bytes_[i]; }
    Storage::iterator begin() { return bytes_.begin(); }
    Storage::iterator end() { return bytes_.end(); }
    Storage::const_iterator begin() const { return bytes_.begin(); }
    Storage::const_iterator end() const { return bytes_.end(); }

    bool operator==(const SecureBuffer &other) const { return bytes_ == other.bytes_; }

private:
    void Clear();

    Storage bytes_;
};
