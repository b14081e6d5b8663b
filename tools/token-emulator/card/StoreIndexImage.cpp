#include "card/StoreIndexImage.h"

#include <algorithm>
#include <cstring>

namespace emucard {

namespace {

// A 114-byte header, then 60 public and 30 private directory entries of 4
// bytes; integers little-endian but the big-endian store version.
constexpr char kStoreMagic[] = "QXFS";
constexpr uint8_t kStoreVersion[2] = {0x01, 0x00};
constexpr uint8_t kCardCode[4] = {0x03, 0x80, 0x00, 0x00};
constexpr char kTokenModel[] = "KelvoK6";
constexpr uint32_t kCreatedFlags = 0x0088040C;
constexpr uint8_t kPublicEntries = 60;
constexpr uint8_t kPrivateEntries = 30;
constexpr size_t kLabelAt = 10, kLabelSize = 32;
constexpr size_t kModelAt = 42, kModelSize = 16;
constexpr size_t kSerialAt = 58;
constexpr size_t kFlagsAt = 74, kMaxPinAt = 78, kMinPinAt = 82, kPublicSizeAt = 86, kPrivateSizeAt = 90;
constexpr size_t kDirLengthsAt = 94, kKeyFilesAt = 96, kVersionsAt = 102;

void PutLe32(Bytes& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

}  // namespace

Bytes StoreIndexImage(const StoreIndexValues& v) {
    Bytes image(kStoreIndexSize, 0);
    std::memcpy(image.data(), kStoreMagic, 4);
    image[4] = kStoreVersion[0];
    image[5] = kStoreVersion[1];
    std::memcpy(image.data() + 6, kCardCode, sizeof kCardCode);
    std::memset(image.data() + kLabelAt, ' ', kLabelSize);
    std::memcpy(image.data() + kLabelAt, v.label.data(), std::min(v.label.size(), kLabelSize));
    std::memset(image.data() + kModelAt, ' ', kModelSize);
    std::memcpy(image.data() + kModelAt, kTokenModel, std::strlen(kTokenModel));
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < v.serial.size(); ++i) {
        image[kSerialAt + 2 * i] = static_cast<uint8_t>(kHex[v.serial[i] >> 4]);
        image[kSerialAt + 2 * i + 1] = static_cast<uint8_t>(kHex[v.serial[i] & 0x0F]);
    }
    PutLe32(image, kFlagsAt, kCreatedFlags);
    PutLe32(image, kMaxPinAt, kStoreMaxPin);
    PutLe32(image, kMinPinAt, kStoreMinPin);
    PutLe32(image, kPublicSizeAt, v.publicZone);
    PutLe32(image, kPrivateSizeAt, v.privateZone);
    image[kDirLengthsAt] = kPublicEntries;
    image[kDirLengthsAt + 1] = kPrivateEntries;
    image[kKeyFilesAt] = v.rsaKeyFiles;
    image[kKeyFilesAt + 1] = v.sm2KeyFiles;
    std::copy(v.versions.begin(), v.versions.end(), image.begin() + kVersionsAt);
    return image;
}

}  // namespace emucard
