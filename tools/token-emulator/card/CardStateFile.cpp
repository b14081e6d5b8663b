/*
 * Turns a card's state into one checksummed byte string and back, and keeps that string in a file.
 * Writer and Reader mirror each other with big-endian numbers, so the order of calls in Encode and
 * WriteFile is the format, and Decode and ReadFile must follow it step for step. Encode builds the
 * payload first because its length is written in front of it. Decode checks the digest before it
 * parses anything, and Save and Load add the file handling around the two.
 */
#include "card/CardStateFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

namespace emucard {

namespace {

constexpr char kMagic[8] = {'V', 'X', 'C', 'A', 'R', 'D', 'S', 'T'};
// Magic, version and payload length take 8 + 2 + 4 = 14 bytes, so with the digest no valid file is
// shorter than 46.
constexpr size_t kPrefix = sizeof(kMagic) + 2 + 4;
constexpr size_t kDigest = 32;
constexpr size_t kMaxTagged = 256;
constexpr size_t kMaxTaggedValue = 77;

class Writer {
public:
    explicit Writer(SecureBytes& out) : m_out(out) {}
    void U8(uint8_t v) { m_out.push_back(v); }
    // High byte first: 0x1234 is written as 12 34. Higher bits are dropped, so a length must fit
    // in 16 bits to survive.
    void U16(size_t v) {
        U8(static_cast<uint8_t>(v >> 8));
        U8(static_cast<uint8_t>(v));
    }
    void U32(size_t v) {
        U16((v >> 16) & 0xFFFF);
        U16(v & 0xFFFF);
    }
    void Raw(std::span<const uint8_t> bytes) { m_out.insert(m_out.end(), bytes.begin(), bytes.end()); }
    void Block16(std::span<const uint8_t> bytes) {
        U16(bytes.size());
        Raw(bytes);
    }

private:
    SecureBytes& m_out;
};

// Bounds-checked reader: every read fails once past the end, and the
// failure sticks.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> in) : m_in(in) {}
    bool Ok() const { return m_ok; }
    bool AtEnd() const { return m_pos == m_in.size(); }
    uint8_t U8() {
        if (!Need(1)) {
            return 0;
        }
        return m_in[m_pos++];
    }
    uint16_t U16() {
        // The high byte is read in its own statement because C++ does not fix the order in which
        // the operands of | are evaluated.
        const uint8_t hi = U8();
        return static_cast<uint16_t>(hi << 8 | U8());
    }
    uint32_t U32() {
        const uint32_t hi = U16();
        return hi << 16 | U16();
    }
    std::span<const uint8_t> Raw(size_t n) {
        if (!Need(n)) {
            return {};
        }
        auto bytes = m_in.subspan(m_pos, n);
        m_pos += n;
        return bytes;
    }
    std::span<const uint8_t> Block16(size_t max) {
        const size_t n = U16();
        if (n > max) {
            m_ok = false;
            return {};
        }
        return Raw(n);
    }
    void Fail() { m_ok = false; }

private:
    bool Need(size_t n) {
        // Comparing with the bytes left, rather than adding n to the position, cannot overflow;
        // the position never passes the end, so the subtraction cannot wrap.
        if (!m_ok || m_in.size() - m_pos < n) {
            m_ok = false;
            return false;
        }
        return true;
    }
    std::span<const uint8_t> m_in;
    size_t m_pos = 0;
    bool m_ok = true;
};

// Writes a node before its children, depth first; the child count tells ReadFile where the list
// ends.
void WriteFile(Writer& w, const CardFile& file) {
    w.U8(static_cast<uint8_t>(file.kind));
    w.U16(file.fid);
    w.U16(file.size);
    w.Block16(file.descriptor);
    w.Raw(file.name);
    w.Block16(file.transportKey);
    w.U32(file.content.size());
    w.Raw(file.content);
    w.U16(file.children.size());
    for (const auto& child : file.children) {
        WriteFile(w, *child);
    }
}

// The count is shared by the whole recursion and so limits the tree, while depth limits one
// branch; both are tested before the node is allocated.
std::unique_ptr<CardFile> ReadFile(Reader& r, CardFile* parent, size_t depth, size_t& count) {
    if (depth > FileSystem::kMaxDepth || ++count > FileSystem::kMaxFiles) {
        r.Fail();
        return nullptr;
    }
    auto file = std::make_unique<CardFile>();
    const uint8_t kind = r.U8();
    // Checked before the cast to the enum. A reader that has run out returns 0, which is neither
    // kind, so that case ends here too.
    if (kind != static_cast<uint8_t>(FileKind::Df) && kind != static_cast<uint8_t>(FileKind::Ef)) {
        r.Fail();
        return nullptr;
    }
    file->kind = static_cast<FileKind>(kind);
    file->fid = r.U16();
    file->size = r.U16();
    const auto descriptor = r.Block16(256);
    file->descriptor.assign(descriptor.begin(), descriptor.end());
    const auto name = r.Raw(file->name.size());
    if (!r.Ok()) {
        return nullptr;
    }
    std::copy(name.begin(), name.end(), file->name.begin());
    const auto key = r.Block16(16);
    file->transportKey.assign(key.begin(), key.end());
    const size_t contentLength = r.U32();
    // An EF's content is exactly its size; a DF has none.
    const size_t expected = file->IsDf() ? 0 : file->size;
    // The length is settled before content is read, and a transport key is either absent or 16
    // bytes, and only on a DF.
    if (contentLength != expected || (!key.empty() && key.size() != 16) || (!file->IsDf() && !key.empty())) {
        r.Fail();
        return nullptr;
    }
    const auto content = r.Raw(contentLength);
    file->content.assign(content.begin(), content.end());
    // The parent's address stays valid when its unique_ptr is later moved into a children list,
    // since the node itself does not move.
    file->parent = parent;
    const size_t children = r.U16();
    if (!r.Ok() || (!file->IsDf() && children != 0)) {
        r.Fail();
        return nullptr;
    }
    for (size_t i = 0; i < children; ++i) {
        auto child = ReadFile(r, file.get(), depth + 1, count);
        if (!child) {
            return nullptr;
        }
        // Child returns the first match, so a second sibling with the same fid could never be
        // reached; the tree is refused instead.
        if (file->Child(child->fid) != nullptr) {
            r.Fail();
            return nullptr;
        }
        file->children.push_back(std::move(child));
    }
    return file;
}

}  // namespace

