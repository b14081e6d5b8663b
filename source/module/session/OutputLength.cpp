/*
 * Applies the PKCS#11 output length convention without touching the output buffer.
 */
#include "session/OutputLength.h"

CK_RV CheckOutputLength(const uint8_t *out, CK_ULONG *outLength, CK_ULONG needed, bool *done)
{
    *done = false;
    if (!outLength)
        return CKR_ARGUMENTS_BAD;
    // Saved first, because the next line overwrites the caller's capacity.
    const CK_ULONG given = *outLength;
    *outLength = needed;
    if (!out) {
        *done = true;
        return CKR_OK;
    }
    return given < needed ? CKR_BUFFER_TOO_SMALL : CKR_OK;
}
