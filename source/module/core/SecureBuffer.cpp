/*
 * Implements the wiping that SecureBuffer does itself, beside that of its allocator.
 */
#include "core/SecureBuffer.h"

#include <algorithm>
#include <cstring>

void SecureWipe(void *data, size_t length)
{
    if (!data || length == 0)
        return;
    // Through a volatile pointer so the stores cannot be dropped as dead.
    volatile uint8_t *p = static_cast<volatile uint8_t *>(data);
    while (length--)
        *p++ = 0;
}

void SecureBuffer::Assign(const uint8_t *data, size_t size)
{
    Clear();
    if (data && size)
        bytes_.assign(data, data + size);
}

void SecureBuffer::resize(size_t size)
{
    // A shrinking vector keeps its block, so the allocator would not wipe the tail now.
    if (size < bytes_.size())
        SecureWipe(bytes_.data() + size, bytes_.size() - size);
    bytes_.resize(size, 0);
}

void SecureBuffer::Clear()
{
    // Wipe needs the size, so it must run before clear() sets it to zero.
    Wipe();
    bytes_.clear();
}
