// The first-model driver against an emulated token on the emulated bus:
// real 64-byte frames, the card's own secure-messaging checks, its PIN
// counters and file system, and the emulator's APDU counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/ModuleConfig.h"
#include "drivers/ApduSerializer.h"
#include "drivers/k7/CTokenK7.h"
#include "support/TokenEmulator.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kUserPin[] = "123456";
constexpr char kSoPin[] = "87654321";

Bytes Digest(const char *pin)
{
    // The card is given this 16-byte digest, not the PIN text: Personalise writes it into the PIN
    // record, and GetCachedPin returns the same bytes after a login.
    const SecureBuffer d = CTokenBase::MakeDigest16(reinterpret_cast<const uint8_t *>(pin),
                                                    static_cast<uint32_t>(std::strlen(pin)));
    return Bytes(d.begin(), d.end());
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Field16(const char *text)
{
    // Pads with zeros to the 16 bytes a name takes in a file record. The text may be 16 characters
    // at most, as memcpy checks no bound.
    Bytes out(16, 0);
    std::memcpy(out.data(), text, std::strlen(text));
    return out;
}

const uint8_t *U8(const char *text) { return reinterpret_cast<const uint8_t *>(text); }

class K7DriverTest : public ::testing::Test {
protected:
    // Plugs a first-model token and connects a driver to it.
    void PlugAndConnect(const std::string &location = "7a", const std::string &state = {})
    {
        // Plug returns the location as eight hex digits ("11" comes back as "00000011"), and the
        // driver finds its token by that form; an empty string means the token was not plugged.
        // The ASSERTs here end just this helper, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        location_ = emulator_.Plug("k7", location, state);
        ASSERT_FALSE(location_.empty());
        token_ = std::make_unique<CTokenK7>(nullptr, location_, false);
        ASSERT_EQ(token_->Connect(), CKR_OK);
    }

    void Emulator(const std::vector<std::string> &args) { ASSERT_EQ(emulator_.Run(args), 0); }

    // APDUs the card answered since plug-in: "total" and per INS ("B0").
    std::map<std::string, uint64_t> Counts()
    {
        std::string out;
        EXPECT_EQ(emulator_.Run({"count", location_}, &out), 0);
        std::map<std::string, uint64_t> counts;
        std::istringstream in(out);
        std::string key;
        uint64_t n = 0;
        while (in >> key >> n)
            counts[key] = n;
        return counts;
    }
    // A name missing from the map reads as 0 through operator[], so a difference is also right for
    // a command not sent before.
    uint64_t Total() { return Counts()["total"]; }

    uint16_t SendMac(uint8_t ins, uint8_t p1, uint8_t p2, const Bytes &data, const uint8_t *key, uint8_t keyLength)
    {
        CApduCommand command(0x84, ins, p1, p2, data.size(), data.data(), 0);
        return token_->Transmit(&command, nullptr, nullptr, key, keyLength, kSmMac, 10000);
    }

    // The first model's card layout, written through the driver: MF, the
    // application DF with its key file, the SM key, both PIN records and
    // the store's three files.
    void Personalise(uint8_t userTries = 3, uint8_t soTries = 5, uint16_t publicSize = 0x900)
    {
        const TokenModelConfig &c = g_K7ModelConfig;
        const uint8_t *mac = c.MacKey, *transport = c.TransportKey;
        const Bytes transportKey(transport, transport + 16), smKey(c.SmKey, c.SmKey + 16);
        // The order is fixed by the keys and the file tree. The MF is created on an erased card
        // under MacKey, and its record brings the transport key; every later SendMac here uses
        // that 16-byte key. The application's key file, PIN records and store files come after the
        // DF that holds them.
        ASSERT_EQ(token_->EraseFileSystem(nullptr, false), CKR_OK);
        const uint8_t cardCode[4] = {0x03, 0x80, 0x00, 0x00};
        ASSERT_EQ(token_->WriteConfigWord(cardCode), CKR_OK);
        ASSERT_EQ(SendMac(0xE0, 0x00, 0x00,
                          Cat({{0x3F, 0x00, 0x04, 0x10, 0x00, 0x50, 0xC0, 0xC0, 0x10}, Field16(c.PseName), transportKey}),
                          mac, 8),
                  0x9000);
        // The shared tail of the file records, 15 bytes. The key file's record replaces the first
        // two with its own, hence begin() + 2, and A003 changes bytes 3 and 4.
        const Bytes efTail = {0x00, 0x00, 0x00, 0x10, 0x10, 0x10, 0x10, 0x10,
                              0x10, 0x10, 0x10, 0x10, 0x10, 0x00, 0x00};
        ASSERT_EQ(SendMac(0xE0, 0x02, 0x00,
                          {0x2F, 0x01, 0x00, 0x0F, 0x00, 0x80, 0x00, 0xC0, 0xC0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                           0x10, 0x10, 0x00, 0x00},
                          transport, 16),
                  0x9000);
        ASSERT_EQ(SendMac(0xE0, 0x01, 0x00,
                          Cat({{0x20, 0x01, 0x06, 0x01, 0x04, 0x1E, 0xC0, 0xC0, 0x10}, Field16(c.ApplicationDfName),
                               transportKey}),
                          transport, 16),
                  0x9000);
        ASSERT_EQ(SendMac(0xE0, 0x02, 0x00, Cat({{0xFF, 0xFD, 0x09, 0xBD, 0x15, 0x80}, Bytes(efTail.begin() + 2, efTail.end())}),
                          transport, 16),
                  0x9000);
        ASSERT_EQ(SendMac(0xF0, 0x00, 0x00, Cat({{0x00, 0x10, 0x03, 0x10, 0x10, 0xC0, 0x01, 0x00, 0x00}, smKey}),
                          transport, 16),
                  0x9000);
        // The tries byte holds the count twice, once in each half, for maximum and left: 3 * 0x11
        // = 0x33. A count above 15 would not fit.
        ASSERT_EQ(SendMac(0xF0, 0x00, c.UserPinRef,
                          Cat({{0x00, 0x10, 0x8B, 0x10, 0x04, 0x38, 0x01, static_cast<uint8_t>(userTries * 0x11), 0x00},
                               Digest(kUserPin)}),
                          transport, 16),
                  0x9000);
        ASSERT_EQ(SendMac(0xF0, 0x00, c.SoPinRef,
                          Cat({{0x00, 0x10, 0x8B, 0x10, 0x08, 0xC0, 0x01, static_cast<uint8_t>(soTries * 0x11), 0x00},
                               Digest(kSoPin)}),
                          transport, 16),
                  0x9000);
        // The two bytes after the file id are the size: 0x01DA is 474, which the re-plug test
        // reads back. A002 gets publicSize, 0x900 or 2304 bytes by default.
        ASSERT_EQ(SendMac(0xE0, 0x02, 0x00, Cat({{0xA0, 0x01, 0x01, 0xDA}, efTail}), transport, 16), 0x9000);
        ASSERT_EQ(SendMac(0xE0, 0x02, 0x00,
                          Cat({{0xA0, 0x02, static_cast<uint8_t>(publicSize >> 8), static_cast<uint8_t>(publicSize)},
                               efTail}),
                          transport, 16),
                  0x9000);
        Bytes a003Tail = efTail;
        a003Tail[3] = a003Tail[4] = 0x34;
        ASSERT_EQ(SendMac(0xE0, 0x02, 0x00, Cat({{0xA0, 0x03, 0x04, 0x00}, a003Tail}), transport, 16), 0x9000);
        // Leaves the application selected, so that tests can select its files by id at once; the
        // re-plug test has to select it again.
        ASSERT_EQ(token_->SelectApplication(U8(c.ApplicationName), sizeof c.ApplicationName), CKR_OK);
    }

    // Members are destroyed in reverse order, so token_ goes while emulator_ still exists; keep
    // the driver declared after it.
    TokenEmulator emulator_;
    std::string location_;
    std::unique_ptr<CTokenK7> token_;
};

TEST(K7Driver, MechanismTableAndModelWithoutADevice)
{
    CTokenK7 token(nullptr, "00000001", false);
    EXPECT_EQ(token.GetTokenType(), 4u);
    CK_ULONG count = 0;
    ASSERT_EQ(token.GetMechanismList(nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 29u);
    std::vector<CK_MECHANISM_TYPE> list(29u);
    // A capacity of 0 with a real buffer is too small, but the needed count is still reported; a
    // null list, as above, is a plain size query and succeeds.
    CK_ULONG small = 0;
    EXPECT_EQ(token.GetMechanismList(list.data(), &small), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, 29u);
    ASSERT_EQ(token.GetMechanismList(list.data(), &count), CKR_OK);
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    EXPECT_EQ(list.front(), CKM_RSA_PKCS_KEY_PAIR_GEN);

    CK_MECHANISM_INFO info{};
    ASSERT_EQ(token.GetMechanismInfo(CKM_SHA512_RSA_PKCS, &info), CKR_OK);
    EXPECT_EQ(info.ulMinKeySize, 1024u);
    EXPECT_EQ(info.flags, 0x2801u);
    EXPECT_EQ(token.GetMechanismInfo(CKM_AES_ECB, &info), CKR_MECHANISM_INVALID);
    EXPECT_EQ(token.GetMechanismInfo(CKM_RSA_PKCS, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(token.IsMechanismInHardware(CKM_RSA_X_509));
    EXPECT_FALSE(token.IsMechanismInHardware(CKM_DES3_CBC));

    // Not connected: no product id, no model, and nothing to talk to.
    char name[CTokenK7::kModelNameLength];
    EXPECT_EQ(token.GetModelName(name), CKR_GENERAL_ERROR);
    uint8_t serial[8];
    EXPECT_EQ(token.GetSerialNumber(serial), CKR_DEVICE_ERROR);
    // A driver that never connected may be disconnected, and more than once.
    EXPECT_EQ(token.Disconnect(), CKR_OK);
    EXPECT_EQ(token.Disconnect(), CKR_OK);
}

TEST_F(K7DriverTest, ConnectsByLocationAndReadsIdentityOverTheFrames)
{
    // A second token on the bus makes the location matter: a driver that took the first one found
    // would fail the serial check below.
    ASSERT_EQ(emulator_.Plug("k7", "11"), "00000011");
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect("22"));
    EXPECT_EQ(token_->Connect(), CKR_OK);
    EXPECT_EQ(token_->ProductId(), CTokenK7::kProductId);
    char name[CTokenK7::kModelNameLength];
    ASSERT_EQ(token_->GetModelName(name), CKR_OK);
    EXPECT_EQ(std::string(name, sizeof name), "KelvoK7");

    // Each token's serial ends in its location.
    uint8_t serial[8] = {}, other[8] = {};
    ASSERT_EQ(token_->GetSerialNumber(serial), CKR_OK);
    // The location's eight hex digits become four bytes, so 00000022 gives 00 00 00 22; the two
    // tokens' serials differ in this half alone.
    EXPECT_EQ(Bytes(serial + 4, serial + 8), (Bytes{0x00, 0x00, 0x00, 0x22}));
    CTokenK7 second(nullptr, "00000011", false);
    ASSERT_EQ(second.Connect(), CKR_OK);
    ASSERT_EQ(second.GetSerialNumber(other), CKR_OK);
    EXPECT_EQ(other[7], 0x11);
    EXPECT_EQ(Bytes(serial, serial + 4), Bytes(other, other + 4));

    uint8_t cos[4] = {};
    ASSERT_EQ(token_->GetCosVersion(cos), CKR_OK);
    EXPECT_EQ(Bytes(cos, cos + 4), (Bytes{0x03, 0x80, 0x00, 0x00}));
    uint8_t version[2] = {};
    ASSERT_EQ(token_->GetVersion(version, nullptr, 0), CKR_OK);
    EXPECT_EQ(Bytes(version, version + 2), (Bytes{0x01, 0x07}));

    const Bytes defaultAtr = {0x3B, 0x0F, 0x00, 0x65, 0x46, 0x53, 0x05, 0x17, 0x03,
                              0x05, 0x71, 0xDF, 0x00, 0x00, 0x00, 0x00, 0x00};
    uint8_t atr[32] = {};
    uint64_t atrLength = sizeof atr;
    ASSERT_EQ(token_->GetAtr(atr, &atrLength), CKR_OK);
    EXPECT_EQ(Bytes(atr, atr + atrLength), defaultAtr);
    // A smaller buffer gets only what fits.
    uint8_t small[6];
    // The 0xEE fill would show a write past the stated 4 bytes: the last two must survive. Unlike
    // the key reads, a short ATR buffer is no error.
    std::memset(small, 0xEE, sizeof small);
    uint64_t smallLength = 4;
    ASSERT_EQ(token_->GetAtr(small, &smallLength), CKR_OK);
    EXPECT_EQ(smallLength, 4u);
    EXPECT_EQ(Bytes(small, small + 6), (Bytes{0x3B, 0x0F, 0x00, 0x65, 0xEE, 0xEE}));
    EXPECT_EQ(token_->GetAtr(atr, nullptr), CKR_ARGUMENTS_BAD);

    // A blank card: no application yet.
    DeviceInfo info{};
    ASSERT_EQ(token_->GetDeviceInfo(&info), CKR_OK);
    EXPECT_EQ(info.ApplicationKind, kApplicationAbsent);
    EXPECT_EQ(static_cast<uint64_t>(info.AtrLength), 17u);
    EXPECT_EQ(Bytes(info.SerialNumber, info.SerialNumber + 8), Bytes(serial, serial + 8));
    EXPECT_EQ(info.InfoByte, 0x01);
    // The same four bytes as the card-OS version, 03 80 00 00, taken least significant first.
    EXPECT_EQ(static_cast<uint64_t>(info.InfoWord), 0x00008003u);

    // One APDU per command; the reset answer is not an APDU.
    const uint64_t before = Total();
    ASSERT_EQ(token_->GetSerialNumber(serial), CKR_OK);
    ASSERT_EQ(token_->GetAtr(atr, &atrLength), CKR_OK);
    EXPECT_EQ(Total() - before, 1u);

    CTokenK7 absent(nullptr, "00000033", false);
    EXPECT_EQ(absent.Connect(), CKR_DEVICE_ERROR);
}

TEST_F(K7DriverTest, PinTriesCountDownToTheLockAndTheFlagsFollow)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    // Different counts for the two PINs, so that a mix-up between them would show.
    Personalise(3, 5);
    PinInfo pins{};
    uint64_t before = Total();
    ASSERT_EQ(token_->GetPinInfo(&pins), CKR_OK);
    EXPECT_EQ(Total() - before, 2u);
    // Reads four neighbouring bytes of PinInfo from SoMaxTries on, so the comparison depends on
    // the field order: the officer's pair, then the user's.
    EXPECT_EQ(Bytes(&pins.SoMaxTries, &pins.SoMaxTries + 4), (Bytes{5, 5, 3, 3}));
    EXPECT_EQ(static_cast<uint64_t>(pins.TokenFlags), 0u);

    const CK_FLAGS userBits = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
    struct Step {
        const char *pin;
        uint16_t sw;
        CK_RV rv;
        CK_FLAGS flags;
        uint8_t left;
    };
    // The low digit of 63Cx is the number of tries left: 3 drops to 2 (low), 1 (low and final) and
    // 0 (locked, and the other two flags go). The last row shows that the right PIN no longer
    // helps: the card answers 6983.
    const Step steps[] = {
        {"000000", 0x63C2, CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW, 2},
        {"000000", 0x63C1, CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY, 1},
        {"000000", 0x63C0, CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED, 0},
        {kUserPin, 0x6983, CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED, 0},
    };
    for (const Step &s : steps) {
        uint16_t sw = 0;
        EXPECT_EQ(token_->VerifyPin(true, CKU_USER, U8(s.pin), std::strlen(s.pin), &sw), s.rv) << std::hex << s.sw;
        EXPECT_EQ(sw, s.sw);
        // Checked once as VerifyPin left the flags and once through GetPinInfo, since both must
        // agree.
        EXPECT_EQ(token_->GetPinFlags() & userBits, s.flags) << std::hex << s.sw;
        ASSERT_EQ(token_->GetPinInfo(&pins), CKR_OK);
        EXPECT_EQ(pins.UserTriesLeft, s.left);
        EXPECT_EQ(pins.TokenFlags & userBits, s.flags) << std::hex << s.sw;
    }

    // The security officer's PIN is apart: its own flags, and its status
    // word for the PIN window's tries.
    uint16_t sw = 0;
    EXPECT_EQ(token_->VerifyPin(true, CKU_SO, U8("000000"), 6, &sw), CKR_PIN_INCORRECT);
    EXPECT_EQ(sw, 0x63C4);
    EXPECT_NE(token_->GetPinFlags() & CKF_SO_PIN_COUNT_LOW, 0u);
    EXPECT_EQ(token_->VerifyPin(true, CKU_SO, U8(kSoPin), std::strlen(kSoPin), &sw), CKR_OK);
    EXPECT_EQ(sw, 0x9000);
    // The user PIN is still locked from the steps above, so its bits are masked out; the good
    // officer login has cleared the low-count flag.
    EXPECT_EQ(token_->GetPinFlags() & ~userBits, 0u);
}

TEST_F(K7DriverTest, VerifyChangeAndInitUserPinKeepTheDigest)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    Personalise();
    uint16_t sw = 0;
    ASSERT_EQ(token_->VerifyPin(true, CKU_USER, U8(kUserPin), 6, &sw), CKR_OK);
    EXPECT_EQ(sw, 0x9000);
    uint8_t cached[16];
    token_->GetCachedPin(cached);
    EXPECT_EQ(Bytes(cached, cached + 16), Digest(kUserPin));

    ASSERT_EQ(token_->ChangePin(CKU_USER, U8(kUserPin), 6, U8("654321"), 6, &sw), CKR_OK);
    token_->GetCachedPin(cached);
    EXPECT_EQ(Bytes(cached, cached + 16), Digest("654321"));
    // Tries go 3, 2, 1: the old PIN fails once, and a ChangePin with the wrong old PIN costs a try
    // just as a failed login does.
    EXPECT_EQ(token_->VerifyPin(true, CKU_USER, U8(kUserPin), 6, &sw), CKR_PIN_INCORRECT);
    EXPECT_EQ(sw, 0x63C2);
    EXPECT_EQ(token_->ChangePin(CKU_USER, U8("111111"), 6, U8("222222"), 6, &sw), CKR_PIN_INCORRECT);
    EXPECT_EQ(sw, 0x63C1);

    // A new user PIN under secure messaging: the tries query, the card
    // challenge and the encrypted record.
    const uint64_t before = Total();
    // Done with no officer login in this test and with one user try left; the new record also puts
    // the count back to 3.
    ASSERT_EQ(token_->InitUserPin(nullptr, U8("999999"), 6), CKR_OK);
    EXPECT_EQ(Total() - before, 3u);
    PinInfo pins{};
    ASSERT_EQ(token_->GetPinInfo(&pins), CKR_OK);
    EXPECT_EQ(pins.UserTriesLeft, 3);
    EXPECT_EQ(token_->VerifyPin(true, CKU_USER, U8("999999"), 6, &sw), CKR_OK);
    EXPECT_EQ(token_->GetPinFlags(), 0u);
    uint64_t tries = 0;
    ASSERT_EQ(token_->GetPinRetriesLeft(CKU_SO, &tries), CKR_OK);
    EXPECT_EQ(tries, 3u);
}

TEST_F(K7DriverTest, RandomAndProtectedCommandsCostWhatTheySend)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    uint8_t random[20] = {};
    uint64_t before = Total();
    ASSERT_EQ(token_->GenerateRandom(random, sizeof random), CKR_OK);
    // 20 bytes take three commands, so the driver fetches random data in pieces; another piece
    // size could change this count.
    EXPECT_EQ(Total() - before, 3u);
    EXPECT_NE(Bytes(random, random + 20), Bytes(20, 0));
    before = Total();
    ASSERT_EQ(token_->GenerateRandom(random, 0), CKR_OK);
    EXPECT_EQ(Total(), before);

    // GET CHALLENGE, then the MACed command.
    const uint8_t word[4] = {0x03, 0x80, 0x00, 0x00};
    before = Total();
    ASSERT_EQ(token_->WriteConfigWord(word), CKR_OK);
    EXPECT_EQ(Total() - before, 2u);
    // An empty card answers the erase with an error word: erased all the same.
    ASSERT_EQ(token_->EraseFileSystem(nullptr, false), CKR_OK);
}

