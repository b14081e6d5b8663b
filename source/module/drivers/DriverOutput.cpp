/*
 * Gives a result to the caller by the PKCS #11 convention of asking for the length first and
 * fetching the bytes second.
 */
#include "drivers/DriverOutput.h"

#include <cstring>

CK_RV DeliverOutput(const uint8_t *data, uint64_t length, uint8_t *out, uint64_t *outLength)
{
    if (!outLength)
        return CKR_OK;
    if (!out) {
        *outLength = length;
        return CKR_OK;
    }
    if (*outLength < length) {
        *outLength = length;
        return CKR_BUFFER_TOO_SMALL;
    }
    // An empty result may come with a null data pointer, which memcpy must not be given.
    if (length)
        std::memcpy(out, data, static_cast<size_t>(length));
    *outLength = length;
    return CKR_OK;
}
