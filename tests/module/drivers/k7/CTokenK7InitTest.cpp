// Card initialisation of the first-model driver against the emulated card:
// the card checks every MAC, keeps the file tree and the key records, and
// persists them across plugs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/ModuleConfig.h"
#include "drivers/k7/CTokenK7.h"
#include "store/StoreHeader.h"
#include "store/StoreInitParams.h"
#include "support/TokenEmulator.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kUserPin[] = "123456";
constexpr char kSoPin[] = "87654321";

const uint8_t *U8(const char *text) { return reinterpret_cast<const uint8_t *>(text); }

// The defaults are a block InitToken accepts: layout 0, three containers, and zone sizes equal to
// those in Header(). Tests change single fields from there.
StoreInitParams Params(uint64_t layout = 0, uint8_t containers = 3, uint16_t publicSize = 0x900,
                       uint16_t privateSize = 0x400)
{
    StoreInitParams p{};
    p.Version[0] = 0x01;
    p.Version[1] = 0x01;
    p.Label = "token";
    p.SoPin = kSoPin;
    p.UserPin = kUserPin;
    p.SoPinTries = 5;
    p.UserPinTries = 6;
    p.RsaKeyFileCount = containers;
    p.PublicZoneSize = publicSize;
    p.PrivateZoneSize = privateSize;
    p.LayoutCode = layout;
    return p;
}

StoreHeader Header()
{
    StoreHeader h{};
    std::memcpy(h.Magic, "QXFS", 4);
    h.StoreVersion[0] = 0x01;
    // The label is padded with spaces over its full width and has no terminator.
    std::memset(h.Label, ' ', sizeof h.Label);
    std::memcpy(h.Label, "token", 5);
    h.TokenFlags = 0x0088040C;
    h.PublicZoneSize = 0x900;
    h.PrivateZoneSize = 0x400;
    h.HardwareVersionMajor = h.FirmwareVersionMajor = 1;
    return h;
}

// Comparing the block as raw bytes covers its remaining fields too, not just the ones a test sets.
Bytes HeaderBytes(const StoreHeader &h)
{
    const auto *p = reinterpret_cast<const uint8_t *>(&h);
    return Bytes(p, p + sizeof h);
}

class K7InitTest : public ::testing::Test {
protected:
    // Replaces the driver object and location of an earlier call. With a state path the emulated
    // card keeps its content there, so a later plug with the same path finds it again.
    void PlugAndConnect(const std::string &state = {})
    {
        location_ = emulator_.Plug("k7", "3c", state);
        ASSERT_FALSE(location_.empty());
        token_ = std::make_unique<CTokenK7>(nullptr, location_, false);
        ASSERT_EQ(token_->Connect(), CKR_OK);
    }

    // The emulator prints pairs of a name and a number, and the one named "total" is returned, or
    // 0 if there is none. Equal totals before and after a call mean that the card was not
    // addressed in between.
    uint64_t Total()
    {
        std::string out;
        EXPECT_EQ(emulator_.Run({"count", location_}, &out), 0);
        std::istringstream in(out);
        std::string key;
        uint64_t n = 0;
        while (in >> key >> n) {
            if (key == "total")
                return n;
        }
        return 0;
    }

    CK_RV Verify(CK_USER_TYPE user, const char *pin, uint16_t *sw = nullptr)
    {
        return token_->VerifyPin(true, user, U8(pin), std::strlen(pin), sw);
    }

    Bytes ReadFile(uint16_t fid, uint64_t *size)
    {
        EXPECT_EQ(token_->SelectFileWithSize(fid, size), CKR_OK) << std::hex << fid;
        // Sized from the answer to the selection. The 0xEE fill keeps bytes that ReadBinary left
        // out from passing as zeros.
        Bytes out(*size, 0xEE);
        EXPECT_EQ(token_->ReadBinary(fid, out.data(), 0, out.size()), CKR_OK) << std::hex << fid;
        return out;
    }

