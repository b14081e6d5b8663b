// What the key import reads from the caller's template.
#include <cstring>

#include "p11/UnwrapBody.h"

namespace {

// An RSA label or ID text must be shorter than this.
constexpr size_t kRsaTextLimit = 100;

} // namespace

// A null template counts as empty whatever the count says. On a miss *entry stays as it was, so
// callers test the return code before using it. The entry found points into the caller's template
// and is no copy.
CK_RV FindTemplateAttribute(const CK_ATTRIBUTE *pTemplate, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                            const CK_ATTRIBUTE **entry)
{
    for (CK_ULONG i = 0; pTemplate && i < count; ++i) {
        if (pTemplate[i].type == type) {
            if (entry)
                *entry = &pTemplate[i];
            return CKR_OK;
        }
    }
    return CKR_TEMPLATE_INCOMPLETE;
}

CK_RV CheckTemplateClass(const CK_ATTRIBUTE *pTemplate, CK_ULONG count, std::initializer_list<CK_OBJECT_CLASS> allowed)
{
    const CK_ATTRIBUTE *entry = nullptr;
    // The order matters: entry is still null when the search fails, and the exact length keeps the
    // copy below within the caller's value.
    if (FindTemplateAttribute(pTemplate, count, CKA_CLASS, &entry) != CKR_OK || !entry->pValue ||
        entry->ulValueLen != sizeof(CK_OBJECT_CLASS))
        return CKR_TEMPLATE_INCOMPLETE;
    CK_OBJECT_CLASS objectClass = 0;
    // Copied bytewise, since the caller's pointer need not be aligned for a CK_OBJECT_CLASS.
    std::memcpy(&objectClass, entry->pValue, sizeof objectClass);
    for (CK_OBJECT_CLASS wanted : allowed)
        if (objectClass == wanted)
            return CKR_OK;
    return CKR_TEMPLATE_INCOMPLETE;
}

CK_RV ReadRsaKeyNames(const CK_ATTRIBUTE *pTemplate, CK_ULONG count, RsaKeyNames *out)
{
    // The text up to its first zero byte; the value itself is not read past it.
    const auto text = [&](CK_ATTRIBUTE_TYPE type, std::vector<uint8_t> *value) {
        const CK_ATTRIBUTE *entry = nullptr;
        value->clear();
        // Absent and empty are alike here: the text stays empty, and an empty ID ends up as one
        // zero byte.
        if (FindTemplateAttribute(pTemplate, count, type, &entry) != CKR_OK || entry->ulValueLen == 0)
            return CKR_OK;
        if (!entry->pValue)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        const auto *bytes = static_cast<const uint8_t *>(entry->pValue);
        const void *zero = std::memchr(bytes, 0, entry->ulValueLen);
        const size_t length = zero ? static_cast<size_t>(static_cast<const uint8_t *>(zero) - bytes) : entry->ulValueLen;
        // The limit applies to the cut text, not to the value: 120 bytes with a zero at offset 40
        // give 40 bytes, while 100 bytes without a zero are refused.
        if (length >= kRsaTextLimit)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        value->assign(bytes, bytes + length);
        return CKR_OK;
    };
    CK_RV rv = text(CKA_LABEL, &out->label);
    if (rv == CKR_OK)
        rv = text(CKA_ID, &out->id);
    // Added after the limit check, so an ID holds 1 to 100 bytes; the label gets no terminator.
    if (rv == CKR_OK)
        out->id.push_back(0);
    return rv;
}

CK_RV ReadSm2KeyNames(const CK_ATTRIBUTE *pTemplate, CK_ULONG count, Sm2KeyNames *out)
{
    const auto name = [&](CK_ATTRIBUTE_TYPE type, std::vector<uint8_t> *value) {
        const CK_ATTRIBUTE *entry = nullptr;
        // Only a missing entry gets the zero filler; one present with length 0 gives an empty
        // value.
        if (FindTemplateAttribute(pTemplate, count, type, &entry) != CKR_OK) {
            value->assign(kSm2NameBytes, 0);
            return CKR_OK;
        }
        value->clear();
        // Unlike the RSA texts, the value is kept whole, zero bytes included, and exactly 100
        // bytes pass. A null pointer is accepted only with length 0.
        if (entry->ulValueLen > kSm2NameBytes || (!entry->pValue && entry->ulValueLen))
            return CKR_ATTRIBUTE_VALUE_INVALID;
        const auto *bytes = static_cast<const uint8_t *>(entry->pValue);
        if (entry->ulValueLen)
            value->assign(bytes, bytes + entry->ulValueLen);
        return CKR_OK;
    };
    CK_RV rv = name(CKA_LABEL, &out->label);
    if (rv == CKR_OK)
        rv = name(CKA_ID, &out->id);
    if (rv == CKR_OK)
        rv = name(CKA_SM2_CURVE_NAME, &out->curve);
    return rv;
}
