#include "card/FileSystem.h"

#include <algorithm>
#include <functional>

namespace emucard {

namespace {

constexpr size_t kDfDescriptorLength = 41;
constexpr size_t kEfDescriptorMin = 4;

uint16_t Be16(std::span<const uint8_t> bytes, size_t at) {
    return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

std::unique_ptr<CardFile> MakeDf(std::span<const uint8_t> descriptor) {
    auto df = std::make_unique<CardFile>();
    df->kind = FileKind::Df;
    df->fid = Be16(descriptor, 0);
    df->size = Be16(descriptor, 4);
    df->descriptor.assign(descriptor.begin(), descriptor.end());
    std::copy_n(descriptor.begin() + 9, 16, df->name.begin());
    df->transportKey.assign(descriptor.begin() + 25, descriptor.begin() + 41);
    return df;
}

void ForEach(CardFile* file, const std::function<void(CardFile*)>& visit) {
    visit(file);
    for (const auto& child : file->children) {
        ForEach(child.get(), visit);
    }
}

}  // namespace

StatusWord FileSystem::CreateMf(std::span<const uint8_t> descriptor) {
    if (descriptor.size() != kDfDescriptorLength || Be16(descriptor, 0) != kMfFid) {
        return sw::kWrongData;
    }
    if (m_mf) {
        return sw::kFileExists;
    }
    m_mf = MakeDf(descriptor);
    m_currentDf = m_mf.get();
    m_currentEf = nullptr;
    return sw::kOk;
}

StatusWord FileSystem::AddChild(std::unique_ptr<CardFile> file) {
    if (!m_mf || m_currentDf == nullptr) {
        return sw::kFileNotFound;
    }
    if (file->fid == kMfFid || m_currentDf->Child(file->fid) != nullptr) {
        return sw::kFileExists;
    }
    if (CountFiles() >= kMaxFiles || Depth(m_currentDf) + 1 >= kMaxDepth) {
        return sw::kNotEnoughSpace;
    }
    file->parent = m_currentDf;
    CardFile* added = file.get();
    m_currentDf->children.push_back(std::move(file));
    if (added->IsDf()) {
        m_currentDf = added;
        m_currentEf = nullptr;
    } else {
        m_currentEf = added;
    }
    return sw::kOk;
}

StatusWord FileSystem::CreateDf(std::span<const uint8_t> descriptor) {
    if (descriptor.size() != kDfDescriptorLength) {
        return sw::kWrongData;
    }
    return AddChild(MakeDf(descriptor));
}

StatusWord FileSystem::CreateEf(std::span<const uint8_t> descriptor) {
    if (descriptor.size() < kEfDescriptorMin) {
        return sw::kWrongData;
    }
    auto ef = std::make_unique<CardFile>();
    ef->kind = FileKind::Ef;
    ef->fid = Be16(descriptor, 0);
    ef->size = Be16(descriptor, 2);
    ef->descriptor.assign(descriptor.begin(), descriptor.end());
    ef->content.assign(ef->size, 0);
    return AddChild(std::move(ef));
}

StatusWord FileSystem::SelectByName(std::span<const uint8_t> name) {
    if (!m_mf) {
        return sw::kFileNotFound;
    }
    if (name.empty() || name.size() > 16) {
        return sw::kWrongLength;
    }
    std::array<uint8_t, 16> wanted{};
    std::copy(name.begin(), name.end(), wanted.begin());
    CardFile* found = nullptr;
    ForEach(m_mf.get(), [&](CardFile* file) {
        if (found == nullptr && file->IsDf() && file->name == wanted) {
            found = file;
        }
    });
    if (found == nullptr) {
        return sw::kFileNotFound;
    }
    m_currentDf = found;
    m_currentEf = nullptr;
    return sw::kOk;
}

CardFile* FileSystem::Find(uint16_t fid, bool wholeTree) const {
    if (!m_mf) {
        return nullptr;
    }
    if (fid == kMfFid) {
        return m_mf.get();
    }
    if (wholeTree) {
        CardFile* found = nullptr;
        ForEach(m_mf.get(), [&](CardFile* file) {
            if (found == nullptr && file->fid == fid) {
                found = file;
            }
        });
        return found;
    }
    CardFile* df = m_currentDf != nullptr ? m_currentDf : m_mf.get();
    if (df->fid == fid) {
        return df;
    }
    if (CardFile* child = df->Child(fid)) {
        return child;
    }
    if (df->parent != nullptr && df->parent->fid == fid) {
        return df->parent;
    }
    return m_mf->Child(fid);
}

StatusWord FileSystem::SelectByFid(uint16_t fid, bool wholeTree, Bytes& fci) {
    CardFile* file = Find(fid, wholeTree);
    if (file == nullptr) {
        return sw::kFileNotFound;
    }
    if (file->IsDf()) {
        m_currentDf = file;
        m_currentEf = nullptr;
    } else {
        m_currentDf = file->parent;
        m_currentEf = file;
    }
    fci = Fci(*file);
    return sw::kOk;
}

Bytes FileSystem::Fci(const CardFile& file) {
    // Only the size in bytes 6-7 is read by the drivers; the rest names the
    // file and its kind.
    return Bytes{static_cast<uint8_t>(file.fid >> 8), static_cast<uint8_t>(file.fid),
                 static_cast<uint8_t>(file.IsDf() ? 0x38 : 0x01), 0x00, 0x00, 0x00,
                 static_cast<uint8_t>(file.size >> 8), static_cast<uint8_t>(file.size)};
}

StatusWord FileSystem::Read(size_t offset, size_t length, Bytes& out) const {
    if (m_currentEf == nullptr) {
        return sw::kNoCurrentEf;
    }
    const size_t size = m_currentEf->content.size();
    if (offset >= size || length > size - offset) {
        return sw::kWrongOffset;
    }
    const auto begin = m_currentEf->content.begin() + static_cast<std::ptrdiff_t>(offset);
    out.assign(begin, begin + static_cast<std::ptrdiff_t>(length));
    return sw::kOk;
}

StatusWord FileSystem::Update(size_t offset, std::span<const uint8_t> data) {
    if (m_currentEf == nullptr) {
        return sw::kNoCurrentEf;
    }
    const size_t size = m_currentEf->content.size();
    if (offset > size || data.size() > size - offset) {
        return sw::kNotEnoughSpace;
    }
    std::copy(data.begin(), data.end(), m_currentEf->content.begin() + static_cast<std::ptrdiff_t>(offset));
    return sw::kOk;
}

const SecureBytes* FileSystem::TransportKey() const {
    for (const CardFile* df = m_currentDf; df != nullptr; df = df->parent) {
        if (df->transportKey.size() == 16) {
            return &df->transportKey;
        }
    }
    return nullptr;
}

void FileSystem::Erase() {
    m_mf.reset();
    m_currentDf = nullptr;
    m_currentEf = nullptr;
}

void FileSystem::Reset() {
    m_currentDf = m_mf.get();
    m_currentEf = nullptr;
}

void FileSystem::Adopt(std::unique_ptr<CardFile> mf) {
    m_mf = std::move(mf);
    Reset();
}

size_t FileSystem::CountFiles() const {
    size_t count = 0;
    if (m_mf) {
        ForEach(m_mf.get(), [&](CardFile*) { ++count; });
    }
    return count;
}

size_t FileSystem::Depth(const CardFile* file) const {
    size_t depth = 0;
    for (; file != nullptr; file = file->parent) {
        ++depth;
    }
    return depth;
}

}  // namespace emucard