TEST_F(K7DriverTest, KeyContainersAreCountedFromTheTopOnceAndCached)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    Personalise();
    const TokenModelConfig &c = g_K7ModelConfig;
    const Bytes tmpl(c.KeyFileTemplate, c.KeyFileTemplate + 6);
    // Three containers in a row, indexes 0 to 2, with two key records each under the same id; the
    // first byte of the record differs between the two.
    for (int index = 0; index < 3; ++index) {
        const uint8_t id = c.KeyIds[index];
        ASSERT_EQ(SendMac(0xF0, 0x00, id,
                          Cat({{0x04, 0x0A, 0x22, 0x34, 0x04, 0x34, 0x40, 0x00, 0x00}, tmpl, {0xE9, 0x82, 0x04, 0x00}}),
                          c.TransportKey, 16),
                  0x9000);
        ASSERT_EQ(SendMac(0xF0, 0x00, id,
                          Cat({{0x01, 0x0A, 0x2A, 0x10, 0x04, 0x10, 0x40, 0x00, 0x00}, tmpl, {0x4E, 0x82, 0x01, 0x00}}),
                          c.TransportKey, 16),
                  0x9000);
    }
    auto before = Counts();
    // The scan starts at index 8 and stops at the first container it finds, so the count is that
    // index plus one: 8, 7, 6, 5, 4, 3, 2 are seven reads, and 2 + 1 = 3. Indexes 0 and 1 are not
    // asked, so a gap below the top would be counted too.
    EXPECT_EQ(token_->GetKeyContainerCount(), 3);
    EXPECT_EQ(Counts()["E6"] - before["E6"], 7u);  // indexes 8 down to 2
    before = Counts();
    EXPECT_EQ(token_->GetKeyContainerCount(), 3);
    EXPECT_EQ(Counts()["total"], before["total"]);
}

