// The slot's side of the token administration that clients ask for
// through the vendor operations.
#include "drivers/CTokenBase.h"
#include "slots/CSlot.h"

CK_RV CSlot::SendVendorCommand(const uint8_t *command, uint64_t length, uint8_t *response, uint64_t *responseLength,
                               uint64_t mode, const uint8_t *key, uint64_t keyLength)
{
    if (!driver_)
        return CKR_TOKEN_NOT_PRESENT;
    return driver_->SendRawApdu(command, length, response, responseLength, mode, key, keyLength);
}
