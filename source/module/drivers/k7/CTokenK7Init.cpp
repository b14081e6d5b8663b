// Card initialisation of the first token model: the card's file system is
// erased and rebuilt as this system's layout (MF, application DF, key file
// with key headers, secure-messaging keys and PIN records, and the object
// store's three files, the index receiving the store's header). Every
// management command is MACed: the MF's CREATE under the MAC key, all later
// ones under the transport key that the MF receives. PINs reach the card
// only as digests; every buffer that holds a key or a digest wipes itself.
#include <cstring>
#include <iterator>
#include <vector>

#include "core/ModuleConfig.h"
#include "core/SecureBuffer.h"
#include "drivers/ApduSerializer.h"
#include "drivers/k7/CTokenK7.h"
#include "drivers/StatusWords.h"
#include "store/StoreHeader.h"
#include "store/StoreInitParams.h"

namespace {

constexpr uint8_t kMacKeyLength = 8;
constexpr uint8_t kTransportKeyLength = 16;
constexpr size_t kNameLength = 16;
constexpr size_t kDigestLength = 16;

constexpr uint64_t kDefaultLayout = 0x20001;
constexpr uint16_t kApplicationTypeSupported = 2;

// The default ATR of the model; a card's own answer replaces it.
constexpr size_t kAtrLength = 17;
constexpr uint8_t kDefaultAtr[kAtrLength] = {0x3B, 0x0F, 0x00, 0x65, 0x46, 0x53, 0x05, 0x17, 0x03,
                                             0x05, 0x71, 0xDF, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr size_t kAtrCardCodeAt = 10;
constexpr size_t kAtrVersionAt = 7;
constexpr size_t kAtrSkipped = 2; // EF 2F01 holds the ATR from its third byte
// The card code goes over ATR bytes 10 to 13: a shorter ATR would leave it
// out of EF 2F01.
constexpr size_t kAtrMinLength = kAtrCardCodeAt + 4;

constexpr uint16_t kAtrFile = 0x2F01;
constexpr uint16_t kIndexFileSize = 474;
constexpr uint16_t kContainerDirectorySize = 0x418;
constexpr uint16_t kBaseDirectorySize = 0xA6;
// Key ids of the model record: containers 0 to 8 (the driver's container
// count probes no further).
constexpr uint8_t kMaxContainers = 9;
// Tries live in one nibble of the counter byte.
constexpr uint8_t kMaxTries = 15;
// The part of a 16-bit zone size that a file descriptor carries.
constexpr uint64_t kMaxFileSize = 0xFFFF;

constexpr uint8_t kCreateMf = 0x00;
constexpr uint8_t kCreateDf = 0x01;
constexpr uint8_t kCreateEf = 0x02;

// Bytes after the size in the descriptors of the object store's files.
constexpr uint8_t kStoreEfControl[] = {0x00, 0x00, 0x00, 0x10, 0x10, 0x10, 0x10, 0x10,
                                       0x10, 0x10, 0x10, 0x10, 0x10, 0x00, 0x00};
constexpr size_t kPrivateAccessAt = 3; // A003 differs in its two access bytes

// Length of a NUL-terminated PIN within [minimum, maximum]; reads at most
// maximum + 1 characters. False for a missing PIN or one out of range.
bool PinLength(const char *pin, uint32_t minimum, uint32_t maximum, size_t *length)
{
    const size_t n = strnlen(pin, static_cast<size_t>(maximum) + 1);
    if (n < minimum || n > maximum)
        return false;
    *length = n;
    return true;
}

uint8_t High(uint16_t value) { return static_cast<uint8_t>(value >> 8); }
uint8_t Low(uint16_t value) { return static_cast<uint8_t>(value); }

std::vector<uint8_t> StoreEfDescriptor(uint16_t fid, uint16_t size, bool isPrivate)
{
    std::vector<uint8_t> descriptor = {High(fid), Low(fid), High(size), Low(size)};
    descriptor.insert(descriptor.end(), std::begin(kStoreEfControl), std::end(kStoreEfControl));
    if (isPrivate)
        descriptor[4 + kPrivateAccessAt] = descriptor[4 + kPrivateAccessAt + 1] = 0x34;
    return descriptor;
}

// An MF or DF descriptor: the fixed leading bytes, the 16-byte name and
// the transport key that the directory keeps.
SecureBuffer DirectoryDescriptor(std::initializer_list<uint8_t> leading, const char (&name)[kNameLength])
{
    SecureBuffer descriptor(leading);
    const size_t at = descriptor.size();
    descriptor.resize(at + kNameLength + kTransportKeyLength);
    std::memcpy(descriptor.data() + at, name, kNameLength);
    std::memcpy(descriptor.data() + at + kNameLength, g_K7ModelConfig.TransportKey, kTransportKeyLength);
    return descriptor;
}

SecureBuffer KeyRecord(std::initializer_list<uint8_t> header, const uint8_t *value, size_t valueLength)
{
    SecureBuffer record(header);
    const size_t at = record.size();
    record.resize(at + valueLength);
    if (valueLength)
        std::memcpy(record.data() + at, value, valueLength);
    return record;
}

// Everything the block asks for is checked before the card is touched:
// a refused block leaves the old card as it was.
CK_RV CheckInitParams(const StoreInitParams &params)
{
    const uint64_t layout = params.LayoutCode;
    const uint16_t applicationType = static_cast<uint16_t>(layout >> 16);
    if (applicationType == 1 || applicationType == 3)
        return CKR_FUNCTION_NOT_SUPPORTED;
    if (applicationType != kApplicationTypeSupported)
        return CKR_ARGUMENTS_BAD;
    // The other layouts known elsewhere have application types 1 and 3.
    if (layout != kDefaultLayout)
        return CKR_GENERAL_ERROR;
    if (!params.SoPin || !params.UserPin)
        return CKR_ARGUMENTS_BAD;
    size_t length = 0;
    if (!PinLength(params.SoPin, g_ModuleConfig.SoPinMinLen, g_ModuleConfig.SoPinMaxLen, &length) ||
        !PinLength(params.UserPin, g_ModuleConfig.UserPinMinLen, g_ModuleConfig.UserPinMaxLen, &length))
        return CKR_PIN_LEN_RANGE;
    if (params.SoPinTries < 1 || params.SoPinTries > kMaxTries || params.UserPinTries < 1 ||
        params.UserPinTries > kMaxTries)
        return CKR_ARGUMENTS_BAD;
    if (params.RsaKeyFileCount > kMaxContainers)
        return CKR_ARGUMENTS_BAD;
    // A size the file cannot carry would leave the store and the file
    // disagreeing on the zone's end.
    if (params.PublicZoneSize > kMaxFileSize || params.PrivateZoneSize > kMaxFileSize)
        return CKR_ARGUMENTS_BAD;
    return CKR_OK;
}

} // namespace

CK_RV CTokenK7::CreateCardFile(uint8_t p1, const uint8_t *descriptor, uint8_t length)
{
    const bool mf = p1 == kCreateMf;
    CApduCommand command(0x84, 0xE0, p1, 0x00, length, descriptor, 0);
    const uint16_t sw = Transmit(&command, nullptr, nullptr, mf ? g_K7ModelConfig.MacKey : g_K7ModelConfig.TransportKey,
                                 mf ? kMacKeyLength : kTransportKeyLength, kSmMac, kCommandTimeoutMs);
    return sw == kSwSuccess ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV CTokenK7::WriteKeyFileRecord(uint8_t id, const uint8_t *record, uint8_t length)
{
    CApduCommand command(0x84, 0xF0, 0x00, id, length, record, 0);
    const uint16_t sw = Transmit(&command, nullptr, nullptr, g_K7ModelConfig.TransportKey, kTransportKeyLength, kSmMac,
                                 kCommandTimeoutMs);
    return sw == kSwSuccess ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV CTokenK7::WriteContainerRecords(uint8_t containers)
{
    const uint8_t *tmpl = g_K7ModelConfig.KeyFileTemplate;
    const uint8_t privateTail[] = {tmpl[0], tmpl[1], tmpl[2], tmpl[3], tmpl[4], tmpl[5], 0xE9, 0x82, 0x04, 0x00};
    const uint8_t publicTail[] = {tmpl[0], tmpl[1], tmpl[2], tmpl[3], tmpl[4], tmpl[5], 0x4E, 0x82, 0x01, 0x00};
    const SecureBuffer privateHeader =
        KeyRecord({0x04, 0x0A, 0x22, 0x34, 0x04, 0x34, 0x40, 0x00, 0x00}, privateTail, sizeof privateTail);
    const SecureBuffer publicHeader =
        KeyRecord({0x01, 0x0A, 0x2A, 0x10, 0x04, 0x10, 0x40, 0x00, 0x00}, publicTail, sizeof publicTail);
    for (uint8_t i = 0; i < containers; ++i) {
        const uint8_t id = g_K7ModelConfig.KeyIds[i];
        if (CK_RV rv = WriteKeyFileRecord(id, privateHeader.data(), static_cast<uint8_t>(privateHeader.size()));
            rv != CKR_OK)
            return rv;
        if (CK_RV rv = WriteKeyFileRecord(id, publicHeader.data(), static_cast<uint8_t>(publicHeader.size()));
            rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

CK_RV CTokenK7::WriteSecretRecords(const char *userPin, uint8_t userTries, const char *soPin, uint8_t soTries)
{
    const uint8_t *smKey = g_K7ModelConfig.SmKey;
    const uint8_t zeros[32] = {};
    const auto digest = [](const char *pin) {
        return MakeDigest16(reinterpret_cast<const uint8_t *>(pin), std::strlen(pin));
    };
    const SecureBuffer userDigest = digest(userPin);
    const SecureBuffer soDigest = digest(soPin);
    // Maximum and remaining tries in the two nibbles of header byte 7.
    const uint8_t userCounter = static_cast<uint8_t>(userTries * 0x11);
    const uint8_t soCounter = static_cast<uint8_t>(soTries * 0x11);
    struct Record {
        uint8_t id;
        SecureBuffer bytes;
    };
    const Record records[] = {
        {0x00, KeyRecord({0x00, 0x10, 0x03, 0x10, 0x10, 0xC0, 0x01, 0x00, 0x00}, smKey, 16)},
        {0x0A, KeyRecord({0x00, 0x10, 0x30, 0x10, 0x10, 0x34, 0x01, 0x00, 0x00}, smKey, 16)},
        {0x0B, KeyRecord({0x00, 0x20, 0x31, 0x10, 0x10, 0x34, 0x01, 0x00, 0x00}, zeros, sizeof zeros)},
        {g_K7ModelConfig.UserPinRef, KeyRecord({0x00, 0x10, 0x8B, 0x10, 0x04, 0x38, 0x01, userCounter, 0x00},
                                               userDigest.data(), kDigestLength)},
        {g_K7ModelConfig.SoPinRef, KeyRecord({0x00, 0x10, 0x8B, 0x10, 0x08, 0xC0, 0x01, soCounter, 0x00},
                                             soDigest.data(), kDigestLength)},
    };
    for (const Record &record : records) {
        if (CK_RV rv = WriteKeyFileRecord(record.id, record.bytes.data(), static_cast<uint8_t>(record.bytes.size()));
            rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

CK_RV CTokenK7::ReadAtrForInit(uint8_t atr[kAtrLength], uint64_t *length)
{
    std::memcpy(atr, kDefaultAtr, kAtrLength);
    *length = kAtrLength;
    // Room for more than fits, so that a longer ATR is seen, not cut.
    uint8_t answer[2 * kAtrLength] = {};
    uint64_t received = sizeof answer;
    if (GetAtr(answer, &received) != CKR_OK || received < kAtrMinLength || received > kAtrLength)
        return CKR_DEVICE_ERROR;
    std::memcpy(atr, answer, static_cast<size_t>(received));
    *length = received;
    return CKR_OK;
}

CK_RV CTokenK7::InitToken(StoreInitParams *params, StoreHeader *header)
{
    // The card's PINs are written anew.
    ForgetPinTries();
    if (!params || !header)
        return CKR_ARGUMENTS_BAD;
    if (params->LayoutCode == 0)
        params->LayoutCode = kDefaultLayout;
    if (CK_RV rv = CheckInitParams(*params); rv != CKR_OK)
        return rv;
    const uint8_t containers = params->RsaKeyFileCount;
    const uint16_t publicSize = static_cast<uint16_t>(params->PublicZoneSize);
    const uint16_t privateSize = static_cast<uint16_t>(params->PrivateZoneSize);

    // What the driver learnt of the old card (container count, PIN state)
    // no longer holds once it is erased.
    keyContainerCount_ = 0;
    tokenInfo_.flags = 0;
    if (CK_RV rv = EraseFileSystem(nullptr, false); rv != CKR_OK)
        return rv;
    if (CK_RV rv = WriteConfigWord(g_ModuleConfig.CardCode); rv != CKR_OK)
        return rv;
    uint8_t atr[kAtrLength];
    uint64_t atrLength = 0;
    if (ReadAtrForInit(atr, &atrLength) != CKR_OK)
        return CKR_DEVICE_ERROR;

    const SecureBuffer mf = DirectoryDescriptor({0x3F, 0x00, 0x04, 0x10, 0x00, 0x50, 0xC0, 0xC0, 0x10},
                                                g_K7ModelConfig.PseName);
    if (CK_RV rv = CreateCardFile(kCreateMf, mf.data(), static_cast<uint8_t>(mf.size())); rv != CKR_OK)
        return rv;

    // EF 2F01: the ATR from its third byte, with the card code in it.
    std::memcpy(atr + kAtrCardCodeAt, g_ModuleConfig.CardCode, sizeof g_ModuleConfig.CardCode);
    static const uint8_t kAtrEf[] = {0x2F, 0x01, 0x00, 0x0F, 0x00, 0x80, 0x00, 0xC0, 0xC0, 0x10,
                                     0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x00, 0x00};
    if (CK_RV rv = CreateCardFile(kCreateEf, kAtrEf, sizeof kAtrEf); rv != CKR_OK)
        return rv;
    if (CK_RV rv = UpdateBinary(kAtrFile, 0, atr + kAtrSkipped, atrLength - kAtrSkipped); rv != CKR_OK)
        return rv;

    const uint16_t directorySize = static_cast<uint16_t>(containers * kContainerDirectorySize + kBaseDirectorySize);
    const SecureBuffer df = DirectoryDescriptor(
        {0x20, 0x01, 0x06, 0x01, High(directorySize), Low(directorySize), 0xC0, 0xC0, 0x10},
        g_K7ModelConfig.ApplicationDfName);
    if (CK_RV rv = CreateCardFile(kCreateDf, df.data(), static_cast<uint8_t>(df.size())); rv != CKR_OK)
        return rv;
    static const uint8_t kKeyFile[] = {0xFF, 0xFD, 0x09, 0xBD, 0x15, 0x80, 0x00, 0x10, 0x10, 0x10,
                                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x00, 0x00};
    if (CK_RV rv = CreateCardFile(kCreateEf, kKeyFile, sizeof kKeyFile); rv != CKR_OK)
        return rv;
    if (CK_RV rv = WriteContainerRecords(containers); rv != CKR_OK)
        return rv;
    if (CK_RV rv = WriteSecretRecords(params->UserPin, params->UserPinTries, params->SoPin, params->SoPinTries);
        rv != CKR_OK)
        return rv;

    const uint16_t indexFile = ZoneToFileId(0);
    const std::vector<uint8_t> index = StoreEfDescriptor(indexFile, kIndexFileSize, false);
    if (CK_RV rv = CreateCardFile(kCreateEf, index.data(), static_cast<uint8_t>(index.size())); rv != CKR_OK)
        return rv;
    std::vector<uint8_t> image(kIndexFileSize, 0);
    if (CK_RV rv = UpdateBinary(indexFile, 0, image.data(), image.size()); rv != CKR_OK)
        return rv;
    const std::vector<uint8_t> publicEf = StoreEfDescriptor(ZoneToFileId(1), publicSize, false);
    if (CK_RV rv = CreateCardFile(kCreateEf, publicEf.data(), static_cast<uint8_t>(publicEf.size())); rv != CKR_OK)
        return rv;
    const std::vector<uint8_t> privateEf = StoreEfDescriptor(ZoneToFileId(2), privateSize, true);
    if (CK_RV rv = CreateCardFile(kCreateEf, privateEf.data(), static_cast<uint8_t>(privateEf.size()));
        rv != CKR_OK)
        return rv;

    const uint8_t version = atr[kAtrVersionAt];
    header->HardwareVersionMajor = header->FirmwareVersionMajor = static_cast<uint8_t>(version >> 4);
    header->HardwareVersionMinor = header->FirmwareVersionMinor = static_cast<uint8_t>(version & 0x0F);

    // The index image: the header, then both directories empty.
    std::memcpy(image.data(), header, sizeof(StoreHeader));
    if (CK_RV rv = SelectFile(indexFile); rv != CKR_OK)
        return rv;
    return UpdateBinary(indexFile, 0, image.data(), image.size());
}