TEST_F(K7DriverTest, FilesAreReadAndWrittenAcrossChunkBoundaries)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    Personalise(3, 5, 0x900);
    uint64_t size = 0;
    ASSERT_EQ(token_->SelectFileWithSize(0xA002, &size), CKR_OK);
    EXPECT_EQ(size, 0x900u);
    Bytes data(2100);
    // 7 * i alone repeats after 256 bytes and would look the same in both 1024-byte writes. Adding
    // i / 256 makes the second write differ from the first by 4 in each byte, so swapped or
    // misplaced pieces are seen.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + i / 256);

    auto before = Counts();
    ASSERT_EQ(token_->UpdateBinary(0xA002, 0, data.data(), data.size()), CKR_OK);
    EXPECT_EQ(Counts()["D6"] - before["D6"], 3u);  // 1024, 1024, 52

    struct Read {
        uint64_t offset, length, commands;
    };
    // The commands expected from reads of up to 240 bytes. A plain cut would read 302 bytes in
    // two; the test holds the driver to three.
    const Read reads[] = {
        {0, 2100, 9},  // eight of 240, then 180
        {50, 474, 2},  // 240, then 234
        {7, 302, 3},   // 240, then 61 and 1
        {0, 240, 1},
    };
    for (const Read &r : reads) {
        Bytes out(r.length, 0);
        before = Counts();
        // The offset stands after the buffer here but before it in UpdateBinary. ReadBinary's
        // offset and length are both plain integers, so a swap would compile.
        ASSERT_EQ(token_->ReadBinary(0xA002, out.data(), r.offset, r.length), CKR_OK) << r.length;
        EXPECT_EQ(Counts()["B0"] - before["B0"], r.commands) << r.length;
        EXPECT_EQ(out, Bytes(data.begin() + r.offset, data.begin() + r.offset + r.length)) << r.length;
    }

    // Past the 16-bit offset space: refused before anything is sent.
    uint8_t buffer[32] = {};
    const uint64_t total = Total();
    // 0xFFF0 + 0x11 is 0x10001, one more than the 0x10000 bytes that 16-bit offsets can address:
    // the sum has to be checked, not just the start.
    EXPECT_EQ(token_->ReadBinary(0xA002, buffer, 0xFFF0, 0x11), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token_->UpdateBinary(0xA002, 0x10000, buffer, 1), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token_->ReadBinary(0xA002, nullptr, 0, 4), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(Total(), total);
    // Past the file's end: the card refuses.
    EXPECT_EQ(token_->ReadBinary(0xA002, buffer, 0x8F0, 0x20), CKR_DEVICE_ERROR);
    EXPECT_EQ(token_->SelectFileWithSize(0xB00B, &size), CKR_DEVICE_ERROR);
}

