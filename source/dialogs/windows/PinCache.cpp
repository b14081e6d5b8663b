/*
 * Keeps the typed characters in the first size_ slots of a fixed array and zeroes slots as
 * characters leave them. PinDialog also uses the alphabet test here.
 */
#include "PinCache.h"

#include <cstring>

void WipeMemory(void *data, size_t length)
{
    if (data && length)
        ::explicit_bzero(data, length);
}

bool IsPinCharacter(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool PinCache::push(char c)
{
    if (size_ >= kCapacity)
        return false;
    chars_[size_++] = c;
    return true;
}

void PinCache::popLast()
{
    if (size_ == 0)
        return;
    chars_[--size_] = 0;
}

void PinCache::clear()
{
    // Wipes the whole array, not just the first size_ characters.
    WipeMemory(chars_.data(), chars_.size());
    size_ = 0;
}

bool PinCache::operator==(const PinCache &other) const
{
    return size_ == other.size_ && std::memcmp(chars_.data(), other.chars_.data(), size_) == 0;
}
