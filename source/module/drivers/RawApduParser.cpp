#include "drivers/RawApduParser.h"

namespace {

constexpr uint64_t kHeaderLength = 4;
constexpr uint64_t kMaxLeBytes = 3;
// A length byte that leaves more than this many bytes unexplained is the
// first of a three-byte length.
constexpr uint64_t kExtendedSlack = 10;
// Header, a three-byte Lc, the longest data and a three-byte Le: no command
// is longer, so a longer length is a caller's mistake, refused before any
// byte past the header is read.
constexpr uint64_t kLongestCommand = kHeaderLength + 3 + 65535 + kMaxLeBytes;

} // namespace

CK_RV ParseRawApdu(const uint8_t *bytes, uint64_t length, CApduCommand *command)
{
    if (!command)
        return CKR_ARGUMENTS_BAD;
    command->Clear();
    if (!bytes || length < kHeaderLength || length > kLongestCommand)
        return CKR_ARGUMENTS_BAD;
    if (length == kHeaderLength) {
        command->Set(bytes[0], bytes[1], bytes[2], bytes[3], 0, nullptr, 0);
        return CKR_OK;
    }
    uint64_t lc = bytes[4];
    uint64_t position = kHeaderLength + 1;
    if (length == kHeaderLength + 1) {
        if (lc != 0)
            return CKR_ARGUMENTS_BAD;
        command->Set(bytes[0], bytes[1], bytes[2], bytes[3], 0, nullptr, 0);
        return CKR_OK;
    }
    if (length > lc + kExtendedSlack) {
        lc = (lc << 8) | bytes[5];
        if (length <= lc + kExtendedSlack)
            return CKR_ARGUMENTS_BAD;
        lc = (lc << 8) | bytes[6];
        position = kHeaderLength + 3;
    }
    if (lc > length - position)
        return CKR_ARGUMENTS_BAD;
    const uint8_t *data = bytes + position;
    position += lc;
    const uint64_t trailing = length - position;
    if (trailing > kMaxLeBytes)
        return CKR_ARGUMENTS_BAD;
    uint64_t le = 0;
    for (uint64_t i = 0; i < trailing; ++i)
        le = (le << 8) | bytes[position + i];
    command->Set(bytes[0], bytes[1], bytes[2], bytes[3], lc, lc ? data : nullptr, le);
    return CKR_OK;
}
