#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "card/CardFile.h"
#include "card/StatusWord.h"

namespace emucard {

// The card's file tree with its current DF and current EF. It knows nothing
// of PINs or secure messaging; the commands check those first.
class FileSystem {
public:
    static constexpr uint16_t kMfFid = 0x3F00;
    static constexpr size_t kMaxFiles = 256;
    static constexpr size_t kMaxDepth = 4;

    bool Empty() const { return !m_mf; }
    CardFile* Mf() const { return m_mf.get(); }
    CardFile* CurrentDf() const { return m_currentDf; }
    CardFile* CurrentEf() const { return m_currentEf; }

    // CREATE with the descriptor layouts of the card: MF/DF fid(2) ?(2)
    // size(2) ?(3) name(16) key(16); EF fid(2) size(2) control bytes.
    StatusWord CreateMf(std::span<const uint8_t> descriptor);
    StatusWord CreateDf(std::span<const uint8_t> descriptor);
    StatusWord CreateEf(std::span<const uint8_t> descriptor);

    StatusWord SelectByName(std::span<const uint8_t> name);
    // Searches the current DF, its children, its parent and the MF's
    // children; the lenient mode searches the whole tree.
    StatusWord SelectByFid(uint16_t fid, bool wholeTree, Bytes& fci);

    StatusWord Read(size_t offset, size_t length, Bytes& out) const;
    StatusWord Update(size_t offset, std::span<const uint8_t> data);

    // The transport key of the nearest DF above the current position.
    const SecureBytes* TransportKey() const;

    void Erase();
    // Back to the MF with no EF, as after a power-up.
    void Reset();

    // For persistence: installs a tree that was built and checked elsewhere.
    void Adopt(std::unique_ptr<CardFile> mf);
    size_t CountFiles() const;

    static Bytes Fci(const CardFile& file);

private:
    CardFile* Find(uint16_t fid, bool wholeTree) const;
    StatusWord AddChild(std::unique_ptr<CardFile> file);
    size_t Depth(const CardFile* file) const;

    std::unique_ptr<CardFile> m_mf;
    CardFile* m_currentDf = nullptr;
    CardFile* m_currentEf = nullptr;
};

}  // namespace emucard