    // The tree as a fresh initialisation leaves it, for the given block.
    void ExpectInitialised(const StoreInitParams &p, const StoreHeader &header, const char *userPin,
                           const char *soPin)
    {
        uint8_t cos[4] = {};
        ASSERT_EQ(token_->GetCosVersion(cos), CKR_OK);
        EXPECT_EQ(Bytes(cos, cos + 4), (Bytes{0x03, 0x80, 0x00, 0x00}));
        // The files checked below belong to this application, so it is selected before them.
        ASSERT_EQ(token_->SelectApplication(U8(g_K7ModelConfig.ApplicationName), 16), CKR_OK);

        PinInfo pins{};
        ASSERT_EQ(token_->GetPinInfo(&pins), CKR_OK);
        // Reads four bytes in a row starting at SoMaxTries: two for the SO PIN, then two for the
        // user PIN. On a fresh card both bytes of a pair equal the tries asked for.
        EXPECT_EQ(Bytes(&pins.SoMaxTries, &pins.SoMaxTries + 4),
                  (Bytes{p.SoPinTries, p.SoPinTries, p.UserPinTries, p.UserPinTries}));
        EXPECT_EQ(Verify(CKU_USER, userPin), CKR_OK);
        EXPECT_EQ(Verify(CKU_SO, soPin), CKR_OK);

        uint64_t size = 0;
        ASSERT_EQ(token_->SelectFileWithSize(0x2001, &size), CKR_OK);
        // The size grows with the containers: three give 3 * 1048 + 166 = 3310 bytes, none gives
        // 166.
        EXPECT_EQ(size, p.RsaKeyFileCount * 0x418u + 0xA6u);
        const Bytes index = ReadFile(0xA001, &size);
        ASSERT_EQ(size, 474u);
        Bytes expected = HeaderBytes(header);
        // The index file begins with the header block, and the rest of its 474 bytes must be zero.
        expected.resize(474, 0);
        EXPECT_EQ(index, expected);
        ReadFile(0xA002, &size);
        EXPECT_EQ(size, uint64_t{p.PublicZoneSize});
        ReadFile(0xA003, &size);
        EXPECT_EQ(size, uint64_t{p.PrivateZoneSize});
    }

    TokenEmulator emulator_;
    std::string location_;
    std::unique_ptr<CTokenK7> token_;
};

TEST_F(K7InitTest, ABlankCardGetsTheWholeTreeUnderTheGivenPins)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    // A blank card whose configuration word was cleared.
    ASSERT_EQ(token_->EraseFileSystem(nullptr, true), CKR_OK);
    StoreInitParams params = Params(0);
    StoreHeader header = Header();
    ASSERT_EQ(token_->InitToken(&params, &header), CKR_OK);
    // Layout 0 asks for the default, and InitToken writes the code it used back into the block.
    EXPECT_EQ(uint64_t{params.LayoutCode}, 0x20001u);
    // Versions from ATR byte 7 (0x17); the rest of the header as given.
    StoreHeader expected = Header();
    expected.HardwareVersionMajor = expected.FirmwareVersionMajor = 1;
    // The two halves of 0x17 are the major version 1 and the minor version 7, for hardware and
    // firmware alike.
    expected.HardwareVersionMinor = expected.FirmwareVersionMinor = 7;
    EXPECT_EQ(HeaderBytes(header), HeaderBytes(expected));
    ExpectInitialised(params, header, kUserPin, kSoPin);

    // A wrong PIN counts down from the given tries.
    uint16_t sw = 0;
    EXPECT_EQ(Verify(CKU_USER, "000000", &sw), CKR_PIN_INCORRECT);
    // The last digit of the status word is the number of tries left: 6 given, one used, 5 remain.
    EXPECT_EQ(sw, 0x63C5);

    // EF 2F01: the ATR from its third byte, the card code at offsets 8-11.
    uint64_t size = 0;
    // The four bytes 03 80 00 00 at offsets 8 to 11 are the ones GetCosVersion returns in
    // ExpectInitialised.
    EXPECT_EQ(ReadFile(0x2F01, &size), (Bytes{0x00, 0x65, 0x46, 0x53, 0x05, 0x17, 0x03, 0x05, 0x03, 0x80, 0x00, 0x00,
                                              0x00, 0x00, 0x00}));
    // One pair of key headers per container.
    CTokenK7 fresh(nullptr, location_, false);
    // A second driver object has no memory of InitToken, so its container count has to come from
    // the card.
    ASSERT_EQ(fresh.Connect(), CKR_OK);
    EXPECT_EQ(fresh.GetKeyContainerCount(), 3);
}

