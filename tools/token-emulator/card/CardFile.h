#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "card/SecureBytes.h"

namespace emucard {

enum class FileKind : uint8_t { Df = 1, Ef = 2 };

// One node of the card's file tree. A DF keeps its 16-byte name and the
// transport key from its CREATE data; an EF its content, sized at CREATE.
// The CREATE descriptor is kept whole so access bytes survive unchanged.
struct CardFile {
    FileKind kind = FileKind::Ef;
    uint16_t fid = 0;
    uint16_t size = 0;
    Bytes descriptor;
    std::array<uint8_t, 16> name{};
    SecureBytes transportKey;
    Bytes content;
    CardFile* parent = nullptr;
    std::vector<std::unique_ptr<CardFile>> children;

    bool IsDf() const { return kind == FileKind::Df; }
    CardFile* Child(uint16_t childFid) const;
};

}  // namespace emucard
