// The wire forms of the serialiser, checked as a card would check them: the
// MAC and the cryptogram are verified with mbed TLS, not with the module's
// own DES.
#include <gtest/gtest.h>

#include "drivers/ApduSerializer.h"
#include "drivers/DesModes.h"
#include "support/FakeCard.h"

namespace {

using fake::Bytes;

constexpr auto K7 = DriverFamily::FirstModel;
constexpr auto Bank = DriverFamily::Banking;
const uint8_t kKey[16] = {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,
                          0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F};
const uint8_t kChallenge[8] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18};

Bytes Data(uint64_t n)
{
    Bytes d(n);
    for (uint64_t i = 0; i < n; ++i)
        d[i] = static_cast<uint8_t>(i * 7 + 3);
    return d;
}

CApduCommand Command(uint64_t lc, uint64_t le)
{
    const Bytes d = Data(lc);
    return CApduCommand(0x84, 0xD6, 0x01, 0x02, lc, lc ? d.data() : nullptr, le);
}

Bytes Serialize(DriverFamily family, const CApduCommand &c, uint8_t keyLength, uint8_t mode, CK_RV *rv,
                uint64_t capacity = 0x1040)
{
    Bytes out(capacity, 0xEE);
    uint64_t length = capacity;
    *rv = SerializeApdu(family, c, out.data(), &length, kKey, keyLength, kChallenge, mode);
    out.resize(*rv == CKR_OK ? length : 0);
    return out;
}

// --- mode 0: literal byte vectors ---

struct PlainRow {
    uint64_t lc;
    uint64_t le;
    bool withData;
    Bytes expectedStart; // the first bytes after the header
    uint64_t expectedLength;
};

class PlainForm : public ::testing::TestWithParam<PlainRow> {};

TEST_P(PlainForm, Bytes)
{
    const PlainRow &r = GetParam();
    const Bytes d = Data(r.lc);
    const CApduCommand c(0x80, 0xCA, 0x00, 0x01, r.lc, r.withData ? d.data() : nullptr, r.le);
    CK_RV rv;
    const Bytes wire = Serialize(K7, c, 0, kSmPlain, &rv);
    ASSERT_EQ(rv, CKR_OK);
    ASSERT_EQ(wire.size(), r.expectedLength);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 4), (Bytes{0x80, 0xCA, 0x00, 0x01}));
    EXPECT_EQ(Bytes(wire.begin() + 4, wire.begin() + 4 + static_cast<long>(r.expectedStart.size())), r.expectedStart);
}

INSTANTIATE_TEST_SUITE_P(Rows, PlainForm, ::testing::Values(
    PlainRow{0, 0, false, {0x00}, 5},                   // bare header
    PlainRow{0, 8, false, {0x08}, 5},
    PlainRow{2, 0, true, {0x02, 0x03, 0x0A}, 7},
    PlainRow{2, 4, true, {0x02, 0x03, 0x0A, 0x04}, 8},
    PlainRow{3, 0, false, {0x03, 0x00, 0x00, 0x00}, 8}, // no data pointer: zeros go out
    PlainRow{0x100, 0, true, {0x00, 0x01, 0x00, 0x03}, 263},
    PlainRow{0, 0x100, false, {0x00, 0x01, 0x00}, 7}));

TEST(PlainForm, ThreeByteLeAfterOneByteLc)
{
    CK_RV rv;
    const Bytes wire = Serialize(K7, Command(0xC0, 0x100), 0, kSmPlain, &rv);
    ASSERT_EQ(rv, CKR_OK);
    ASSERT_EQ(wire.size(), 4u + 1 + 0xC0 + 3);
    EXPECT_EQ(wire[4], 0xC0);
    EXPECT_EQ(Bytes(wire.end() - 3, wire.end()), (Bytes{0x00, 0x01, 0x00}));
}

// --- modes 1 to 3: lengths from the table, content checked card-side ---

struct SmRow {
    DriverFamily family;
    uint8_t mode;
    uint8_t keyLength;
    uint64_t lc;
    uint64_t le;
    uint64_t expectedLength; // 0: refused with CKR_ARGUMENTS_BAD
    Bytes lengthField;       // byte 4 (modes 1, 2) or bytes 4..6 (mode 3)
};

void PrintTo(const SmRow &r, std::ostream *os)
{
    *os << (r.family == K7 ? "first model" : "banking") << " mode " << int(r.mode) << " key " << int(r.keyLength)
        << " Lc " << r.lc << " Le " << r.le;
}

// What the card deciphers and what it should find inside.
Bytes ExpectedPayload(const SmRow &r)
{
    Bytes data = Data(r.lc);
    if (r.mode == kSmMac)
        return r.lc ? data : Bytes(r.le, 0);
    if (r.mode == kSmEncryptedLong) {
        data.insert(data.begin(), {static_cast<uint8_t>(r.lc >> 8), static_cast<uint8_t>(r.lc)});
        return data;
    }
    if (r.family == Bank && r.keyLength == 16) {
        data.push_back(static_cast<uint8_t>(r.lc && r.le ? r.le : 0));
        return data;
    }
    data.insert(data.begin(), static_cast<uint8_t>(r.lc ? r.lc : r.le));
    return data;
}

class SecureForm : public ::testing::TestWithParam<SmRow> {};

