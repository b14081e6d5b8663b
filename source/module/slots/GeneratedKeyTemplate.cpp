/*
 * Compares the template of a key generation with the class and key types its mechanism can make,
 * in one pass that returns at the first attribute that does not fit.
 */
#include "slots/GeneratedKeyTemplate.h"

#include <algorithm>
#include <cstring>

CK_RV CheckGeneratedKeyTemplate(const CK_ATTRIBUTE *pTemplate, CK_ULONG count, CK_OBJECT_CLASS objectClass,
                                std::initializer_list<CK_KEY_TYPE> keyTypes)
{
    if (!pTemplate)
        return CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE &entry = pTemplate[i];
        if (entry.type != CKA_CLASS && entry.type != CKA_KEY_TYPE && entry.type != CKA_VALUE_LEN)
            continue;
        // The length must be checked before the copy below, which reads sizeof value bytes
        // whatever the caller supplied.
        if (!entry.pValue || entry.ulValueLen != sizeof(CK_ULONG))
            return CKR_ATTRIBUTE_VALUE_INVALID;
        CK_ULONG value = 0;
        std::memcpy(&value, entry.pValue, sizeof value);
        if (entry.type == CKA_CLASS && value != objectClass)
            return CKR_TEMPLATE_INCONSISTENT;
        if (entry.type == CKA_KEY_TYPE && std::find(keyTypes.begin(), keyTypes.end(), value) == keyTypes.end())
            return CKR_TEMPLATE_INCONSISTENT;
    }
    return CKR_OK;
}