TEST_F(K7DriverTest, TheReceiveLoopCopesWithTheCardsOptionalBehaviours)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    Personalise();
    ASSERT_EQ(token_->SelectFile(0xA002), CKR_OK);
    Bytes data(474);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(0xA5 ^ i);
    ASSERT_EQ(token_->UpdateBinary(0xA002, 0, data.data(), data.size()), CKR_OK);

    Emulator({"option", location_, "busy", "2"});
    Emulator({"option", location_, "echo", "on"});
    // The echo and the empty frames share the host's limit of 20.
    Emulator({"option", location_, "empty", "19"});
    // Each read answers 100 bytes at first and leaves the rest for a C0 command: 240 is 100 + 140,
    // and 234 is 100 + 134. Those are the two C0 counted below.
    Emulator({"option", location_, "split", "100"});
    auto before = Counts();
    Bytes out(474);
    ASSERT_EQ(token_->ReadBinary(0xA002, out.data(), 0, out.size()), CKR_OK);
    EXPECT_EQ(out, data);
    const auto after = Counts();
    EXPECT_EQ(after.at("B0") - before["B0"], 2u);
    EXPECT_EQ(after.at("C0") - before["C0"], 2u);  // the rest of each piece
    uint8_t serial[8];
    EXPECT_EQ(token_->GetSerialNumber(serial), CKR_OK);
    uint8_t version[2];
    // The card first answers 6C16, naming the length it wants, and the driver repeats the command
    // with it: hence two FC.
    Emulator({"option", location_, "version-6c16", "on"});
    before = Counts();
    ASSERT_EQ(token_->GetVersion(version, nullptr, 0), CKR_OK);
    EXPECT_EQ(Bytes(version, version + 2), (Bytes{0x01, 0x07}));
    EXPECT_EQ(Counts()["FC"] - before["FC"], 2u);

    // One ignored frame too many fails the exchange; the next one works.
    Emulator({"option", location_, "empty", "20"});
    // The echo is still on: 20 empty frames and the echo make 21, one over the limit of 20.
    EXPECT_EQ(token_->GetSerialNumber(serial), CKR_DEVICE_ERROR);
    Emulator({"option", location_, "empty", "0"});
    EXPECT_EQ(token_->GetSerialNumber(serial), CKR_OK);
}

