#include "card/K7Personalisation.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "card/Card.h"
#include "card/StoreIndexImage.h"

namespace emucard {

namespace {

// The layout a host's initialisation gives the card, in the card's words.
constexpr char kMfName[] = "1PAY.SYS.DDF01";
constexpr char kApplicationName[] = "CORVALENT-QXPK";
constexpr uint8_t kCardCode[4] = {0x03, 0x80, 0x00, 0x00};
constexpr uint8_t kKeyIds[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
constexpr uint8_t kKeyFileTemplate[] = {0x26, 0x27, 0x63, 0x98, 0x77, 0x35};
constexpr uint8_t kUserPinRef = 0x00;
constexpr uint8_t kSoPinRef = 0x01;
constexpr size_t kMinPin = kStoreMinPin;
constexpr size_t kMaxPin = kStoreMaxPin;
constexpr uint8_t kMaxTries = 15;
constexpr uint16_t kContainerDirectorySize = 0x418;
constexpr uint16_t kBaseDirectorySize = 0xA6;
constexpr size_t kAtrSkipped = 2;
constexpr size_t kAtrCardCodeAt = 10;
constexpr size_t kAtrVersionAt = 7;

uint8_t High(uint16_t v) { return static_cast<uint8_t>(v >> 8); }
uint8_t Low(uint16_t v) { return static_cast<uint8_t>(v); }

void Append(SecureBytes& out, std::span<const uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

SecureBytes Name16(const char* text) {
    SecureBytes name(16, 0);
    std::memcpy(name.data(), text, std::strlen(text));
    return name;
}

// MF or DF: fixed bytes, the 16-byte name, the transport key.
SecureBytes DirectoryDescriptor(std::initializer_list<uint8_t> leading, const char* name, const SecureBytes& key) {
    SecureBytes descriptor(leading);
    Append(descriptor, Name16(name));
    Append(descriptor, key);
    return descriptor;
}

Bytes StoreFileDescriptor(uint16_t fid, uint16_t size, bool isPrivate) {
    const uint8_t access = isPrivate ? 0x34 : 0x10;
    return {High(fid), Low(fid), High(size), Low(size), 0x00, 0x00, 0x00, access, access, 0x10, 0x10,
            0x10,      0x10,      0x10,      0x10,      0x10, 0x10, 0x00, 0x00};
}

// MD5 of the PIN with every FF byte turned into FE.
bool PinDigest(const SecureBytes& pin, SecureBytes& digest) {
    digest.assign(16, 0);
    size_t length = 0;
    if (EVP_Q_digest(nullptr, "MD5", nullptr, pin.data(), pin.size(), digest.data(), &length) != 1 ||
        length != 16) {
        return false;
    }
    std::replace(digest.begin(), digest.end(), uint8_t{0xFF}, uint8_t{0xFE});
    return true;
}

SecureBytes Record(std::initializer_list<uint8_t> header, std::span<const uint8_t> value) {
    SecureBytes record(header);
    Append(record, value);
    return record;
}

bool Check(const K7Personalisation& v, std::string* error) {
    const auto pinOk = [](const SecureBytes& pin) { return pin.size() >= kMinPin && pin.size() <= kMaxPin; };
    if (!pinOk(v.soPin) || !pinOk(v.userPin)) {
        *error = "PINs have 4 to 16 characters";
    } else if (v.soTries < 1 || v.soTries > kMaxTries || v.userTries < 1 || v.userTries > kMaxTries) {
        *error = "tries are 1 to 15";
    } else if (v.rsaKeyFiles > sizeof kKeyIds) {
        *error = "at most 9 RSA key files";
    } else if (v.publicZone == 0 || v.privateZone == 0) {
        *error = "zones are 1 to 65535 bytes";
    } else {
        return true;
    }
    return false;
}

Bytes IndexImage(const Card& card, const K7Personalisation& v) {
    StoreIndexValues values;
    values.label = v.label;
    values.serial = card.State().serial;
    values.publicZone = v.publicZone;
    values.privateZone = v.privateZone;
    values.rsaKeyFiles = v.rsaKeyFiles;
    values.sm2KeyFiles = v.sm2KeyFiles;
    // Hardware and firmware versions: the nibbles of the ATR's version byte.
    const uint8_t version = card.Personality().atr.size() > kAtrVersionAt ? card.Personality().atr[kAtrVersionAt] : 0;
    for (size_t i = 0; i < 2; ++i) {
        values.versions[2 * i] = static_cast<uint8_t>(version >> 4);
        values.versions[2 * i + 1] = static_cast<uint8_t>(version & 0x0F);
    }
    return StoreIndexImage(values);
}

// The whole tree and key file on a fresh state; false on the first refusal.
bool Build(Card& card, const K7Personalisation& v, CardState& state) {
    const SecureBytes& transportKey = card.Personality().keys.transportKey;
    const SecureBytes& smKey = card.Personality().keys.smKey;
    FileSystem& files = state.files;
    KeyRecords& keys = state.keys;
    const auto ok = [](StatusWord status) { return status.IsOk(); };

    if (!ok(files.CreateMf(DirectoryDescriptor({0x3F, 0x00, 0x04, 0x10, 0x00, 0x50, 0xC0, 0xC0, 0x10}, kMfName,
                                               transportKey))) ||
        !ok(files.CreateEf(Bytes{0x2F, 0x01, 0x00, 0x0F, 0x00, 0x80, 0x00, 0xC0, 0xC0, 0x10, 0x10, 0x10, 0x10, 0x10,
                                 0x10, 0x10, 0x10, 0x00, 0x00}))) {
        return false;
    }
    // The ATR from its third byte, with the card code in it.
    Bytes atr = card.Personality().atr;
    if (atr.size() < kAtrCardCodeAt + sizeof kCardCode) {
        return false;
    }
    std::copy(std::begin(kCardCode), std::end(kCardCode), atr.begin() + kAtrCardCodeAt);
    if (!ok(files.Update(0, std::span<const uint8_t>(atr).subspan(kAtrSkipped)))) {
        return false;
    }

    const uint16_t directorySize = static_cast<uint16_t>(v.rsaKeyFiles * kContainerDirectorySize + kBaseDirectorySize);
    if (!ok(files.CreateDf(DirectoryDescriptor(
            {0x20, 0x01, 0x06, 0x01, High(directorySize), Low(directorySize), 0xC0, 0xC0, 0x10}, kApplicationName,
            transportKey))) ||
        !ok(files.CreateEf(Bytes{0xFF, 0xFD, 0x09, 0xBD, 0x15, 0x80, 0x00, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                                 0x10, 0x10, 0x10, 0x00, 0x00}))) {
        return false;
    }
    // One private-key and one public-key header per container.
    Bytes privateTail(std::begin(kKeyFileTemplate), std::end(kKeyFileTemplate));
    Bytes publicTail = privateTail;
    privateTail.insert(privateTail.end(), {0xE9, 0x82, 0x04, 0x00});
    publicTail.insert(publicTail.end(), {0x4E, 0x82, 0x01, 0x00});
    for (uint8_t i = 0; i < v.rsaKeyFiles; ++i) {
        if (!ok(keys.WriteFromFileRecord(kKeyIds[i], Record({0x04, 0x0A, 0x22, 0x34, 0x04, 0x34, 0x40, 0x00, 0x00},
                                                            privateTail))) ||
            !ok(keys.WriteFromFileRecord(kKeyIds[i], Record({0x01, 0x0A, 0x2A, 0x10, 0x04, 0x10, 0x40, 0x00, 0x00},
                                                            publicTail)))) {
            return false;
        }
    }
    SecureBytes userDigest, soDigest;
    if (!PinDigest(v.userPin, userDigest) || !PinDigest(v.soPin, soDigest)) {
        return false;
    }
    const uint8_t zeros[32] = {};
    const uint8_t userCounter = static_cast<uint8_t>(v.userTries * 0x11);
    const uint8_t soCounter = static_cast<uint8_t>(v.soTries * 0x11);
    if (!ok(keys.WriteFromFileRecord(0x00, Record({0x00, 0x10, 0x03, 0x10, 0x10, 0xC0, 0x01, 0x00, 0x00}, smKey))) ||
        !ok(keys.WriteFromFileRecord(0x0A, Record({0x00, 0x10, 0x30, 0x10, 0x10, 0x34, 0x01, 0x00, 0x00}, smKey))) ||
        !ok(keys.WriteFromFileRecord(0x0B, Record({0x00, 0x20, 0x31, 0x10, 0x10, 0x34, 0x01, 0x00, 0x00}, zeros))) ||
        !ok(keys.WriteFromFileRecord(
            kUserPinRef, Record({0x00, 0x10, 0x8B, 0x10, 0x04, 0x38, 0x01, userCounter, 0x00}, userDigest))) ||
        !ok(keys.WriteFromFileRecord(kSoPinRef,
                                     Record({0x00, 0x10, 0x8B, 0x10, 0x08, 0xC0, 0x01, soCounter, 0x00}, soDigest)))) {
        return false;
    }

    if (!ok(files.CreateEf(StoreFileDescriptor(0xA001, kStoreIndexSize, false))) ||
        !ok(files.Update(0, IndexImage(card, v))) ||
        !ok(files.CreateEf(StoreFileDescriptor(0xA002, v.publicZone, false))) ||
        !ok(files.CreateEf(StoreFileDescriptor(0xA003, v.privateZone, true)))) {
        return false;
    }
    files.Reset();
    return true;
}

}  // namespace

bool PersonaliseK7(Card& card, const K7Personalisation& values, std::string* error) {
    if (!Check(values, error)) {
        return false;
    }
    CardState state;
    state.serial = card.State().serial;
    std::copy(std::begin(kCardCode), std::end(kCardCode), state.configWord.begin());
    if (!Build(card, values, state)) {
        *error = "the card refused its personalisation";
        return false;
    }
    card.ReplaceState(std::move(state));
    return true;
}

bool SetK7Pin(Card& card, uint8_t ref, const SecureBytes& pin) {
    if (pin.size() < kMinPin || pin.size() > kMaxPin) {
        return false;
    }
    KeyRecord* record = card.State().keys.Find(KeyRecords::kTypePin, ref);
    SecureBytes digest;
    if (record == nullptr || !PinDigest(pin, digest)) {
        return false;
    }
    record->value = std::move(digest);
    return true;
}

}  // namespace emucard
