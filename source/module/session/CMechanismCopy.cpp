/*
 * Copies a mechanism's type and parameter bytes into memory the object owns and frees, and
 * replaces a held copy by swapping, so a failed copy leaves the old one unchanged.
 */
#include "session/CMechanismCopy.h"

#include <cstring>
#include <new>
#include <utility>

CMechanismCopy::CMechanismCopy(const CK_MECHANISM *source, CK_RV *rv)
{
    *rv = CKR_OK;
    if (!source)
        return;
    if (source->ulParameterLen && !source->pParameter) {
        *rv = CKR_ARGUMENTS_BAD;
        return;
    }
    if (source->ulParameterLen) {
        auto *parameter = new (std::nothrow) uint8_t[source->ulParameterLen];
        if (!parameter) {
            *rv = CKR_HOST_MEMORY;
            return;
        }
        std::memcpy(parameter, source->pParameter, source->ulParameterLen);
        mechanism_.pParameter = parameter;
        mechanism_.ulParameterLen = source->ulParameterLen;
    }
    // Set last, so a copy that failed above stays wholly empty, its type still 0.
    mechanism_.mechanism = source->mechanism;
}

CMechanismCopy::~CMechanismCopy() { delete[] static_cast<uint8_t *>(mechanism_.pParameter); }

CK_RV CMechanismCopy::Assign(const CK_MECHANISM *source)
{
    CK_RV rv = CKR_OK;
    CMechanismCopy copy(source, &rv);
    // The temporary now holds the old parameter and frees it on return.
    if (rv == CKR_OK)
        Swap(copy);
    return rv;
}

void CMechanismCopy::Swap(CMechanismCopy &other) { std::swap(mechanism_, other.mechanism_); }