TEST_F(K7InitTest, ABadBlockIsRefusedBeforeTheCardIsTouched)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    // Not NUL-terminated within the longest PIN: read no further than that.
    char unterminated[17];
    std::memset(unterminated, 'A', sizeof unterminated);
    struct Case {
        const char *what;
        // A plain function pointer takes lambdas without captures only, so the unterminated buffer
        // is passed as an argument.
        void (*change)(StoreInitParams &, const char *);
        CK_RV rv;
    };
    // The application type stands above the low 16 bits of the layout code, so 0x30001 is type 3.
    // Some values would look valid if they were cut short: 0x100020001 would become the accepted
    // 0x20001 in 32 bits, and a public zone of 0x10100 would become 0x100 in 16.
    const Case cases[] = {
        {"layout 0x20002", [](StoreInitParams &p, const char *) { p.LayoutCode = 0x20002; }, CKR_GENERAL_ERROR},
        {"layout above 32 bits", [](StoreInitParams &p, const char *) { p.LayoutCode = 0x100020001; },
         CKR_GENERAL_ERROR},
        {"application type 1", [](StoreInitParams &p, const char *) { p.LayoutCode = 0x10001; },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"application type 3", [](StoreInitParams &p, const char *) { p.LayoutCode = 0x30001; },
         CKR_FUNCTION_NOT_SUPPORTED},
        {"application type 5", [](StoreInitParams &p, const char *) { p.LayoutCode = 0x50001; }, CKR_ARGUMENTS_BAD},
        {"no SO PIN", [](StoreInitParams &p, const char *) { p.SoPin = nullptr; }, CKR_ARGUMENTS_BAD},
        {"no user PIN", [](StoreInitParams &p, const char *) { p.UserPin = nullptr; }, CKR_ARGUMENTS_BAD},
        {"user PIN of 17", [](StoreInitParams &p, const char *) { p.UserPin = "12345678901234567"; },
         CKR_PIN_LEN_RANGE},
        {"unterminated SO PIN", [](StoreInitParams &p, const char *u) { p.SoPin = u; }, CKR_PIN_LEN_RANGE},
        {"user PIN of 3", [](StoreInitParams &p, const char *) { p.UserPin = "123"; }, CKR_PIN_LEN_RANGE},
        {"no tries", [](StoreInitParams &p, const char *) { p.UserPinTries = 0; }, CKR_ARGUMENTS_BAD},
        {"16 tries", [](StoreInitParams &p, const char *) { p.SoPinTries = 16; }, CKR_ARGUMENTS_BAD},
        {"10 containers", [](StoreInitParams &p, const char *) { p.RsaKeyFileCount = 10; }, CKR_ARGUMENTS_BAD},
        {"public zone past 16 bits", [](StoreInitParams &p, const char *) { p.PublicZoneSize = 0x10100; },
         CKR_ARGUMENTS_BAD},
        {"private zone past 16 bits", [](StoreInitParams &p, const char *) { p.PrivateZoneSize = 0x10000; },
         CKR_ARGUMENTS_BAD},
    };
    StoreHeader header = Header();
    // Taken before the first case and compared after the last one, so a single command sent by any
    // refused call shows up.
    const uint64_t before = Total();
    for (const Case &c : cases) {
        StoreInitParams params = Params();
        c.change(params, unterminated);
        EXPECT_EQ(token_->InitToken(&params, &header), c.rv) << c.what;
    }
    StoreInitParams params = Params();
    EXPECT_EQ(token_->InitToken(nullptr, &header), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token_->InitToken(&params, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(Total(), before);
    // The caller's header is left alone too: the version fields are not filled in when a block is
    // refused.
    EXPECT_EQ(HeaderBytes(header), HeaderBytes(Header()));

    // The longest and shortest PINs the module allows are taken.
    params.UserPin = "1234567890123456";
    params.SoPin = "1234";
    ASSERT_EQ(token_->InitToken(&params, &header), CKR_OK);
    EXPECT_EQ(Verify(CKU_USER, "1234567890123456"), CKR_OK);
    EXPECT_EQ(Verify(CKU_SO, "1234"), CKR_OK);
}

TEST_F(K7InitTest, ASecondInitialisationStartsAfresh)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    StoreInitParams first = Params(0x20001, 3);
    StoreHeader header = Header();
    ASSERT_EQ(token_->InitToken(&first, &header), CKR_OK);
    ASSERT_EQ(token_->GetKeyContainerCount(), 3);
    // One wrong PIN leaves a low-count flag in the driver, which gives the second initialisation
    // something to forget.
    ASSERT_EQ(Verify(CKU_USER, "000000"), CKR_PIN_INCORRECT);
    ASSERT_NE(token_->GetPinFlags() & CKF_USER_PIN_COUNT_LOW, 0u);
    ASSERT_EQ(token_->SelectFile(0xA002), CKR_OK);
    const Bytes junk(64, 0x5A);
    // Marks the public zone file, so that old content would show if the file were merely reused.
    ASSERT_EQ(token_->UpdateBinary(0xA002, 0, junk.data(), junk.size()), CKR_OK);

    // Differs from the first block in containers, zone sizes, user PIN and tries. The header keeps
    // its own zone sizes, so the file sizes checked below must come from this block.
    StoreInitParams second = Params(0, 0, 0x200, 0x100);
    second.UserPin = "246810";
    second.UserPinTries = 3;
    StoreHeader other = Header();
    std::memcpy(other.Label, "second", 6);
    ASSERT_EQ(token_->InitToken(&second, &other), CKR_OK);
    // Nothing the driver knew of the old card is kept.
    EXPECT_EQ(token_->GetPinFlags(), 0u);
    EXPECT_EQ(token_->GetKeyContainerCount(), 0);
    ExpectInitialised(second, other, "246810", kSoPin);
    EXPECT_EQ(Verify(CKU_USER, kUserPin), CKR_PIN_INCORRECT);
    uint64_t size = 0;
    // The file has the new size of 0x200, and the 64 bytes of 0x5A are gone.
    EXPECT_EQ(ReadFile(0xA002, &size), Bytes(0x200, 0));
}

