#pragma once

#include <array>
#include <cstddef>

// The characters of one PIN field as typed: the truth that the field only
// mirrors. A fixed buffer, wiped whenever characters leave it, so that no
// PIN is left behind in freed memory.
class PinCache {
public:
    // Room for one character beyond the longest PIN, which an addition
    // briefly takes before the length rule removes it again.
    static constexpr size_t kCapacity = 16;

    PinCache() = default;
    ~PinCache() { clear(); }
    PinCache(const PinCache &) = delete;
    PinCache &operator=(const PinCache &) = delete;

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const char *data() const { return chars_.data(); }
    // False when the buffer is full; the character is dropped.
    bool push(char c);
    void popLast();
    void clear();
    bool operator==(const PinCache &other) const;

private:
    std::array<char, kCapacity> chars_{};
    size_t size_ = 0;
};

// The PIN alphabet: decimal digits and ASCII letters.
bool IsPinCharacter(char c);

// Zeroes memory in a way the compiler keeps.
void WipeMemory(void *data, size_t length);
