/*
 * Builds one writable DigestInfo per hash-and-sign mechanism from a constant list of rows. The
 * constructor copies each prefix into the object's own entries; a caller then gets an entry from
 * Find, writes the hash at Hash() and uses the whole of DigestInfo(). The static lookups read the
 * constant rows directly and need no table object.
 */
#include "session/DigestInfoPrefixTable.h"

#include <cstring>

#include "drivers/DigestInfoPrefixes.h"
#include "session/DigestMechanisms.h"

namespace {

struct Row {
    CK_MECHANISM_TYPE mechanism;
    CK_MECHANISM_TYPE digest;
    const uint8_t *prefix;
    uint32_t prefixLength;
    uint32_t hashLength;
};

constexpr Row kRows[] = {
    {CKM_MD2_RSA_PKCS, CKM_MD2, kMd2DigestInfo, sizeof kMd2DigestInfo, 16},
    {CKM_MD5_RSA_PKCS, CKM_MD5, kMd5DigestInfo, sizeof kMd5DigestInfo, 16},
    {CKM_SHA1_RSA_PKCS, CKM_SHA_1, kSha1DigestInfo, sizeof kSha1DigestInfo, 20},
    {CKM_SHA224_RSA_PKCS, CKM_SHA224, kSha224DigestInfo, sizeof kSha224DigestInfo, 28},
    {CKM_SHA256_RSA_PKCS, CKM_SHA256, kSha256DigestInfo, sizeof kSha256DigestInfo, 32},
    {CKM_SHA384_RSA_PKCS, CKM_SHA384, kSha384DigestInfo, sizeof kSha384DigestInfo, 48},
    {CKM_SHA512_RSA_PKCS, CKM_SHA512, kSha512DigestInfo, sizeof kSha512DigestInfo, 64},
};

const Row *FindRow(CK_MECHANISM_TYPE mechanism)
{
    for (const Row &row : kRows) {
        if (row.mechanism == mechanism)
            return &row;
    }
    return nullptr;
}

} // namespace

// The constructor indexes kRows up to kEntries, which is private and cannot be named here, so the
// 7 must change together with it.
static_assert(sizeof kRows / sizeof kRows[0] == 7, "one entry per row");

DigestInfoPrefixTable::DigestInfoPrefixTable()
{
    for (int i = 0; i < kEntries; ++i) {
        const Row &row = kRows[i];
        Entry &entry = entries_[i];
        entry.mechanism = row.mechanism;
        entry.digest = row.digest;
        entry.prefixLength = row.prefixLength;
        entry.hashLength = row.hashLength;
        // Only the prefix is filled in; the hash bytes stay zero until a caller writes them. After
        // a 19-byte prefix, a 32-byte hash starts at bytes + 19 and makes a DigestInfo of 51
        // bytes.
        std::memcpy(entry.bytes, row.prefix, row.prefixLength);
    }
}

// The entry belongs to this table and is shared by its callers: a second hash for the same
// mechanism overwrites the first.
DigestInfoPrefixTable::Entry *DigestInfoPrefixTable::Find(CK_MECHANISM_TYPE mechanism)
{
    for (Entry &entry : entries_) {
        if (entry.mechanism == mechanism)
            return &entry;
    }
    return nullptr;
}

bool DigestInfoPrefixTable::IsHashAndSign(CK_MECHANISM_TYPE mechanism) { return FindRow(mechanism) != nullptr; }

std::unique_ptr<CDigestObj> DigestInfoPrefixTable::StartHash(CK_MECHANISM_TYPE mechanism)
{
    const Row *row = FindRow(mechanism);
    return row ? MakeDigest(row->digest) : nullptr;
}
