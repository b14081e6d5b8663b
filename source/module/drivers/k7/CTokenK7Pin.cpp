// PIN and basic commands of the first token model. PINs go to the card as
// the 16-byte digest of MakeDigest16 (or as given, for a verify that asks
// so); every buffer holding a PIN or digest is a wiping one.
#include <algorithm>
#include <cstring>

#include "core/ModuleConfig.h"
#include "core/SecureBuffer.h"
#include "drivers/ApduSerializer.h"
#include "drivers/k7/CTokenK7.h"
#include "drivers/StatusWords.h"
#include "slots/CSlot.h"
#include "store/CStoreBase.h"

namespace {

// Carries out the PIN commands, random numbers, application selection and record writes, and maps
// key indexes to token ids. The user and SO entry points for verify and change meet in
// VerifyPinFor and ChangePinFor, which pick the PIN reference, drop the remembered tries and send
// the command. Only after a real card answer do they update tokenInfo_.flags and, on success, the
// cached PIN value. InitUserPin instead overwrites the PIN's record through WriteKeyRecord, the
// path the RSA and SM2 record imports also take.
constexpr uint8_t kSmKeyLength = 16;
constexpr uint8_t kPinRecordType = 0x0B;
constexpr size_t kDigestLength = 16;
constexpr size_t kPinRecordLength = 2 + kDigestLength;
constexpr uint64_t kRandomBlock = 8;
constexpr uint64_t kContainerProbeAnswer = 300;
constexpr uint8_t kRsaPublicKeyType = 0x2A;
constexpr uint8_t kMaxContainerIndex = 8;
// Indexes run from 0 to 8, so there are nine key ids and KeyIdOf refuses 9 and up.
constexpr uint8_t kKeyIdCount = kMaxContainerIndex + 1;

} // namespace