TEST_P(SecureForm, CardVerifies)
{
    const SmRow &r = GetParam();
    CK_RV rv;
    const Bytes wire = Serialize(r.family, Command(r.lc, r.le), r.keyLength, r.mode, &rv);
    if (r.expectedLength == 0) {
        EXPECT_EQ(rv, CKR_ARGUMENTS_BAD);
        return;
    }
    ASSERT_EQ(rv, CKR_OK);
    ASSERT_EQ(wire.size(), r.expectedLength);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 4), (Bytes{0x84, 0xD6, 0x01, 0x02}));
    EXPECT_EQ(Bytes(wire.begin() + 4, wire.begin() + 4 + static_cast<long>(r.lengthField.size())), r.lengthField);

    size_t encrypted = 0;
    if (r.mode == kSmEncrypted)
        encrypted = EcbOutputLength(static_cast<uint32_t>(r.lc + 1));
    const fake::OpenedCommand opened = fake::OpenSecureCommand(r.mode, kKey, r.keyLength, kChallenge, wire, encrypted);
    ASSERT_TRUE(opened.ok) << "MAC or framing rejected by the card";
    if (r.lc || r.mode != kSmEncrypted) {
        EXPECT_EQ(opened.payload, ExpectedPayload(r));
    }
}

INSTANTIATE_TEST_SUITE_P(Mac, SecureForm, ::testing::Values(
    SmRow{K7, kSmMac, 8, 2, 2, 11, {0x06}},   // Le is not sent
    SmRow{K7, kSmMac, 16, 2, 0, 11, {0x06}},
    SmRow{Bank, kSmMac, 8, 0, 0, 9, {0x04}},
    SmRow{K7, kSmMac, 16, 251, 0, 260, {0xFF}}, // the longest that fits the length byte
    SmRow{K7, kSmMac, 16, 252, 0, 0, {}},       // would wrap to 0x00
    SmRow{K7, kSmMac, 8, 0x104, 0, 0, {}},      // Lc itself passes one byte
    SmRow{Bank, kSmMac, 8, 0, 251, 260, {0xFF}},
    SmRow{Bank, kSmMac, 8, 0, 252, 0, {}}));

INSTANTIATE_TEST_SUITE_P(Encrypted, SecureForm, ::testing::Values(
    SmRow{K7, kSmEncrypted, 16, 18, 0, 33, {0x1C}},   // 19 bytes padded to 24
    SmRow{K7, kSmEncrypted, 8, 18, 0, 33, {0x1C}},
    SmRow{K7, kSmEncrypted, 16, 39, 0, 57, {0x34}},   // aligned: 40 + 8 zero bytes
    SmRow{Bank, kSmEncrypted, 16, 18, 0, 33, {0x1C}}, // data, then 00
    SmRow{Bank, kSmEncrypted, 16, 18, 5, 33, {0x1C}}, // data, then Le
    SmRow{Bank, kSmEncrypted, 8, 18, 5, 33, {0x1C}},  // length byte first, as the first model
    SmRow{K7, kSmEncrypted, 8, 200, 0, 217, {0xD4}},  // past the old 128-byte DES buffer
    SmRow{K7, kSmEncrypted, 16, 246, 0, 257, {0xFC}}, // the longest that fits
    SmRow{K7, kSmEncrypted, 16, 247, 0, 0, {}},
    SmRow{Bank, kSmEncrypted, 16, 0x110, 0, 0, {}}));

INSTANTIATE_TEST_SUITE_P(EncryptedLong, SecureForm, ::testing::Values(
    SmRow{Bank, kSmEncryptedLong, 16, 303, 0, 323, {0x00, 0x01, 0x3C}}, // Lc mod 8 = 7
    SmRow{Bank, kSmEncryptedLong, 16, 300, 0, 315, {0x00, 0x01, 0x34}},
    SmRow{Bank, kSmEncryptedLong, 16, 302, 0, 315, {0x00, 0x01, 0x34}},
    SmRow{Bank, kSmEncryptedLong, 16, 1000, 0, 1019, {0x00, 0x03, 0xF4}},
    SmRow{Bank, kSmEncryptedLong, 8, 303, 0, 0, {}}, // no usable form with single DES
    SmRow{K7, kSmEncryptedLong, 16, 303, 0, 0, {}}));

TEST(SecureForm, AlignedModeTwoSendsTrailingZeroBlock)
{
    CK_RV rv;
    const Bytes wire = Serialize(K7, Command(39, 0), 16, kSmEncrypted, &rv);
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_EQ(Bytes(wire.begin() + 45, wire.begin() + 53), Bytes(8, 0));
}

TEST(SecureForm, RefusesUnknownModesAndKeyLengths)
{
    const CApduCommand c = Command(4, 0);
    CK_RV rv;
    Serialize(K7, c, 24, kSmMac, &rv);
    EXPECT_EQ(rv, CKR_ARGUMENTS_BAD);
    Serialize(Bank, c, 0, kSmEncrypted, &rv);
    EXPECT_EQ(rv, CKR_ARGUMENTS_BAD);
    Serialize(Bank, c, 16, 4, &rv);
    EXPECT_EQ(rv, CKR_ARGUMENTS_BAD);
    Serialize(K7, c, 16, kSmEncrypted, &rv, 12); // does not fit the output
    EXPECT_EQ(rv, CKR_ARGUMENTS_BAD);
}

} // namespace
