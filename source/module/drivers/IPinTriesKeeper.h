#pragma once

#include <cstdint>
#include <string>

// Where a driver keeps its token's PIN retry bytes (user, security officer:
// maximum tries in the high nibble, tries left in the low one) between the
// card's answers, so that reading the token information costs the card
// nothing. Every process attached to the token sees the same bytes.
class IPinTriesKeeper {
public:
    virtual ~IPinTriesKeeper() = default;
    // False when nothing is kept for the token at that location.
    virtual bool Recall(const std::string &location, uint8_t tries[2]) = 0;
    // Keeps the bytes, or forgets them (null).
    virtual void Keep(const std::string &location, const uint8_t *tries) = 0;
};