TEST_F(K7DriverTest, FramingFaultsFailTheExchangeAndLeaveTheTokenUsable)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    // Arguments of the emulator's fault command, some with values. EA in the last one is the
    // instruction of the serial-number read, as the raw command further down shows.
    const std::vector<std::vector<std::string>> faults = {
        {"out-of-order"}, {"oversize-chunk"}, {"total-too-small"}, {"endless-61xx"},
        {"transfer-error", "1"}, {"status", "EA", "6A82"},
    };
    uint8_t serial[8];
    for (const auto &fault : faults) {
        std::vector<std::string> args = {"fault", location_};
        args.insert(args.end(), fault.begin(), fault.end());
        Emulator(args);
        EXPECT_EQ(token_->GetSerialNumber(serial), CKR_DEVICE_ERROR) << fault[0];
        Emulator({"fault", location_, "clear"});
        // The good read after the clear shows that no leftover of the broken exchange spoils the
        // next one.
        EXPECT_EQ(token_->GetSerialNumber(serial), CKR_OK) << fault[0];
    }

    // The version read hands the card's word back; the card-OS version
    // keeps its FF fill when the card refuses.
    Emulator({"fault", location_, "status", "FC", "6A86"});
    uint8_t version[2] = {}, cos[4] = {};
    EXPECT_EQ(token_->GetVersion(version, nullptr, 0), 0x6A86u);
    EXPECT_EQ(token_->GetCosVersion(cos), CKR_DEVICE_ERROR);
    EXPECT_EQ(Bytes(cos, cos + 4), Bytes(4, 0xFF));
    Emulator({"fault", location_, "clear"});

    // A token that stays busy is given up once the time-out has passed.
    Emulator({"fault", location_, "endless-busy"});
    // The serial-number command goes through ExchangeApdu, since GetSerialNumber takes no time-out
    // from its caller; the last byte asks for 8 bytes.
    const uint8_t command[] = {0x80, 0xEA, 0x00, 0x00, 0x08};
    uint64_t length = sizeof serial;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(token_->ExchangeApdu(command, sizeof command, serial, &length, 300), kSwTransportFailure);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The driver counts its time-out in whole milliseconds of its own clock,
    // so it may end a fraction of one early.
    EXPECT_GE(elapsed, std::chrono::milliseconds(299));
    // Five seconds leaves room for a slow machine and still shows that the wait ends soon after
    // the 300 ms given.
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    Emulator({"fault", location_, "clear"});
    EXPECT_EQ(token_->GetSerialNumber(serial), CKR_OK);
}

