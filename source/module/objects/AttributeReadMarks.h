#pragma once

#include <cstdint>

#include "pkcs11/varnex_pkcs11.h"

// The attribute-by-attribute rules of C_GetAttributeValue, written once:
// every template entry is answered (value, length or "unavailable"), the
// problems are gathered, and the result is chosen after the last entry.
class AttributeReadMarks {
public:
    void MarkTypeInvalid() { typeInvalid_ = true; }
    void MarkSensitive() { sensitive_ = true; }
    void MarkTooSmall() { tooSmall_ = true; }

    // CKR_ATTRIBUTE_TYPE_INVALID before CKR_ATTRIBUTE_SENSITIVE before
    // CKR_BUFFER_TOO_SMALL; CKR_OK when nothing was marked.
    CK_RV Result() const;

private:
    bool typeInvalid_ = false;
    bool sensitive_ = false;
    bool tooSmall_ = false;
};

// Two-call answer for one entry: a null pValue asks for the length; a buffer
// at least as long receives the bytes; a shorter one is left alone. In every
// case ulValueLen becomes the value's length. False when the buffer was short.
bool CopyAttributeBytes(CK_ATTRIBUTE &entry, const uint8_t *value, CK_ULONG length);

// The same for an integer attribute: the stored 4 or 8 bytes are answered as
// an 8-byte CK_ULONG, shorter values widened with zero bytes.
bool CopyAttributeULong(CK_ATTRIBUTE &entry, const uint8_t *value, CK_ULONG length);

// An entry whose value may not be read.
void MarkAttributeUnavailable(CK_ATTRIBUTE &entry);
