/*
 * Carries out three vendor operations by building or parsing a command, passing it to the token's
 * Transmit and folding the status word into a CK_RV. The profile sets the time-out of each
 * transmission and decides whether 6F87 counts as a token time-out. No state is kept between
 * calls.
 */
#include "drivers/VendorCommands.h"

#include <cstring>

#include "drivers/ApduSerializer.h"
#include "drivers/CTokenBase.h"
#include "drivers/RawApduParser.h"

namespace {

constexpr uint64_t kMaxClientKey = 0xFF;
constexpr uint8_t kMacKeyLength = 8;
constexpr size_t kTaggedBody = 80;

// From a first-model token 6F87 has no meaning of its own here and ends in the command's generic
// error.
bool TokenTimedOut(const VendorCommandProfile &profile, uint16_t sw)
{
    return profile.family == DriverFamily::Banking && sw == kSwTokenTimeout;
}

} // namespace

CK_RV SendVendorApdu(CTokenBase &token, const VendorCommandProfile &profile, const uint8_t *command,
                     uint64_t length, uint8_t *response, uint64_t *responseLength, uint64_t mode,
                     const uint8_t *key, uint64_t keyLength)
{
    if (mode > kSmEncrypted)
        return CKR_ARGUMENTS_BAD;
    // The key length travels in one byte: a longer key would be cut to a
    // different one and MAC under it.
    if (mode != kSmPlain && (!key || keyLength == 0 || keyLength > kMaxClientKey))
        return CKR_ARGUMENTS_BAD;
    CApduCommand apdu;
    if (ParseRawApdu(command, length, &apdu) != CKR_OK)
        return CKR_ARGUMENTS_BAD;
    // In plain mode a key the caller passed is dropped, which is why the check above lets any key
    // through for that mode.
    const bool plain = mode == kSmPlain;
    const uint16_t sw =
        token.Transmit(&apdu, response, responseLength, plain ? nullptr : key,
                       plain ? 0 : static_cast<uint8_t>(keyLength), static_cast<uint8_t>(mode), profile.timeoutMs);
    if (sw == kSwSuccess)
        return CKR_OK;
    // This word comes from the transmit layer and not from the card, so the caller's arguments are
    // reported and not the device.
    if (sw == kSwEncodingFailure)
        return CKR_ARGUMENTS_BAD;
    return TokenTimedOut(profile, sw) ? CKR_VENDOR_TOKEN_TIMEOUT : CKR_DEVICE_ERROR;
}

CK_RV EraseCardFileSystem(CTokenBase &token, const VendorCommandProfile &profile, const uint8_t macKey[8])
{
    static const uint8_t kMf[] = {0x3F, 0x00};
    CApduCommand select(0x00, 0xA4, 0x00, 0x00, sizeof kMf, kMf, 0);
    const uint16_t selected = token.Transmit(&select, nullptr, nullptr, nullptr, 0, kSmPlain, profile.timeoutMs);
    if (TokenTimedOut(profile, selected))
        return CKR_VENDOR_TOKEN_TIMEOUT;
    CApduCommand erase(0x84, 0xEE, 0x00, 0x00, sizeof kMf, kMf, 2);
    const uint16_t sw =
        token.Transmit(&erase, nullptr, nullptr, macKey, kMacKeyLength, kSmMac, profile.timeoutMs);
    // Unlike the SELECT, the erase does not single out 6F87: every word but 9000 gives the same
    // error.
    return sw == kSwSuccess ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV WriteTaggedValue(CTokenBase &token, const VendorCommandProfile &profile, const uint8_t tag[2],
                       const uint8_t *data, uint8_t length)
{
    if (!tag || (!data && length))
        return CKR_ARGUMENTS_BAD;
    // 77 data bytes and the 3 bytes before them fill the 80-byte body exactly, so this limit also
    // keeps the copy below inside it. Raising one constant means raising the other.
    if (length > kMaxTaggedData)
        return CKR_DATA_LEN_RANGE;
    uint8_t body[kTaggedBody] = {};
    body[0] = tag[0];
    body[1] = tag[1];
    body[2] = length;
    if (length)
        std::memcpy(body + 3, data, length);
    CApduCommand command(0x80, 0x52, 0x4D, 0x6B, length + 3u, body, 0);
    const uint16_t sw = token.Transmit(&command, nullptr, nullptr, nullptr, 0, kSmPlain, profile.timeoutMs);
    if (sw == kSwSuccess)
        return CKR_OK;
    return TokenTimedOut(profile, sw) ? CKR_VENDOR_TOKEN_TIMEOUT : CKR_DEVICE_ERROR;
}
