// Raw APDUs, the card erase, tagged values and the on-card SSF33 and SCB2
// commands of all three drivers against the emulator's cards. The cards'
// ciphers are the emulator's marked AES stand-ins, so the results are
// checked against OpenSSL's AES.
#include "AllModelsFixture.h"

namespace {

using namespace allmodels;

// Runs the drivers against an emulated card and judges them by what they return and by the
// emulator's log of what the card received. A test plugs and connects through the fixture, clears
// the log where earlier traffic would disturb the count, makes its call and compares the logged
// lines, which show header, Lc, Le and status word. Injected faults force a chosen status on a
// chosen instruction, and arguments refused by the driver must leave the log empty. The tests
// repeat for three models, and Banking() picks the expected result where the families differ.
class VendorCommandsTest : public AllModelsFixture {};

TEST_P(VendorCommandsTest, RawCommandsReachTheCardInTheirParsedForm)
{
    // A fatal failure inside the helper returns from the helper alone; this check stops the test
    // before it uses a token that is not there.
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    const Bytes sixteen = Pattern(16, 1), many = Pattern(256, 2);
    struct Case {
        const char *name;
        Bytes command;
        std::string sent; // empty: refused, nothing sent
        Bytes answer;
    };
    // The fifth byte is read as a data length, so 08 with nothing behind it is refused, and an
    // expected length has to be written as 00 08. A zero there followed by two more length bytes
    // is the extended form: 00 01 00 announces 256 data bytes. After the data, a final 00 or 00 00
    // is accepted but logged as no Le, while four spare bytes are refused. A length of 0x20 with
    // 16 bytes behind it is refused as well.
    const Case cases[] = {
        {"five bytes ending non-zero", {0x00, 0x84, 0x00, 0x00, 0x08}, "", {}},
        {"Le after a zero length", {0x80, 0x7E, 0x00, 0x00, 0x00, 0x08}, "80 7E 00 00 Lc=0 Le=8", {}},
        {"zero length", {0x80, 0x7E, 0x00, 0x00, 0x00}, "80 7E 00 00 Lc=0 Le=0", {}},
        {"bare header", {0x80, 0x7E, 0x00, 0x00}, "80 7E 00 00 Lc=0 Le=0", {}},
        {"short data", Cat({0x80, 0x7E, 0x04, 0x00, 0x10}, sixteen), "80 7E 04 00 Lc=16 Le=-", sixteen},
        {"short data and Le 0", Cat(Cat({0x80, 0x7E, 0x04, 0x00, 0x10}, sixteen), {0x00}), "80 7E 04 00 Lc=16 Le=-",
         sixteen},
        {"extended data, Le 00 00", Cat(Cat({0x80, 0x7E, 0x00, 0x00, 0x00, 0x01, 0x00}, many), {0x00, 0x00}),
         "80 7E 00 00 Lc=256 Le=-", many},
        {"four trailing bytes", Cat(Cat({0x80, 0x7E, 0x00, 0x00, 0x10}, sixteen), {0, 0, 0, 0}), "", {}},
        {"length past the bytes", Cat({0x80, 0x7E, 0x00, 0x00, 0x20}, sixteen), "", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared on every turn, so that the count of one line below covers this case alone.
        ClearLog();
        Bytes response;
        const CK_RV rv = Raw(c.command, &response);
        const std::vector<std::string> lines = Lines();
        if (c.sent.empty()) {
            EXPECT_EQ(rv, CKR_ARGUMENTS_BAD);
            EXPECT_TRUE(lines.empty());
            continue;
        }
        EXPECT_EQ(rv, CKR_OK);
        ASSERT_EQ(lines.size(), 1u);
        // The bare header goes out as CLA INS P1 P2 00.
        std::string seen = lines[0];
        // The table leaves out the status word, which is the same for every command that gets
        // through.
        EXPECT_EQ(seen, c.sent + " 9000");
        EXPECT_EQ(response, c.answer);
    }

    // A real command the same way: GET CHALLENGE written with its zero length.
    ClearLog();
    Bytes challenge;
    ASSERT_EQ(Raw({0x00, 0x84, 0x00, 0x00, 0x00, 0x08}, &challenge), CKR_OK);
    EXPECT_EQ(challenge.size(), 8u);
    EXPECT_EQ(Lines(), std::vector<std::string>{"00 84 00 00 Lc=0 Le=8 9000"});
}

TEST_P(VendorCommandsTest, ProtectedRawCommandsAreCheckedByTheCard)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    // Thirteen bytes do not fill a whole number of 8-byte DES blocks, so both modes have to cope
    // with a partial one.
    const Bytes data = Pattern(13, 9);
    for (uint64_t mode : {1u, 2u}) {
        SCOPED_TRACE(mode);
        ClearLog();
        Bytes response;
        ASSERT_EQ(Raw(Cat({0x84, 0x7C, 0x00, static_cast<uint8_t>(mode), static_cast<uint8_t>(data.size())}, data),
                      &response, mode, kRawTestKey),
                  CKR_OK);
        // The card returns the plain data, which shows that it could undo the protection as well
        // as accept it.
        EXPECT_EQ(response, data);
        // The challenge, then the command.
        EXPECT_EQ(Lines().size(), 2u);
        Bytes wrong = kRawTestKey;
        // DES ignores the lowest bit of each key byte, so flipping that one would leave the key
        // equivalent and the card would accept the command.
        wrong[0] ^= 0x10; // not a parity bit
        EXPECT_EQ(Raw(Cat({0x84, 0x7C, 0x00, static_cast<uint8_t>(mode), static_cast<uint8_t>(data.size())}, data),
                      nullptr, mode, wrong),
                  CKR_DEVICE_ERROR);
    }

    // Nothing is sent for a key the command cannot use or a mode it does
    // not know.
    ClearLog();
    const Bytes command = Cat({0x84, 0x7C, 0x00, 0x01, static_cast<uint8_t>(data.size())}, data);
    Bytes buffer(64);
    // Goes in as the room in the buffer.
    uint64_t length = buffer.size();
    EXPECT_EQ(token_->SendRawApdu(command.data(), command.size(), buffer.data(), &length, 1, kRawTestKey.data(), 0),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token_->SendRawApdu(command.data(), command.size(), buffer.data(), &length, 1, nullptr, 16),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(Raw(command, nullptr, 1, Bytes(12, 0x11)), CKR_ARGUMENTS_BAD);
    // 264 bytes would pass on as a length byte of 8: the first 8 key bytes.
    EXPECT_EQ(Raw(command, nullptr, 1, Cat(Bytes(kRawTestKey.begin(), kRawTestKey.begin() + 8), Bytes(256, 0))),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(Raw(command, nullptr, 3, kRawTestKey), CKR_ARGUMENTS_BAD);
    // Covers the five calls above together: an empty key, a null key, two unusable key lengths and
    // an unknown mode.
    EXPECT_TRUE(Lines().empty());
}

TEST_P(VendorCommandsTest, TheTokensTimeOutWordIsTheBankingDriversOwnCode)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    Emulator({"fault", "status", "7E", "6F87"});
    EXPECT_EQ(Raw({0x80, 0x7E, 0x00, 0x00}), Banking() ? CKR_VENDOR_TOKEN_TIMEOUT : CKR_DEVICE_ERROR);
    Emulator({"fault", "clear"});
    // The raw path does not read 6A80 as bad arguments, though the status table has such a mapping
    // for commands that ask for it; here it stays a device error for both families.
    Emulator({"fault", "status", "7E", "6A80"});
    EXPECT_EQ(Raw({0x80, 0x7E, 0x00, 0x00}), CKR_DEVICE_ERROR);
    Emulator({"fault", "clear"});

    const uint8_t tag[2] = {0x01, 0x02};
    const uint8_t value[3] = {0xAA, 0xBB, 0xCC};
    Emulator({"fault", "status", "52", "6F87"});
    EXPECT_EQ(token_->WriteTaggedData(tag, value, 3), Banking() ? CKR_VENDOR_TOKEN_TIMEOUT : CKR_DEVICE_ERROR);
}

TEST_P(VendorCommandsTest, TaggedValuesGoOutWithTheirLengthAndStayOnTheCard)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    const uint8_t tag[2] = {0x01, 0x02};
    const uint8_t value[3] = {0xAA, 0xBB, 0xCC};
    ASSERT_EQ(token_->WriteTaggedData(tag, value, 3), CKR_OK);
    // Lc is 6: two tag bytes, one length byte and three value bytes, so the body is 01 02 03 AA BB
    // CC.
    ASSERT_EQ(Lines(), std::vector<std::string>{"80 52 4D 6B Lc=6 Le=- 9000"});
    if (!Banking()) {
        // The first model's log shows the body.
        std::string out;
        ASSERT_EQ(emulator_.Run({"log", location_}, &out), 0);
        EXPECT_NE(out.find("data=010203AABBCC"), std::string::npos) << out;
    }

    // 77 value bytes are the most accepted, which with tag and length makes a body of 80; one more
    // is refused before anything is sent.
    const Bytes longest = Pattern(77, 3), tooLong = Pattern(78, 3);
    EXPECT_EQ(token_->WriteTaggedData(tag, longest.data(), 77), CKR_OK);
    // Cleared after the accepted write, so that the empty log below speaks for the three refused
    // calls.
    ClearLog();
    EXPECT_EQ(token_->WriteTaggedData(tag, tooLong.data(), 78), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(token_->WriteTaggedData(tag, nullptr, 3), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token_->WriteTaggedData(nullptr, value, 3), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(Lines().empty());
}

TEST_P(VendorCommandsTest, EraseWipesTheCardUnderTheModelsMacKey)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    if (!Banking()) {
        // A first-model card with its application, as initialisation leaves it.
        token_.reset();
        // The old driver is released before its card goes. The new card brings its own location,
        // so the location and the driver must both be replaced before the test goes on.
        ASSERT_TRUE(emulator_.Unplug(location_));
        location_ = emulator_.PlugPersonalised("c2");
        ASSERT_FALSE(location_.empty());
        token_ = std::make_unique<CTokenK7>(nullptr, location_, false);
        ASSERT_EQ(token_->Connect(), CKR_OK);
    }
    DeviceInfo before{};
    ASSERT_EQ(token_->GetDeviceInfo(&before), CKR_OK);
    // Without an application present beforehand, finding it absent afterwards would prove nothing.
    ASSERT_EQ(before.ApplicationKind, kApplicationPresent);
    ClearLog();
    ASSERT_EQ(token_->EraseToken(reinterpret_cast<const uint8_t *>("123456"), 6), CKR_OK);
    const std::vector<std::string> lines = Lines();
    // Guards the indexing from the end below, which would wrap round on a shorter log.
    ASSERT_GE(lines.size(), 3u);
    // Just the last three commands are fixed: a select, a challenge and the erase itself. Whatever
    // the driver sends before them is left open.
    EXPECT_EQ(lines[lines.size() - 3], "00 A4 00 00 Lc=2 Le=- 9000");
    EXPECT_EQ(lines[lines.size() - 2], "00 84 00 00 Lc=0 Le=8 9000");
    EXPECT_EQ(lines.back(), "84 EE 00 00 Lc=6 Le=- 9000");
    DeviceInfo after{};
    ASSERT_EQ(token_->GetDeviceInfo(&after), CKR_OK);
    EXPECT_EQ(after.ApplicationKind, kApplicationAbsent);
    EXPECT_TRUE(emulator_.Files(location_).empty()) << emulator_.Files(location_);
}

TEST_P(VendorCommandsTest, TheErasesSelectDecidesOnlyOnTheBankingTokensTimeOut)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    // Makes the select fail with file not found; the erase must go ahead regardless.
    Emulator({"fault", "nth", "A4", "1", "6A82"});
    EXPECT_EQ(token_->EraseCard(nullptr, 0), CKR_OK);
    EXPECT_EQ(Lines().back(), "84 EE 00 00 Lc=6 Le=- 9000");

    ClearLog();
    Emulator({"fault", "nth", "A4", "1", "6F87"});
    EXPECT_EQ(token_->EraseCard(nullptr, 0), Banking() ? CKR_VENDOR_TOKEN_TIMEOUT : CKR_OK);
    // The banking drivers stop after the select that timed out, leaving one line. The first model
    // ignores the same word and sends the challenge and the erase too, leaving three.
    EXPECT_EQ(Lines().size(), Banking() ? 1u : 3u);

    // A MAC the card refuses is a failed erase.
    ClearLog();
    Emulator({"fault", "nth", "EE", "1", "6988"});
    // A refusal of the erase command itself is reported as a general error by both families,
    // unlike the device error a raw command gives.
    EXPECT_EQ(token_->EraseCard(nullptr, 0), CKR_GENERAL_ERROR);
}

INSTANTIATE_TEST_SUITE_P(AllModels, VendorCommandsTest, ::testing::Values("k7", "mass", "hid"));

} // namespace
