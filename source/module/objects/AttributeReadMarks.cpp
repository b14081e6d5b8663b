/*
 * Chooses the one return code for a whole template and fills single entries for it. The copy
 * helpers report a short buffer by returning false, and marking that is left to their caller.
 */
#include "objects/AttributeReadMarks.h"

#include <cstring>

CK_RV AttributeReadMarks::Result() const
{
    if (typeInvalid_)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    if (sensitive_)
        return CKR_ATTRIBUTE_SENSITIVE;
    if (tooSmall_)
        return CKR_BUFFER_TOO_SMALL;
    return CKR_OK;
}

bool CopyAttributeBytes(CK_ATTRIBUTE &entry, const uint8_t *value, CK_ULONG length)
{
    bool fits = true;
    if (entry.pValue) {
        if (entry.ulValueLen >= length) {
            if (length)
                std::memcpy(entry.pValue, value, length);
        } else {
            fits = false;
        }
    }
    entry.ulValueLen = length;
    return fits;
}

bool CopyAttributeULong(CK_ATTRIBUTE &entry, const uint8_t *value, CK_ULONG length)
{
    constexpr CK_ULONG kSize = sizeof(CK_ULONG);
    bool fits = true;
    if (entry.pValue) {
        if (entry.ulValueLen >= kSize) {
            // The stored bytes go to the front of a zeroed buffer, so on a little-endian machine 4
            // bytes 05 00 00 00 read back as 5. A null value answers zero.
            uint8_t wide[kSize] = {};
            if (value)
                std::memcpy(wide, value, length < kSize ? length : kSize);
            std::memcpy(entry.pValue, wide, kSize);
        } else {
            fits = false;
        }
    }
    entry.ulValueLen = kSize;
    return fits;
}

void MarkAttributeUnavailable(CK_ATTRIBUTE &entry)
{
    entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
}
