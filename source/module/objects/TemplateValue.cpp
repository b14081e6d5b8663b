/*
 * Converts attribute templates between the caller's pointer-based array and one self-contained
 * byte string. FlattenTemplate writes that string, ForEachTemplateEntry is the reader that checks
 * its bounds, and CopyTemplateAttribute runs the reader twice, first to count entries and then to
 * fill the caller's array.
 */
#include "objects/TemplateValue.h"

#include <cstring>

#include "objects/AttributeReadMarks.h"

namespace {

constexpr CK_ULONG kHeader = 16;

void PutU64(std::vector<uint8_t> *out, uint64_t value)
{
    // Lowest byte first, whatever the host's byte order or CK_ULONG width: 0x0102 is stored as 02
    // 01 and six zeros. GetU64 must mirror this.
    for (int i = 0; i < 8; ++i)
        out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint64_t GetU64(const uint8_t *in)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = value << 8 | in[i];
    return value;
}

} // namespace

CK_RV FlattenTemplate(const void *value, CK_ULONG length, std::vector<uint8_t> *flat)
{
    // Entries are appended as they pass, so after a failure flat may hold the ones before the bad
    // entry and must not be used.
    flat->clear();
    if (length % sizeof(CK_ATTRIBUTE) != 0 || (!value && length))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    const auto *entries = static_cast<const CK_ATTRIBUTE *>(value);
    for (CK_ULONG i = 0; i < length / sizeof(CK_ATTRIBUTE); ++i) {
        const CK_ATTRIBUTE &entry = entries[i];
        // A template inside one would keep the caller's pointers.
        if ((!entry.pValue && entry.ulValueLen) || IsTemplateAttribute(entry.type))
            return CKR_ATTRIBUTE_VALUE_INVALID;
        PutU64(flat, entry.type);
        PutU64(flat, entry.ulValueLen);
        const auto *bytes = static_cast<const uint8_t *>(entry.pValue);
        flat->insert(flat->end(), bytes, bytes + entry.ulValueLen);
    }
    return CKR_OK;
}

bool ForEachTemplateEntry(const uint8_t *flat, CK_ULONG length,
                          const std::function<bool(CK_ATTRIBUTE_TYPE type, const uint8_t *value, CK_ULONG length)> &visit)
{
    if (!flat && length)
        return false;
    CK_ULONG at = 0;
    while (at < length) {
        if (length - at < kHeader)
            return false;
        const uint64_t type = GetU64(flat + at);
        const uint64_t size = GetU64(flat + at + 8);
        at += kHeader;
        // Comparing with the remainder avoids at + size, which could wrap for a damaged size. The
        // header check above keeps at within length.
        if (size > length - at)
            return false;
        // A visitor that stops early still yields true, and the entries after it are not checked.
        if (!visit(static_cast<CK_ATTRIBUTE_TYPE>(type), flat + at, static_cast<CK_ULONG>(size)))
            return true;
        at += static_cast<CK_ULONG>(size);
    }
    return true;
}

bool CopyTemplateAttribute(CK_ATTRIBUTE &entry, const uint8_t *flat, CK_ULONG length)
{
    CK_ULONG count = 0;
    ForEachTemplateEntry(flat, length, [&](CK_ATTRIBUTE_TYPE, const uint8_t *, CK_ULONG) {
        ++count;
        return true;
    });
    const CK_ULONG needed = count * sizeof(CK_ATTRIBUTE);
    bool fits = true;
    // A short array gets no entries at all, only the needed length below.
    if (entry.pValue && entry.ulValueLen < needed) {
        fits = false;
    } else if (entry.pValue) {
        auto *out = static_cast<CK_ATTRIBUTE *>(entry.pValue);
        ForEachTemplateEntry(flat, length, [&](CK_ATTRIBUTE_TYPE type, const uint8_t *value, CK_ULONG size) {
            out->type = type;
            // The copy stands before && so that one short buffer does not stop later entries from
            // being answered.
            fits = CopyAttributeBytes(*out++, value, size) && fits;
            return true;
        });
    }
    entry.ulValueLen = needed;
    return fits;
}
