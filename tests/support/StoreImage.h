#pragma once

// Token files holding a store, for the store tests and the peer program.
#include <cstring>
#include <vector>

#include "store/StoreIndex.h"

namespace storetest {

using namespace store_index;

// An index image as store creation writes it, both directories empty.
inline std::vector<uint8_t> MakeIndex(uint32_t publicSize = 4096, uint32_t privateSize = 4096,
                                      uint32_t flags = 0x0088040C)
{
    std::vector<uint8_t> image(kIndexSize, 0);
    std::memcpy(image.data(), "QXFS", 4);
    image[kVersion] = 0x01;
    const uint8_t cardCode[4] = {0x03, 0x80, 0x00, 0x00};
    std::memcpy(image.data() + kCardCode, cardCode, 4);
    std::memset(image.data() + kLabel, ' ', kLabelSize);
    std::memcpy(image.data() + kLabel, "Test token", 10);
    std::memset(image.data() + kModel, ' ', kModelSize);
    std::memcpy(image.data() + kModel, "K7", 2);
    std::memcpy(image.data() + kSerial, "1020304050607080", kSerialSize);
    PutLe32(image.data() + kFlags, flags);
    PutLe32(image.data() + kMaxPinLen, 16);
    PutLe32(image.data() + kMinPinLen, 4);
    PutLe32(image.data() + kPublicSize, publicSize);
    PutLe32(image.data() + kPrivateSize, privateSize);
    image[kPublicDirLength] = 60;
    image[kPrivateDirLength] = 30;
    image[kRsaKeyFiles] = 8;
    image[kSm2KeyFiles] = 2;
    image[kHardwareVersion] = 1;
    image[kFirmwareVersion] = 1;
    return image;
}

} // namespace storetest