CK_RV CTokenK7::Reserved7() { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CTokenK7::Reserved52() { return CKR_OK; }

// Asks for at most 8 bytes at a time: a length of 20 goes out as requests for 8, 8 and 4. After a
// failure midway the earlier pieces stay in out, so the buffer counts only with CKR_OK.
CK_RV CTokenK7::GenerateRandom(uint8_t *out, uint64_t length)
{
    if (length == 0)
        return CKR_OK;
    if (!out)
        return CKR_ARGUMENTS_BAD;
    for (uint64_t done = 0; done < length;) {
        const uint64_t piece = std::min(kRandomBlock, length - done);
        const uint8_t command[] = {0x00, 0x84, 0x00, 0x00, static_cast<uint8_t>(piece)};
        // Room on the way in, bytes received on the way back, so it is set anew for each piece.
        uint64_t got = piece;
        // A short answer would leave the caller's old bytes as "random".
        if (ExchangeApdu(command, sizeof command, out + done, &got, kCommandTimeoutMs) != kSwSuccess ||
            got != piece)
            return CKR_DEVICE_ERROR;
        done += piece;
    }
    return CKR_OK;
}

// P1 04 selects by application name. Every failed exchange, a transport failure included, comes
// back as CKR_TOKEN_NOT_RECOGNIZED.
CK_RV CTokenK7::SelectApplication(const uint8_t *name, uint64_t length)
{
    if (!name || length == 0)
        return CKR_ARGUMENTS_BAD;
    CApduCommand command(0x00, 0xA4, 0x04, 0x00, length, name, 0);
    return TransmitPlain(command, nullptr, nullptr) == kSwSuccess ? CKR_OK : CKR_TOKEN_NOT_RECOGNIZED;
}

CK_RV CTokenK7::VerifyPin(bool transform, CK_USER_TYPE user, const uint8_t *pin, uint64_t length,
                          uint16_t *statusWord)
{
    if (user == CKU_USER)
        return VerifyUserPin(transform, pin, length, statusWord);
    // Any type but CKU_USER lands on the SO PIN, not just CKU_SO.
    return VerifySoPin(transform, pin, length, statusWord);
}

CK_RV CTokenK7::VerifyUserPin(bool transform, const uint8_t *pin, uint64_t length, uint16_t *statusWord)
{
    return VerifyPinFor(false, transform, pin, length, statusWord);
}

CK_RV CTokenK7::VerifySoPin(bool transform, const uint8_t *pin, uint64_t length, uint16_t *statusWord)
{
    return VerifyPinFor(true, transform, pin, length, statusWord);
}

// A caller that already holds the digest must pass transform false, or it would be hashed twice.
// statusWord is filled for failures too, except when pin is null and nothing was sent.
CK_RV CTokenK7::VerifyPinFor(bool so, bool transform, const uint8_t *pin, uint64_t length, uint16_t *statusWord)
{
    if (!pin)
        return CKR_ARGUMENTS_BAD;
    const SecureBuffer data = transform ? MakeDigest16(pin, length)
                                        : SecureBuffer(pin, static_cast<size_t>(length));
    const uint8_t ref = so ? g_K7ModelConfig.SoPinRef : g_K7ModelConfig.UserPinRef;
    CApduCommand command(0x00, 0x20, 0x00, ref, data.size(), data.data(), 0);
    uint8_t known[2] = {};
    // The remembered tries go before the command does, so a count this attempt may change is not
    // left behind if the exchange breaks off. The old values stay in known for NotePinVerified.
    const bool wasKnown = ForgetPinTries(known);
    const uint16_t sw = TransmitPlain(command, nullptr, nullptr);
    // Runs ahead of the transport check, so it is handed every status word, including the two that
    // mean no card answer.
    NotePinVerified(so, sw, wasKnown, known);
    if (statusWord)
        *statusWord = sw;
    // No answer from the card (a pulled token): no PIN was judged.
    if (sw == kSwTransportFailure || sw == kSwEncodingFailure)
        return CKR_DEVICE_ERROR;
    tokenInfo_.flags = UpdatePinFlags(tokenInfo_.flags, so, sw);
    const CK_RV rv = StatusWordToRv(sw, DriverFamily::FirstModel, kScopePin, CKR_PIN_INCORRECT);
    // What is kept is the value that was sent, so it can be presented again with transform false.
    if (rv == CKR_OK)
        KeepCachedPin(data.data(), data.size());
    return rv;
}

// Sets a new user PIN without asking for the old one: it reads the current tries byte, then writes
// a whole new record. The first parameter is ignored.
CK_RV CTokenK7::InitUserPin(const void *, const uint8_t *pin, uint64_t length)
{
    if (!pin)
        return CKR_ARGUMENTS_BAD;
    CApduCommand query(0x80, 0xFC, 0x04, g_K7ModelConfig.UserPinRef, 0, nullptr, 1);
    uint8_t tries = 0;
    uint64_t got = 1;
    // A success without a byte would leave tries at 0 and so write a PIN with no tries, hence the
    // check on got.
    if (TransmitPlain(query, &tries, &got) != kSwSuccess || got != 1)
        return CKR_DEVICE_ERROR;
    uint8_t known[2] = {};
    ForgetPinTries(known);
    const SecureBuffer digest = MakeDigest16(pin, length);
    // Holds the tries byte, a zero and the digest, 18 bytes in all. A tries byte read as 0x63 is
    // written as 0x60 | 0x06 = 0x66.
    SecureBuffer record(kPinRecordLength);
    // Both nibbles take the maximum: a fresh PIN has every try left.
    record[0] = static_cast<uint8_t>((tries & 0xF0) | (tries >> 4));
    record[1] = 0;
    std::memcpy(record.data() + 2, digest.data(), kDigestLength);
    return WriteKeyRecord(g_K7ModelConfig.UserPinRef, kPinRecordType, record.data(),
                          static_cast<uint8_t>(record.size()));
}

CK_RV CTokenK7::ChangePin(CK_USER_TYPE user, const uint8_t *oldPin, uint64_t oldLength, const uint8_t *newPin,
                          uint64_t newLength, uint16_t *statusWord)
{
    if (user == CKU_USER)
        return ChangeUserPin(oldPin, oldLength, newPin, newLength, statusWord);
    // The SO path takes no statusWord, so the caller's variable stays as it was.
    return ChangeSoPin(oldPin, oldLength, newPin, newLength);
}

CK_RV CTokenK7::ChangeUserPin(const uint8_t *oldPin, uint64_t oldLength, const uint8_t *newPin, uint64_t newLength,
                              uint16_t *statusWord)
{
    return ChangePinFor(false, oldPin, oldLength, newPin, newLength, statusWord);
}

CK_RV CTokenK7::ChangeSoPin(const uint8_t *oldPin, uint64_t oldLength, const uint8_t *newPin, uint64_t newLength)
{
    return ChangePinFor(true, oldPin, oldLength, newPin, newLength, nullptr);
}

// Both digests travel in one 32-byte body, old first, and the card itself checks the old one.
// Unlike VerifyPinFor, it has no way to take a ready digest.
CK_RV CTokenK7::ChangePinFor(bool so, const uint8_t *oldPin, uint64_t oldLength, const uint8_t *newPin,
                            uint64_t newLength, uint16_t *statusWord)
{
    if (!oldPin || !newPin)
        return CKR_ARGUMENTS_BAD;
    const SecureBuffer oldDigest = MakeDigest16(oldPin, oldLength);
    const SecureBuffer newDigest = MakeDigest16(newPin, newLength);
    SecureBuffer data(2 * kDigestLength);
    std::memcpy(data.data(), oldDigest.data(), kDigestLength);
    std::memcpy(data.data() + kDigestLength, newDigest.data(), kDigestLength);
    const uint8_t ref = so ? g_K7ModelConfig.SoPinRef : g_K7ModelConfig.UserPinRef;
    CApduCommand command(0x00, 0x24, 0x00, ref, data.size(), data.data(), 0);
    uint8_t known[2] = {};
    ForgetPinTries(known);
    const uint16_t sw = TransmitPlain(command, nullptr, nullptr);
    if (statusWord)
        *statusWord = sw;
    if (sw == kSwTransportFailure || sw == kSwEncodingFailure)
        return CKR_DEVICE_ERROR;
    tokenInfo_.flags = UpdatePinFlags(tokenInfo_.flags, so, sw);
    // Unlike a verify, a change answered 63C0 is an incorrect PIN.
    if (sw == 0x63C0)
        return CKR_PIN_INCORRECT;
    const CK_RV rv = StatusWordToRv(sw, DriverFamily::FirstModel, kScopePin, CKR_PIN_INCORRECT);
    // The cache has to follow the change, or its next use would present the old digest.
    if (rv == CKR_OK)
        KeepCachedPin(newDigest.data(), newDigest.size());
    return rv;
}

uint8_t CTokenK7::GetMaxKeyIndex(CK_MECHANISM_TYPE keyPairMechanism)
{
    // The count lives in the owning slot's store header; without a slot or
    // a store no key file is known.
    CStoreBase *store = owner_ ? owner_->GetStore() : nullptr;
    return store ? static_cast<uint8_t>(store->GetKeyFileCount(keyPairMechanism) & 0xFF) : 0;
}

bool CTokenK7::KeyIdOf(uint8_t keyIndex, uint8_t *id)
{
    if (keyIndex >= kKeyIdCount)
        return false;
    *id = g_K7ModelConfig.KeyIds[keyIndex];
    return true;
}

// Probes for an RSA public key from index 8 down and returns the first hit plus one, so keys at 0
// and 5 give 6: gaps are counted. Zero doubles as "not yet known", so a token without such a key
// is probed again on each call.
uint8_t CTokenK7::GetKeyContainerCount()
{
    if (keyContainerCount_ != 0)
        return keyContainerCount_;
    SecureBuffer answer(kContainerProbeAnswer);
    for (int index = kMaxContainerIndex; index >= 0; --index) {
        CApduCommand probe(0x80, 0xE6, kRsaPublicKeyType, g_K7ModelConfig.KeyIds[index], 0, nullptr, 0);
        // Set again for every probe, since the previous one may have overwritten it.
        uint64_t length = answer.size();
        if (TransmitPlain(probe, answer.data(), &length) == kSwSuccess) {
            keyContainerCount_ = static_cast<uint8_t>(index + 1);
            return keyContainerCount_;
        }
    }
    return 0;
}

// p2, the key id or PIN reference, comes before p1, the record type, the reverse of their order in
// the command. The record goes out encrypted under SmKey. The length is one byte, so callers must
// keep a record within 255 bytes before they cast.
CK_RV CTokenK7::WriteKeyRecord(uint8_t p2, uint8_t p1, const uint8_t *data, uint8_t length)
{
    if (!data && length)
        return CKR_ARGUMENTS_BAD;
    CApduCommand command(0x84, 0xF4, p1, p2, length, data, 0);
    const uint16_t sw = Transmit(&command, nullptr, nullptr, g_K7ModelConfig.SmKey, kSmKeyLength, kSmEncrypted,
                                 kCommandTimeoutMs);
    return sw == kSwSuccess ? CKR_OK : CKR_DEVICE_ERROR;
}
