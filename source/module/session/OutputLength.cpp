#include "session/OutputLength.h"

CK_RV AnswerOutputLength(const uint8_t *out, CK_ULONG *outLength, CK_ULONG needed, bool *answered)
{
    *answered = true;
    if (!outLength)
        return CKR_ARGUMENTS_BAD;
    if (!out || *outLength < needed) {
        const CK_RV rv = out ? CKR_BUFFER_TOO_SMALL : CKR_OK;
        *outLength = needed;
        return rv;
    }
    *answered = false;
    return CKR_OK;
}
