/*
 * Stores the prefix that goes in front of a hash and hands it out by exact length.
 */
#include "objects/CDigestObj.h"

#include <cstring>

CDigestObj::CDigestObj() = default;

CDigestObj::~CDigestObj() = default;

void CDigestObj::GetPrefix(uint8_t *out, uint64_t length) const
{
    if (out && length == prefixLength_)
        std::memcpy(out, prefix_, prefixLength_);
}

void CDigestObj::SetPrefix(const uint8_t *prefix, uint64_t length)
{
    // A prefix over 24 bytes is ignored and the former one stays.
    if (length > kPrefixCapacity)
        return;
    std::memset(prefix_, 0, sizeof prefix_);
    std::memcpy(prefix_, prefix, length);
    prefixLength_ = length;
}