TEST_F(K7DriverTest, RemovalInTheMiddleOfAnExchangeFailsEveryLaterCommand)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    // The command frame goes out; the token leaves before it answers.
    Emulator({"fault", location_, "remove-mid-transfer", "1"});
    uint8_t serial[8];
    EXPECT_EQ(token_->GetSerialNumber(serial), CKR_DEVICE_ERROR);
    // The second failure shows that the driver doesn't recover by itself once the token is gone.
    EXPECT_EQ(token_->GetSerialNumber(serial), CKR_DEVICE_ERROR);
    std::string list;
    ASSERT_EQ(emulator_.Run({"list"}, &list), 0);
    EXPECT_EQ(list.find(location_), std::string::npos);
    CTokenK7 again(nullptr, location_, false);
    EXPECT_EQ(again.Connect(), CKR_DEVICE_ERROR);
}

TEST_F(K7DriverTest, TheCardKeepsItsStateAcrossPlugsButNotItsLogin)
{
    // The environment variable must be set, as std::string takes no null pointer.
    const std::string state = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/k7.state";
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect("5c", state));
    Personalise();
    uint16_t sw = 0;
    // One try is spent here: 2 left instead of 3 is what shows after the re-plug that the PIN
    // counter came back from the file.
    ASSERT_EQ(token_->VerifyPin(true, CKU_USER, U8("000000"), 6, &sw), CKR_PIN_INCORRECT);
    uint8_t serial[8];
    ASSERT_EQ(token_->GetSerialNumber(serial), CKR_OK);
    // The driver is destroyed before the token is unplugged, so this is an orderly end and not the
    // removal case above.
    token_.reset();
    ASSERT_TRUE(emulator_.Unplug(location_));

    // One state file, the card's state in it.
    std::ifstream in(state);
    // The inner parentheses keep the line from being parsed as a function declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\ncard="), std::string::npos);
    EXPECT_NE(text.find("model=k7"), std::string::npos);

    // The same location again, because the serial is made from it and is compared below.
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect("5c", state));
    uint8_t again[8];
    ASSERT_EQ(token_->GetSerialNumber(again), CKR_OK);
    EXPECT_EQ(Bytes(again, again + 8), Bytes(serial, serial + 8));
    PinInfo pins{};
    ASSERT_EQ(token_->GetPinInfo(&pins), CKR_OK);
    EXPECT_EQ(pins.UserTriesLeft, 2);
    EXPECT_EQ(token_->SelectApplication(U8(g_K7ModelConfig.ApplicationName), 16), CKR_OK);
    uint64_t size = 0;
    ASSERT_EQ(token_->SelectFileWithSize(0xA001, &size), CKR_OK);
    EXPECT_EQ(size, 474u);
}

TEST_F(K7DriverTest, ADamagedCardStateKeepsTheTokenOut)
{
    const std::string state = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/damaged.state";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // Plug reads it.
    std::ofstream(state) << "apdus=3\ncard=00ff\nmodel=k7\n";
    EXPECT_EQ(emulator_.Plug("k7", "5d", state), "");
}

} // namespace
