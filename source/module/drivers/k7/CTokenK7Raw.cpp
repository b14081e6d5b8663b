// The first model's vendor commands: a client's raw APDU, the card erase
// under the model's MAC key, and the tagged value.
#include "core/ModuleConfig.h"
#include "drivers/k7/CTokenK7.h"
#include "drivers/VendorCommands.h"

namespace {

constexpr VendorCommandProfile kProfile{DriverFamily::FirstModel, CTokenK7::kCommandTimeoutMs};

} // namespace

CK_RV CTokenK7::SendRawApdu(const uint8_t *command, uint64_t length, uint8_t *response, uint64_t *responseLength,
                            uint64_t mode, const uint8_t *key, uint64_t keyLength)
{
    // A raw command may verify or change a PIN.
    ForgetPinTries();
    return SendVendorApdu(*this, kProfile, command, length, response, responseLength, mode, key, keyLength);
}

// The credential is checked by the caller; the card needs only the MAC.
CK_RV CTokenK7::EraseCard(const uint8_t *, uint64_t)
{
    ForgetPinTries();
    return EraseCardFileSystem(*this, kProfile, g_K7ModelConfig.MacKey);
}

CK_RV CTokenK7::Reserved59() { return CKR_OK; }

CK_RV CTokenK7::WriteTaggedData(const uint8_t tag[2], const uint8_t *data, uint8_t length)
{
    return WriteTaggedValue(*this, kProfile, tag, data, length);
}