TEST_F(K7InitTest, TheInitialisedCardSurvivesARePlug)
{
    const std::string state = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/init.state";
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect(state));
    StoreInitParams params = Params();
    StoreHeader header = Header();
    ASSERT_EQ(token_->InitToken(&params, &header), CKR_OK);
    // The driver object is dropped before its card is unplugged.
    token_.reset();
    ASSERT_TRUE(emulator_.Unplug(location_));

    ASSERT_NO_FATAL_FAILURE(PlugAndConnect(state));
    ExpectInitialised(params, header, kUserPin, kSoPin);
}

TEST_F(K7InitTest, AnAtrThatCannotHoldTheCardCodeStopsBeforeAnyCreate)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    const std::string atr17 = "3B0F006546530517030571DF0000000000";
    struct Row {
        size_t bytes;
        CK_RV rv;
    };
    // The card file takes the ATR from its third byte and needs offsets 8 to 11 for the card code.
    // From 14 bytes 12 remain, just enough, while 13 leave 11. At 18 bytes the ATR is refused as
    // well.
    for (const Row row : {Row{13, CKR_DEVICE_ERROR}, Row{18, CKR_DEVICE_ERROR}, Row{14, CKR_OK}}) {
        // Two hex digits stand for one byte, hence twice the length. The 18-byte ATR is the
        // 17-byte one with a zero byte added.
        const std::string atr = row.bytes <= 17 ? atr17.substr(0, 2 * row.bytes) : atr17 + "00";
        // The token is not connected anew after this, so InitToken itself must notice the changed
        // ATR.
        ASSERT_EQ(emulator_.Run({"option", location_, "atr", atr}), 0);
        // Clears the log, so that the search below sees the commands of this run alone.
        ASSERT_EQ(emulator_.Run({"log", location_, "clear"}), 0);
        StoreInitParams params = Params();
        StoreHeader header = Header();
        EXPECT_EQ(token_->InitToken(&params, &header), row.rv) << row.bytes;
        std::string log;
        ASSERT_EQ(emulator_.Run({"log", location_}, &log), 0);
        // The erase and the configuration word, then nothing is created.
        EXPECT_EQ(log.find("84 E0") == std::string::npos, row.rv != CKR_OK) << row.bytes << "\n" << log;
    }
}

TEST_F(K7InitTest, ACardThatRefusesACommandFailsTheInitialisation)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    struct Fault {
        const char *ins;
        CK_RV rv;
    };
    // CREATE, key-file record, file write, configuration word.
    for (const Fault &f : {Fault{"E0", CKR_DEVICE_ERROR}, Fault{"F0", CKR_DEVICE_ERROR},
                           Fault{"D6", CKR_DEVICE_ERROR}, Fault{"EC", CKR_DEVICE_ERROR}}) {
        // The emulated card answers this instruction with status 6A84, and InitToken must report
        // that as a device error whichever step it hits.
        ASSERT_EQ(emulator_.Run({"fault", location_, "status", f.ins, "6A84"}), 0);
        StoreInitParams params = Params();
        StoreHeader header = Header();
        EXPECT_EQ(token_->InitToken(&params, &header), f.rv) << f.ins;
        // Removes the fault, so that the next row tests its own instruction alone.
        ASSERT_EQ(emulator_.Run({"fault", location_, "clear"}), 0);
    }
    // The aborted runs must not stand in the way of a later initialisation of the same card.
    StoreInitParams params = Params();
    StoreHeader header = Header();
    EXPECT_EQ(token_->InitToken(&params, &header), CKR_OK);
}

} // namespace
