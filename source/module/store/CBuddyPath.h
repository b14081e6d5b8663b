#pragma once

#include <cstdint>

// Where a token object's record lies in the store.
class CPath {
public:
    virtual ~CPath() = default;
};

// A record of the buddy store: its zone (1 public, 2 private), its offset
// in the zone and its length.
class CBuddyPath : public CPath {
public:
    CBuddyPath() = default;
    CBuddyPath(uint16_t offset, uint16_t length, int zone = 1) : offset_(offset), length_(length), zone_(zone) {}
    uint16_t GetOffset() const { return offset_; }
    uint16_t GetLength() const { return length_; }
    int GetZone() const { return zone_; }

private:
    uint16_t offset_ = 0;
    uint16_t length_ = 0;
    int zone_ = 1;
};
