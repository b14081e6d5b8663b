// The emulator's commands for tests: personalised cards with the settings'
// test values, their files, copies of their state, the APDU log and the
// private file that waits for a login; the first-model driver is the host.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "drivers/k7/CTokenK7.h"
#include "support/TokenEmulator.h"

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t *U8(const char *text) { return reinterpret_cast<const uint8_t *>(text); }

// XDG_RUNTIME_DIR must be set, since a std::string cannot be built from a null pointer.
std::string RuntimeFile(const std::string &name) { return std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" + name; }

class EmulatorCommandsTest : public ::testing::Test {
protected:
    // Attaches the driver to a plugged token. A fatal assertion in here only leaves this helper,
    // so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well. An empty location is
    // how a failed plug arrives.
    void Connect(const std::string &location)
    {
        ASSERT_FALSE(location.empty());
        location_ = location;
        token_ = std::make_unique<CTokenK7>(nullptr, location_, false);
        ASSERT_EQ(token_->Connect(), CKR_OK);
        // The store's files live in the application directory.
        if (!emulator_.Files(location_).empty()) {
            // The name has 14 characters; the two written zeros fill it up to the 16 bytes passed.
            ASSERT_EQ(token_->SelectApplication(U8("CORVALENT-QXPK\0\0"), 16), CKR_OK);
        }
    }
    CK_RV Verify(CK_USER_TYPE user, const std::string &pin)
    {
        return token_->VerifyPin(true, user, U8(pin.c_str()), pin.size(), nullptr);
    }
    // Reads from offset 0 as many bytes as the caller has sized the buffer for. An error from
    // selecting the file is returned as it is, so a failure may come from either step.
    CK_RV Read(uint16_t fid, Bytes *out)
    {
        if (CK_RV rv = token_->SelectFile(fid); rv != CKR_OK)
            return rv;
        return token_->ReadBinary(fid, out->data(), 0, out->size());
    }
    CK_RV Write(uint16_t fid, const Bytes &data)
    {
        if (CK_RV rv = token_->SelectFile(fid); rv != CKR_OK)
            return rv;
        return token_->UpdateBinary(fid, 0, data.data(), data.size());
    }

    // Members are destroyed in reverse order, so the driver goes before the emulator it talks to.
    TokenEmulator emulator_;
    std::string location_;
    std::unique_ptr<CTokenK7> token_;
};

TEST_F(EmulatorCommandsTest, PersonalisedCardCarriesTheSettingsTestValues)
{
    ASSERT_NO_FATAL_FAILURE(Connect(emulator_.PlugPersonalised("21")));
    const PersonalisedToken defaults;
    const Bytes index = emulator_.FileBytes(location_, "A001");
    ASSERT_EQ(index.size(), 474u);
    // The index holds the label at bytes 10 to 41, filled up with spaces to 32 characters.
    std::string label(defaults.label);
    label.resize(32, ' ');
    EXPECT_EQ(std::string(index.begin() + 10, index.begin() + 42), label);
    // The serial ends in the location id.
    EXPECT_EQ(std::string(index.begin() + 58, index.begin() + 74), "4B37000000000021");
    EXPECT_EQ(emulator_.FileBytes(location_, "A002").size(), defaults.publicZone);
    EXPECT_EQ(emulator_.FileBytes(location_, "A003").size(), defaults.privateZone);

    PinInfo pins{};
    ASSERT_EQ(token_->GetPinInfo(&pins), CKR_OK);
    // Compares the four adjacent bytes from SoMaxTries on: two for the SO, then two for the user.
    // They are read before the wrong PIN below, so each pair still holds the same number twice.
    EXPECT_EQ(Bytes(&pins.SoMaxTries, &pins.SoMaxTries + 4),
              (Bytes{static_cast<uint8_t>(defaults.soTries), static_cast<uint8_t>(defaults.soTries),
                     static_cast<uint8_t>(defaults.userTries), static_cast<uint8_t>(defaults.userTries)}));
    EXPECT_EQ(Verify(CKU_USER, defaults.userPin), CKR_OK);
    EXPECT_EQ(Verify(CKU_SO, defaults.soPin), CKR_OK);
    EXPECT_NE(Verify(CKU_USER, defaults.soPin), CKR_OK);
}

TEST_F(EmulatorCommandsTest, PersonalisationRefusesValuesOutOfRange)
{
    // A row is wrong in its last value, which the failure message prints. The last row is wrong
    // for lack of --personalised.
    const std::vector<std::vector<std::string>> refused = {
        {"--personalised", "--user-pin", "123"},
        {"--personalised", "--so-pin", "12345678901234567"},
        {"--personalised", "--tries", "0,6"},
        {"--personalised", "--tries", "5,16"},
        {"--personalised", "--key-files", "10,0"},
        {"--personalised", "--zones", "0,100"},
        {"--personalised", "--zones", "100,65536"},
        {"--personalised", "--zones", "100"},
        {"--label", "no personalisation asked"},
    };
    for (const auto &options : refused)
        EXPECT_EQ(emulator_.Plug("k7", {}, {}, options), "") << options.back();
    // A named state file that exists already is never overwritten.
    const std::string state = RuntimeFile("kept.state");
    ASSERT_FALSE(emulator_.Plug("k7", "22", state).empty());
    // Unplugged first, so that the refusal below comes from the file that is left and not from a
    // location still in use.
    ASSERT_TRUE(emulator_.Unplug("00000022"));
    EXPECT_EQ(emulator_.PlugPersonalised("22", state), "");
}

TEST_F(EmulatorCommandsTest, SavedCopyPlugsAsTheCardWasWhenSaved)
{
    ASSERT_NO_FATAL_FAILURE(Connect(emulator_.PlugPersonalised("23")));
    ASSERT_EQ(Write(0xA002, {1, 2, 3}), CKR_OK);
    const std::string pristine = RuntimeFile("pristine.state");
    ASSERT_TRUE(emulator_.Save(location_, pristine));
    // Changes the card after the save, so that the copy can be told from the live card: it must
    // still hold 1, 2, 3.
    ASSERT_EQ(Write(0xA002, {9, 9, 9}), CKR_OK);
    // Not over the state file of a plugged token.
    std::string list;
    ASSERT_EQ(emulator_.Run({"list"}, &list), 0);
    // A line of the list is location, model, state file and count, parted by tabs. The state file
    // starts after the second tab and runs to the third.
    const size_t from = list.find('\t', list.find('\t') + 1) + 1;
    EXPECT_FALSE(emulator_.Save(location_, list.substr(from, list.find('\t', from) - from)));
    EXPECT_EQ(emulator_.Run({"save", location_, RuntimeFile("no/such/dir")}), 1);

    const std::string copy = RuntimeFile("copy.state");
    // Plugs a duplicate, so that the saved file itself is not the state file of a running card.
    std::filesystem::copy_file(pristine, copy);
    const std::string other = emulator_.Plug("k7", "24", copy);
    ASSERT_EQ(other, "00000024");
    // Compares the listing of files only; the contents of A002 differ between the two cards by
    // now.
    EXPECT_EQ(emulator_.Files(other), emulator_.Files(location_));
    const Bytes saved = emulator_.FileBytes(other, "A002");
    ASSERT_GE(saved.size(), 3u);
    EXPECT_EQ(Bytes(saved.begin(), saved.begin() + 3), (Bytes{1, 2, 3}));
    // Files of a blank card, and files that are not there.
    EXPECT_EQ(emulator_.Files(emulator_.Plug("k7", "25")), "");
    EXPECT_EQ(emulator_.Run({"files", location_, "2001"}), 1);
    EXPECT_EQ(emulator_.Run({"files", location_, "A0011"}), 1);
}

TEST_F(EmulatorCommandsTest, LogShowsHeadersAndOnlyHarmlessData)
{
    const PersonalisedToken defaults;
    ASSERT_NO_FATAL_FAILURE(Connect(emulator_.PlugPersonalised("26")));
    // Connecting has already sent commands, and the exact lists expected below must hold only what
    // follows.
    ASSERT_TRUE(emulator_.ClearLog(location_));
    EXPECT_TRUE(emulator_.Log(location_).empty());

    ASSERT_EQ(Write(0xA002, {0xAB, 0xCD}), CKR_OK);
    ASSERT_EQ(Verify(CKU_USER, defaults.userPin), CKR_OK);
    // Uses up one try; the status word 63C5 checked below says that 5 are left.
    EXPECT_EQ(Verify(CKU_USER, "99999999"), CKR_PIN_INCORRECT);
    const std::string newPin = "24682468";
    ASSERT_EQ(token_->ChangePin(CKU_USER, U8(defaults.userPin.c_str()), defaults.userPin.size(), U8(newPin.c_str()),
                                newPin.size(), nullptr),
              CKR_OK);
    const uint8_t cardCode[4] = {0x03, 0x80, 0x00, 0x00};
    ASSERT_EQ(token_->WriteConfigWord(cardCode), CKR_OK);

    const auto log = emulator_.Log(location_);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(emulator_.LogOf(location_, "D6"),
              std::vector<std::string>{"80 D6 00 00 Lc=2 Le=- SW=9000 data=ABCD"});
    const auto verifies = emulator_.LogOf(location_, "20");
    ASSERT_EQ(verifies.size(), 2u);
    // The whole line is compared, so PIN data after the status word would fail the test. The next
    // check does the same by asking that the line end in its status word.
    EXPECT_EQ(verifies[0], "00 20 00 00 Lc=16 Le=- SW=9000");
    EXPECT_EQ(verifies[1].substr(verifies[1].size() - 7), "SW=63C5");
    ASSERT_EQ(emulator_.LogOf(location_, "24").size(), 1u);
    // The word passed in has four bytes but the command carries eight, and the log shows none of
    // them.
    EXPECT_EQ(emulator_.LogOf(location_, "EC"), std::vector<std::string>{"84 EC 02 00 Lc=8 Le=- SW=9000"});
    for (const std::string &line : log) {
        if (line.find(" data=") == std::string::npos)
            continue;
        // A line starts with the class byte and a space, as in "80 D6", so the instruction is at
        // characters 3 and 4. Only selects, reads and writes may show data.
        EXPECT_TRUE(line.compare(3, 2, "A4") == 0 || line.compare(3, 2, "B0") == 0 || line.compare(3, 2, "D6") == 0)
            << line;
    }
    ASSERT_TRUE(emulator_.ClearLog(location_));
    EXPECT_TRUE(emulator_.Log(location_).empty());
}

TEST_F(EmulatorCommandsTest, PrivateFileWaitsForTheUserPinWhenAsked)
{
    const PersonalisedToken defaults;
    ASSERT_NO_FATAL_FAILURE(Connect(emulator_.PlugPersonalised("27")));
    Bytes bytes(4);
    // Off by default.
    EXPECT_EQ(Read(0xA003, &bytes), CKR_OK);
    ASSERT_TRUE(emulator_.Option(location_, "private-needs-login", "on"));
    // Nobody has logged in on this card yet, so both reading and writing must fail, while the
    // public file A002 stays open.
    EXPECT_NE(Read(0xA003, &bytes), CKR_OK);
    EXPECT_NE(Write(0xA003, {1}), CKR_OK);
    EXPECT_EQ(Read(0xA002, &bytes), CKR_OK);
    // The SO PIN does not open it.
    ASSERT_EQ(Verify(CKU_SO, defaults.soPin), CKR_OK);
    EXPECT_NE(Read(0xA003, &bytes), CKR_OK);
    const auto reads = emulator_.LogOf(location_, "B0");
    ASSERT_FALSE(reads.empty());
    // The latest read in the log is the one after the SO login. Its 6982, security status not
    // satisfied, shows that the card itself refused it, rather than the driver or the select
    // before it.
    EXPECT_EQ(reads.back().substr(reads.back().size() - 7), "SW=6982");

    ASSERT_EQ(Verify(CKU_USER, defaults.userPin), CKR_OK);
    EXPECT_EQ(Write(0xA003, {1}), CKR_OK);
    EXPECT_EQ(Read(0xA003, &bytes), CKR_OK);
    // The byte written after the login comes back, so the user PIN opens the file for writing and
    // for reading.
    EXPECT_EQ(bytes[0], 1);
    ASSERT_TRUE(emulator_.Option(location_, "private-needs-login", "off"));
}

} // namespace