bool CardStateFile::Encode(const CardState& state, SecureBytes& out) const {
    SecureBytes payload;
    Writer p(payload);
    p.Raw(state.serial);
    p.Raw(state.configWord);
    const CardFile* mf = state.files.Mf();
    p.U8(mf != nullptr ? 1 : 0);
    if (mf != nullptr) {
        WriteFile(p, *mf);
    }
    p.U16(state.keys.All().size());
    for (const auto& [key, record] : state.keys.All()) {
        p.U8(key.first);
        p.U8(key.second);
        p.Raw(record.header);
        p.Block16(record.value);
    }
    // Tagged values follow only when there are any, so older files read.
    if (!state.tagged.empty()) {
        p.U16(state.tagged.size());
        for (const auto& [tag, value] : state.tagged) {
            p.U16(tag);
            p.Block16(value);
        }
    }
    out.clear();
    Writer w(out);
    w.Raw(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kMagic), sizeof(kMagic)));
    w.U16(kVersion);
    w.U32(payload.size());
    w.Raw(payload);
    // Hashed before the digest is appended, so it covers the magic, version, length and payload.
    const auto digest = m_crypto.Sha256(out);
    if (!digest) {
        return false;
    }
    w.Raw(*digest);
    return true;
}

bool CardStateFile::Decode(std::span<const uint8_t> bytes, CardState& state) const {
    // The size test must come first: it keeps the magic comparison and the subtraction below in
    // range.
    if (bytes.size() < kPrefix + kDigest || std::memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0) {
        return false;
    }
    const auto body = bytes.first(bytes.size() - kDigest);
    const auto digest = m_crypto.Sha256(body);
    if (!digest || CRYPTO_memcmp(digest->data(), bytes.data() + body.size(), kDigest) != 0) {
        return false;
    }
    Reader r(body.subspan(sizeof(kMagic)));
    // The operands run left to right, so version is read before length. For a 100-byte file the
    // body is 68 bytes and the length must be 54.
    if (r.U16() != kVersion || r.U32() != body.size() - kPrefix) {
        return false;
    }
    // Parsing fills a local state, so the caller's state is untouched on any failure.
    CardState loaded;
    const auto serial = r.Raw(loaded.serial.size());
    const auto word = r.Raw(loaded.configWord.size());
    if (!r.Ok()) {
        return false;
    }
    std::copy(serial.begin(), serial.end(), loaded.serial.begin());
    std::copy(word.begin(), word.end(), loaded.configWord.begin());
    const uint8_t hasMf = r.U8();
    if (hasMf > 1) {
        return false;
    }
    if (hasMf == 1) {
        size_t count = 0;
        auto mf = ReadFile(r, nullptr, 1, count);
        if (!mf || !mf->IsDf() || mf->fid != FileSystem::kMfFid) {
            return false;
        }
        loaded.files.Adopt(std::move(mf));
    }
    const size_t records = r.U16();
    if (records > KeyRecords::kMaxRecords) {
        return false;
    }
    for (size_t i = 0; i < records && r.Ok(); ++i) {
        const uint8_t type = r.U8();
        const uint8_t id = r.U8();
        const auto header = r.Raw(KeyRecords::kHeaderLength);
        const auto value = r.Block16(1024);
        // A repeated type and id is refused here rather than left to Put.
        if (!r.Ok() || loaded.keys.Find(type, id) != nullptr ||
            !loaded.keys.Put(type, id, Bytes(header.begin(), header.end()), SecureBytes(value.begin(), value.end()))
                 .IsOk()) {
            return false;
        }
    }
    // A payload that ends here simply has no tagged values. A zero count is refused because Encode
    // leaves the section out when it is empty.
    if (r.Ok() && !r.AtEnd()) {
        const size_t tagged = r.U16();
        if (tagged == 0 || tagged > kMaxTagged) {
            return false;
        }
        for (size_t i = 0; i < tagged && r.Ok(); ++i) {
            const uint16_t tag = r.U16();
            const auto value = r.Block16(kMaxTaggedValue);
            if (!r.Ok() || !loaded.tagged.emplace(tag, Bytes(value.begin(), value.end())).second) {
                return false;
            }
        }
    }
    if (!r.Ok() || !r.AtEnd()) {
        return false;
    }
    state = std::move(loaded);
    return true;
}

