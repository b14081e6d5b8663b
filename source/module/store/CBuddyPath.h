#pragma once

#include <cstdint>

// Where a token object's record lies in the store.
class CPath {
public:
    virtual ~CPath() = default;
};

// A record of the buddy store: its offset in its zone and its length.
class CBuddyPath : public CPath {
public:
    CBuddyPath() = default;
    CBuddyPath(uint16_t offset, uint16_t length) : offset_(offset), length_(length) {}
    uint16_t GetOffset() const { return offset_; }
    uint16_t GetLength() const { return length_; }

private:
    uint16_t offset_ = 0;
    uint16_t length_ = 0;
};