StateFileResult CardStateFile::Save(const std::string& path, const CardState& state) const {
    SecureBytes bytes;
    if (!Encode(state, bytes)) {
        return StateFileResult::IoError;
    }
    std::string temp = path + ".XXXXXX";
    const int fd = mkstemp(temp.data());  // created 0600
    if (fd < 0) {
        return StateFileResult::IoError;
    }
    bool ok = fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    // write may take only part of the data, so the loop resumes at the first unwritten byte; an
    // interrupted call is repeated.
    for (size_t done = 0; ok && done < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    // Synced before the rename, so the final name does not come to refer to data that has not
    // reached the disk.
    ok = ok && fsync(fd) == 0;
    // close stands first in the expression so that the descriptor is released even after an
    // earlier failure.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return StateFileResult::IoError;
    }
    return StateFileResult::Ok;
}

StateFileResult CardStateFile::Load(const std::string& path, CardState& state) const {
    // With O_NOFOLLOW a symbolic link as the last path component makes open fail, which is
    // reported as IoError.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return errno == ENOENT ? StateFileResult::NotFound : StateFileResult::IoError;
    }
    SecureBytes bytes;
    struct stat info {};
    // Type and size are checked before the buffer is sized from them.
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<size_t>(info.st_size) <= kMaxFileSize;
    if (ok) {
        bytes.resize(static_cast<size_t>(info.st_size));
        for (size_t done = 0; ok && done < bytes.size();) {
            const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // A read of 0 means the file ended before the size fstat gave, and counts as damage.
            ok = n > 0;
            done += ok ? static_cast<size_t>(n) : 0;
        }
    }
    close(fd);
    if (!ok) {
        return StateFileResult::Damaged;
    }
    return Decode(bytes, state) ? StateFileResult::Ok : StateFileResult::Damaged;
}

}  // namespace emucard
