// Both banking drivers against emulated tokens on the emulated bus: real
// Bulk-Only wrappers or 64-byte HID reports, the handshake against the
// emulator's key, link encryption of every later command (the emulator's
// log says which went encrypted), and the transports' faults.
#include <gtest/gtest.h>

#include <mbedtls/rsa.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drivers/banking/BulkOnlyCodec.h"
#include "drivers/banking/CTokent9kZRKD.h"
#include "drivers/banking/CTokent9kZRKD_HID.h"
#include "drivers/StatusWords.h"
#include "ipc/CProcessMutex.h"
#include "platform/usb/CUsbBus.h"
#include "platform/usb/IUsbDevice.h"
#include "support/TokenEmulator.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A clock that moves only when the driver pauses.
class FakePacing final : public IBankingPacing {
public:
    uint64_t NowMs() override { return now_; }
    void Pause(std::chrono::microseconds length) override
    {
        // Pauses of a second or more are also counted apart, so a test can tell the wait before a
        // rescan from the short waits of polling.
        ++pauses_;
        if (length >= std::chrono::seconds(1))
            ++longPauses_;
        // With stepMs_ at 0 the clock moves by the asked length in whole milliseconds, but by at
        // least 1: a pause of 300 us moves it by 1, one of 2500 us by 2. Without that floor, a
        // loop polling in microsecond pauses would never reach its deadline. A nonzero stepMs_
        // replaces the length, so a deadline 100 s away takes about 100 pauses at a step of 1000.
        now_ += stepMs_ ? stepMs_.load() : std::max<uint64_t>(1, length.count() / 1000);
    }
    // Atomic because one test runs an exchange on a second thread through a driver that holds this
    // same pacing.
    std::atomic<uint64_t> now_{1000};
    std::atomic<uint64_t> pauses_{0};
    std::atomic<uint64_t> longPauses_{0};
    std::atomic<uint64_t> stepMs_{0};
};

// The parameter, "mass" or "hid", picks both the kind of token the emulator plugs and the driver
// class that talks to it, so one test body covers both transports.
class BankingDriverTest : public ::testing::TestWithParam<std::string> {
protected:
    // Returns a driver that is not connected yet. It shares pacing_ with the fixture's own driver
    // unless the test gives it another afterwards.
    std::unique_ptr<CBankingToken> Make(const std::string &location)
    {
        std::unique_ptr<CBankingToken> token;
        if (GetParam() == "mass")
            token = std::make_unique<CTokent9kZRKD>(nullptr, location, false);
        else
            token = std::make_unique<CTokent9kZRKD_HID>(nullptr, location, false);
        token->SetPacing(&pacing_);
        return token;
    }

    // An ASSERT in here leaves just this helper, not the test that called it. Callers therefore
    // wrap the call in ASSERT_NO_FATAL_FAILURE, or they would go on with a null token_.
    void Plug(const std::string &location = "b1")
    {
        // Keeps the location as the emulator returns it, since later emulator commands and drivers
        // must name the token in that form. An empty string means the plug failed.
        location_ = emulator_.Plug(GetParam(), location);
        ASSERT_FALSE(location_.empty());
        token_ = Make(location_);
    }

    // Connected, with the application selected as the slot does it.
    void PlugAndConnect()
    {
        ASSERT_NO_FATAL_FAILURE(Plug());
        ASSERT_EQ(token_->Connect(), CKR_OK);
        // The literal is shorter than the array, so the rest is zero. All 16 bytes are sent, which
        // is why the log shows Lc=16 for this command.
        const uint8_t app[16] = "CORVALENT-QXPK";
        ASSERT_EQ(token_->SelectApplication(app, sizeof app), CKR_OK);
    }

    // Puts the token's location in as the second argument: {"fault", "clear"} is run as fault,
    // location, clear. args must hold at least the verb, because args[0] is read unchecked.
    void Emulator(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {args[0], location_};
        argv.insert(argv.end(), args.begin() + 1, args.end());
        ASSERT_EQ(emulator_.Run(argv), 0);
    }

    // One string for each command the token logged, oldest first; an empty location stands for the
    // fixture's own token. The exit code is checked with EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    std::vector<std::string> Log(const std::string &location = {})
    {
        std::string out;
        EXPECT_EQ(emulator_.Run({"log", location.empty() ? location_ : location}, &out), 0);
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Log lines since the given count that show ins (two hex digits).
    std::vector<std::string> LinesOf(const std::string &ins, size_t since = 0)
    {
        // since counts lines of the whole log, not matches, so a caller takes Log().size() as its
        // mark before the step it wants to look at.
        std::vector<std::string> all = Log(), out;
        // The instruction byte follows the class byte: its leading space is at offset 8 in a
        // "clear" line and at 12 in an "encrypted" one. The limit of 22 ends the search with the
        // four header bytes, before Lc. P1 and P2 lie within it too, so ins should be a value that
        // the other commands of the test do not carry there.
        for (size_t i = since; i < all.size(); ++i)
            if (all[i].find(" " + ins + " ") != std::string::npos && all[i].find(" " + ins + " ") < 22)
                out.push_back(all[i]);
        return out;
    }

    // Members are destroyed in reverse order: token_ goes first, while the pacing it was given and
    // the emulator it talks to still exist.
    TokenEmulator emulator_;
    FakePacing pacing_;
    std::string location_;
    std::unique_ptr<CBankingToken> token_;
};

TEST_P(BankingDriverTest, ConnectAuthenticatesAndEveryLaterCommandIsEncrypted)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    EXPECT_TRUE(token_->LinkOn());
    EXPECT_EQ(token_->LanguageId(), 0x0804u);
    // Connected already: nothing goes to the token.
    const size_t before = Log().size();
    EXPECT_EQ(token_->Connect(), CKR_OK);
    EXPECT_EQ(Log().size(), before);
    // The handshake and the application's selection. The fixed indexes into the log below rest on
    // this count.
    ASSERT_EQ(before, 2u);

    uint8_t random[20] = {};
    ASSERT_EQ(token_->GenerateRandom(random, sizeof random), CKR_OK);
    EXPECT_EQ(token_->GenerateRandom(random, 7), CKR_OK);
    EXPECT_EQ(token_->GenerateRandom(random, 0), CKR_OK);
    const std::vector<std::string> log = Log();
    // 20 random bytes are fetched as 8 + 8 + 4, 7 bytes in one command, and 0 bytes without any
    // command: 2 + 3 + 1 + 0 = 6 lines.
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0], "clear 00 47 47 4B Lc=0 Le=128 9000");
    EXPECT_EQ(log[1], "encrypted 00 A4 04 00 Lc=16 Le=-0 9000");
    EXPECT_EQ(log[2], "encrypted 00 84 00 00 Lc=0 Le=8 9000");
    EXPECT_EQ(log[3], "encrypted 00 84 00 00 Lc=0 Le=8 9000");
    EXPECT_EQ(log[4], "encrypted 00 84 00 00 Lc=0 Le=4 9000");
    EXPECT_EQ(log[5], "encrypted 00 84 00 00 Lc=0 Le=7 9000");
}

TEST_P(BankingDriverTest, TheTokenAtAnotherLocationIsPassedOverAndLeftClosed)
{
    ASSERT_NO_FATAL_FAILURE(Plug("b1"));
    // Plugged after the first driver was made but before it connects, so that Connect finds two
    // tokens of the same kind on the bus.
    const std::string other = emulator_.Plug(GetParam(), "b2");
    ASSERT_FALSE(other.empty());
    ASSERT_EQ(token_->Connect(), CKR_OK);
    EXPECT_TRUE(Log(other).empty());
    auto second = Make(other);
    ASSERT_EQ(second->Connect(), CKR_OK);
    uint8_t serial[8] = {};
    ASSERT_EQ(second->GetSerialNumber(serial), CKR_OK);
    // The emulated serial ends in the number of the location, b2 giving 0xB2, which shows which of
    // the two tokens answered.
    EXPECT_EQ(serial[7], 0xB2);
    // The first driver still reaches its own token after the second has made its link.
    ASSERT_EQ(token_->GetSerialNumber(serial), CKR_OK);
    EXPECT_EQ(serial[7], 0xB1);
}

TEST_P(BankingDriverTest, AFailedAuthenticationLeavesTheDriverDisconnected)
{
    ASSERT_NO_FATAL_FAILURE(Plug());
    Emulator({"fault", "wrong-marker"});
    EXPECT_EQ(token_->Connect(), CKR_DEVICE_ERROR);
    uint8_t serial[8];
    // The refused Connect must not leave a half-open driver behind: a command sent now fails
    // instead of going out without a link.
    EXPECT_EQ(token_->GetSerialNumber(serial), CKR_DEVICE_ERROR);
    Emulator({"fault", "clear"});
    ASSERT_EQ(token_->Connect(), CKR_OK);
    // One handshake from each of the two Connect calls. The serial read between them did not start
    // one by itself.
    EXPECT_EQ(LinesOf("47").size(), 2u);
    EXPECT_EQ(token_->GetSerialNumber(serial), CKR_OK);
}

TEST_P(BankingDriverTest, ATokenWithoutTheHandshakeIsUsedInTheClear)
{
    ASSERT_NO_FATAL_FAILURE(Plug());
    // 6D00 is the ISO 7816 word for an instruction that is not supported. That answer to the
    // handshake turns the link off and lets Connect succeed, whereas the wrong marker of the
    // previous test makes it fail.
    Emulator({"fault", "status", "47", "6D00"});
    ASSERT_EQ(token_->Connect(), CKR_OK);
    EXPECT_FALSE(token_->LinkOn());
    uint8_t code[4];
    ASSERT_EQ(token_->GetCosVersion(code), CKR_OK);
    // rfind with position 0 is a prefix test. The loop takes in the handshake line as well as the
    // commands after it.
    for (const std::string &line : Log())
        EXPECT_EQ(line.rfind("clear ", 0), 0u) << line;
}

TEST_P(BankingDriverTest, TheTokensTimeOutWordIsReportedByEveryCommand)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    uint8_t buffer[512];
    uint64_t size = 0;
    const uint8_t name[16] = "CORVALENT-QXPK";
    // ins is the instruction the fault is set on, and call is a method that sends it. Two methods
    // may share one: A4 and FC are tried through two callers each.
    struct Case {
        const char *ins;
        std::function<CK_RV()> call;
    } cases[] = {
        {"47", [&] { return token_->ChannelHandshake(); }},
        {"84", [&] { return token_->GenerateRandom(buffer, 8); }},
        {"A4", [&] { return token_->SelectApplication(name, 16); }},
        {"A4", [&] { return token_->SelectFileWithSize(0xA001, &size); }},
        {"B0", [&] { return token_->ReadBinary(0xA002, buffer, 0, 300); }},
        {"D6", [&] { return token_->UpdateBinary(0xA002, 0, buffer, 10); }},
        {"EA", [&] { return token_->GetSerialNumber(buffer); }},
        {"FC", [&] { return token_->GetCosVersion(buffer); }},
        {"FC", [&] { return token_->ReadPinRetryByte(0, buffer); }},
        {"E6", [&] { return token_->ReadDeviceKey(); }},
    };
    // Selected while no fault is set, because the read and the write among the cases address this
    // file.
    ASSERT_EQ(token_->SelectFile(0xA002), CKR_OK);
    for (const Case &c : cases) {
        Emulator({"fault", "status", c.ins, "6F87"});
        EXPECT_EQ(c.call(), CKR_VENDOR_TOKEN_TIMEOUT) << c.ins;
        // Cleared after each case, so that the next one meets just the fault on its own
        // instruction.
        Emulator({"fault", "clear"});
    }
    // The link stays as the first handshake made it.
    EXPECT_TRUE(token_->LinkOn());
    // LinkOn alone would not show that the key still fits. A command that the token can decrypt
    // and answer does.
    EXPECT_EQ(token_->GetSerialNumber(buffer), CKR_OK);
}

TEST_P(BankingDriverTest, AFailedSerialRefreshFailsTheIndexRead)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    ASSERT_EQ(token_->SelectFile(0xA001), CKR_OK);
    // 474 bytes is the size the token reports for file 0xA001, so this reads the index whole.
    std::vector<uint8_t> index(474);
    struct Case {
        const char *sw;
        // The time-out word keeps its own code, while another error word becomes a device error.
        // So does 9000, since the faulted answer carries no data and there is no serial to put
        // into the index.
        CK_RV rv;
    } cases[] = {{"6F87", CKR_VENDOR_TOKEN_TIMEOUT}, {"6A82", CKR_DEVICE_ERROR}, {"9000", CKR_DEVICE_ERROR}};
    for (const Case &c : cases) {
        Emulator({"fault", "status", "FC", c.sw});
        EXPECT_EQ(token_->ReadBinary(0xA001, index.data(), 0, index.size()), c.rv) << c.sw;
        // The refresh is the last command in the log: after it fails, the read ends without
        // sending anything more.
        EXPECT_EQ(Log().back(), std::string("encrypted 80 FC 02 00 Lc=0 Le=32 ") + c.sw);
    }
    Emulator({"fault", "clear"});
    EXPECT_EQ(token_->ReadBinary(0xA001, index.data(), 0, index.size()), CKR_OK);
}

TEST_P(BankingDriverTest, PinInfoFollowsTheRetryByte)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    constexpr CK_FLAGS kLow = CKF_USER_PIN_COUNT_LOW, kFinal = CKF_USER_PIN_FINAL_TRY, kLocked = CKF_USER_PIN_LOCKED;
    // The high digit of tries is the maximum and the low one what is left. The order of the rows
    // matters, as flags stay until the tries are full: 51 sets the final try, and 53 after it adds
    // the low count but keeps the final try. 11 has one try left, yet it is one of one, hence
    // full, and no flag is set.
    struct Case {
        const char *tries;
        CK_FLAGS user;
    } cases[] = {
        {"55", 0}, {"51", kFinal}, {"53", kFinal | kLow}, {"55", 0}, {"50", kLocked},
        // Locked sticks until the tries are full again.
        {"53", kLocked | kLow}, {"51", kLocked | kLow | kFinal}, {"55", 0}, {"11", 0},
    };
    for (const Case &c : cases) {
        Emulator({"option", "user-tries", c.tries});
        PinInfo info{};
        ASSERT_EQ(token_->GetPinInfo(&info), CKR_OK) << c.tries;
        // "53" becomes 0x53: a maximum of 5 and 3 left.
        const uint8_t byte = static_cast<uint8_t>(std::stoul(c.tries, nullptr, 16));
        EXPECT_EQ(info.UserMaxTries, byte >> 4);
        EXPECT_EQ(info.UserTriesLeft, byte & 0x0F);
        // The token gives no count for the SO PIN. Both numbers stay 0 and the flag for a locked
        // SO PIN is set in every case, whatever the user's tries are.
        EXPECT_EQ(info.SoMaxTries, 0);
        EXPECT_EQ(info.SoTriesLeft, 0);
        const CK_FLAGS userBits = kLow | kFinal | kLocked, flags = info.TokenFlags;
        EXPECT_EQ(flags & userBits, c.user) << c.tries;
        EXPECT_EQ(flags & ~userBits, static_cast<CK_FLAGS>(CKF_SO_PIN_LOCKED)) << c.tries;
        // GetPinFlags gives the flags as the GetPinInfo call just before computed them, including
        // those that stick.
        EXPECT_EQ(token_->GetPinFlags(), flags);
    }
    // 9000 without data: the byte stays 0, a locked PIN.
    Emulator({"fault", "status", "FC", "9000"});
    PinInfo info{};
    ASSERT_EQ(token_->GetPinInfo(&info), CKR_OK);
    const CK_FLAGS flags = info.TokenFlags;
    EXPECT_EQ(flags & kLocked, kLocked);
    // The retry byte is a one-byte answer, Le=1, to an FC command with P1=04. The serial refresh
    // of the index uses P1=02.
    EXPECT_EQ(LinesOf("FC").back(), "encrypted 80 FC 04 00 Lc=2 Le=1 9000");
}

TEST_P(BankingDriverTest, InformationCommands)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    EXPECT_EQ(token_->GetTokenType(), 35u);
    uint8_t code[4];
    ASSERT_EQ(token_->GetCosVersion(code), CKR_OK);
    EXPECT_EQ(Bytes(code, code + 4), (Bytes{0x00, 0x14, 0x00, 0x00}));
    // A short answer keeps the filler.
    Emulator({"option", "card-code", "0014"});
    ASSERT_EQ(token_->GetCosVersion(code), CKR_OK);
    EXPECT_EQ(Bytes(code, code + 4), (Bytes{0x00, 0x14, 0xFF, 0xFF}));

    char name[16];
    // The filler shows how much is written: the name takes nine characters and the tenth is still
    // '#', so no terminating zero follows it.
    std::memset(name, '#', sizeof name);
    ASSERT_EQ(token_->GetModelName(name), CKR_OK);
    EXPECT_EQ(std::string(name, 10), "TravionT9#");
    // GetVersion reports success but leaves the first byte of the caller's buffer as it was.
    uint8_t version[2] = {0xAB, 0xCD};
    EXPECT_EQ(token_->GetVersion(version, nullptr, 0), CKR_OK);
    EXPECT_EQ(version[0], 0xAB);

    CK_ULONG count = 0;
    // The usual two calls of PKCS#11: a null list asks for the count, then a list of that size is
    // filled.
    ASSERT_EQ(token_->GetMechanismList(nullptr, &count), CKR_OK);
    ASSERT_EQ(count, 27u);
    std::vector<CK_MECHANISM_TYPE> list(count);
    ASSERT_EQ(token_->GetMechanismList(list.data(), &count), CKR_OK);
    EXPECT_EQ(count, 27u);
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    // One entry too few. The count is still set to the 27 needed, and the first entry keeps its
    // filler, so the list is not filled as far as it would go.
    std::vector<CK_MECHANISM_TYPE> small(26, 0xFFFF);
    count = 26;
    EXPECT_EQ(token_->GetMechanismList(small.data(), &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 27u);
    EXPECT_EQ(small[0], 0xFFFFu);
    CK_MECHANISM_INFO info{};
    EXPECT_EQ(token_->GetMechanismInfo(CKM_RSA_PKCS, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token_->GetMechanismInfo(CKM_SHA224, &info), CKR_MECHANISM_INVALID);
    ASSERT_EQ(token_->GetMechanismInfo(CKM_AES_KEY_GEN, &info), CKR_OK);
    EXPECT_EQ(info.ulMinKeySize, 128u);
    EXPECT_EQ(info.flags, static_cast<CK_FLAGS>(CKF_GENERATE));
}

TEST_P(BankingDriverTest, BasicCommandsAndTheAnswerRules)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    const uint8_t app[16] = "CORVALENT-QXPK";
    EXPECT_EQ(token_->SelectApplication(app, sizeof app), CKR_OK);
    const uint8_t other[16] = "NO-SUCH-APP";
    EXPECT_EQ(token_->SelectApplication(other, sizeof other), CKR_TOKEN_NOT_RECOGNIZED);

    // 17 bytes and the status word, which fit the 32 of the exchange only
    // unwrapped.
    uint8_t atr[32] = {};
    // The length is the buffer's size on the way in and the answer's on the way out. GetAtr counts
    // the status word as part of the answer: 17 + 2 = 19, with 0x90 at index 17.
    uint64_t atrLength = sizeof atr;
    ASSERT_EQ(token_->GetAtr(atr, &atrLength), CKR_OK);
    EXPECT_EQ(atrLength, 19u);
    EXPECT_EQ(atr[17], 0x90);
    EXPECT_EQ(token_->CancelOperation(), 0x9000);

    // ExchangeApdu returns the status word as its result and leaves it out of the data, so this
    // command, which is answered with a status word alone, gives a length of 0.
    const uint8_t cancel[] = {0x80, 0xFF, 0xFF, 0xFF, 0xFF};
    uint8_t data[8];
    uint64_t length = sizeof data;
    EXPECT_EQ(token_->ExchangeApdu(cancel, sizeof cancel, data, &length, 100000), 0x9000);
    EXPECT_EQ(length, 0u);
    const uint8_t challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    // An answer of 8 bytes for a buffer of 7 is refused, and the length tells the caller how many
    // are needed.
    length = 7;
    EXPECT_EQ(token_->ExchangeApdu(challenge, sizeof challenge, data, &length, 100000), kSwBufferTooSmall);
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(token_->Reserved7(), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(token_->Reserved52(), CKR_OK);
    EXPECT_EQ(token_->GetMaxKeyIndex(CKM_RSA_PKCS_KEY_PAIR_GEN), 0);
}

TEST_P(BankingDriverTest, FilesAreReadAndWrittenInTheTokensPieces)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    uint64_t size = 0;
    ASSERT_EQ(token_->SelectFileWithSize(0xA001, &size), CKR_OK);
    EXPECT_EQ(size, 474u);
    // Filled with a value other than 0, so the zeros checked at 57 and 74 must have come from the
    // read.
    std::vector<uint8_t> index(474, 0xEE);
    size_t mark = Log().size();
    ASSERT_EQ(token_->ReadBinary(0xA001, index.data(), 0, index.size()), CKR_OK);
    std::vector<std::string> reads = LinesOf("B0", mark);
    // 232 + 232 + 10 = 474. P1 and P2 carry the offset of the piece: 0, 0x00E8 = 232 and 0x01D0 =
    // 464.
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[0], "encrypted 80 B0 00 00 Lc=0 Le=232 9000");
    EXPECT_EQ(reads[1], "encrypted 80 B0 00 E8 Lc=0 Le=232 9000");
    EXPECT_EQ(reads[2], "encrypted 80 B0 01 D0 Lc=0 Le=10 9000");
    EXPECT_EQ(Log().back(), "encrypted 80 FC 02 00 Lc=0 Le=32 9000");
    // The serial, as the card's record gives it, over the header's field.
    EXPECT_EQ(std::string(index.begin() + 58, index.begin() + 74), "54390000000000B1");
    // The serial fills the 16 bytes from 58 to 73. The zeros on both sides show that writing it
    // does not spill over.
    EXPECT_EQ(index[57], 0x00);
    EXPECT_EQ(index[74], 0x00);

    ASSERT_EQ(token_->SelectFileWithSize(0xA002, &size), CKR_OK);
    std::vector<uint8_t> data(500);
    // As 13 is odd, the pattern repeats after 256 bytes and not sooner. Byte 232 is 200 where byte
    // 0 is 0, so pieces written to or read from the wrong offset would show.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 13);
    mark = Log().size();
    ASSERT_EQ(token_->UpdateBinary(0xA002, 0, data.data(), data.size()), CKR_OK);
    std::vector<std::string> writes = LinesOf("D6", mark);
    // 232 + 232 + 36 = 500, at the same offsets as the pieces of the index read.
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[1], "encrypted 80 D6 00 E8 Lc=232 Le=-0 9000");
    EXPECT_EQ(writes[2], "encrypted 80 D6 01 D0 Lc=36 Le=-0 9000");
    mark = Log().size();
    std::vector<uint8_t> back(294);
    ASSERT_EQ(token_->ReadBinary(0xA002, back.data(), 0, back.size()), CKR_OK);
    EXPECT_EQ(back, std::vector<uint8_t>(data.begin(), data.begin() + 294));
    reads = LinesOf("B0", mark);
    // This read is cut differently: the second piece stops at offset 256, 232 + 24, and the third
    // takes the last 38, making 294. In the index read above, the second piece ran across 256.
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[1], "encrypted 80 B0 00 E8 Lc=0 Le=24 9000");
    EXPECT_EQ(reads[2], "encrypted 80 B0 01 00 Lc=0 Le=38 9000");
    EXPECT_EQ(Log().size(), mark + 3); // no refresh after another file
    EXPECT_EQ(token_->ZoneToFileId(3), 0xFFFF);
}

TEST_P(BankingDriverTest, TheTokensOwnKeyIsReadAndParsed)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    mbedtls_rsa_context rsa;
    mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
    // Parsing works on what ReadDeviceKey has fetched, so before that call it returns false and
    // leaves the command to the caller.
    EXPECT_FALSE(token_->ParseDeviceKey(&rsa));
    ASSERT_EQ(token_->ReadDeviceKey(), CKR_OK);
    EXPECT_TRUE(token_->ParseDeviceKey(&rsa));
    EXPECT_EQ(mbedtls_rsa_get_len(&rsa), 128u);
    mbedtls_rsa_free(&rsa);
    EXPECT_EQ(LinesOf("E6").back(), "encrypted 80 E6 2F 01 Lc=0 Le=0 9000");
}

TEST_P(BankingDriverTest, TheUnlockedExchangeRunsWhileAnotherThreadHoldsTheToken)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    // The main thread holds the token from here until after the join.
    ASSERT_EQ(token_->BeginTransaction(), CKR_OK);
    uint16_t sw = 0;
    uint8_t data[8];
    uint64_t length = sizeof data;
    std::thread poll([&] {
        CApduCommand command(0x00, 0x84, 0x00, 0x00, 0, nullptr, 8);
        sw = token_->ExchangeApduUnlocked(&command, data, &length, nullptr, 0, 0, 100000);
    });
    // An exchange that waited for the transaction would keep this join from returning. The join
    // also orders the threads, so sw and length can be read without a lock.
    poll.join();
    EXPECT_EQ(token_->EndTransaction(), CKR_OK);
    EXPECT_EQ(sw, 0x9000);
    EXPECT_EQ(length, 8u);
}

// Another process's driver (its own bus connection and device lock) that
// connects while this one holds the device lock takes the interface only
// once it has the lock: this driver's commands are not refused meanwhile.
TEST_P(BankingDriverTest, AConnectingDriverClaimsTheInterfaceOnlyUnderTheDeviceLock)
{
    PlugAndConnect();
    ASSERT_EQ(token_->BeginTransaction(), CKR_OK);
    FakePacing otherPacing;
    std::unique_ptr<CBankingToken> other = Make(location_);
    // Replaces the fixture's pacing that Make set, so the pauses of one thread do not move the
    // clock of the other. otherPacing is declared before the driver and so outlives it.
    other->SetPacing(&otherPacing);
    // Starts as an error, so that a result which was not stored cannot pass for success.
    std::atomic<CK_RV> connected{CKR_GENERAL_ERROR};
    std::thread connecting([&] { connected = other->Connect(); });

    CProcessMutex probe;
    ASSERT_EQ(probe.Open(location_), kServiceOk);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // GETZCNT is the number of waiters for the semaphore to become zero. Once it is 1, the other
    // driver is blocked on the device lock and has not merely failed to start yet. The deadline
    // uses the real clock, as this waits for a real thread.
    while (semctl(static_cast<int>(probe.Id()), 0, GETZCNT) < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    // Asked again because the loop also ends at the deadline. The result goes to an EXPECT:
    // leaving the test while the thread is still joinable would end the process through
    // std::terminate.
    const bool waiting = semctl(static_cast<int>(probe.Id()), 0, GETZCNT) >= 1;
    EXPECT_TRUE(waiting) << "the connecting driver did not wait for the device lock within 10 s";

    uint8_t serial[8];
    EXPECT_EQ(token_->GetSerialNumber(serial), CKR_OK);
    // Must come before the join, since the connecting thread waits for the lock that this gives
    // back.
    EXPECT_EQ(token_->EndTransaction(), CKR_OK);
    connecting.join();
    EXPECT_EQ(connected.load(), CKR_OK);
    EXPECT_EQ(other->GetSerialNumber(serial), CKR_OK);
    EXPECT_EQ(token_->GetSerialNumber(serial), CKR_OK);
}

INSTANTIATE_TEST_SUITE_P(Transports, BankingDriverTest, ::testing::Values("mass", "hid"),
                         [](const auto &param) { return param.param; });

// A process that exits without C_Finalize runs its statics' destructors
// while the module's threads may still be in an exchange: the real clock
// must still answer them. Here an exit handler registered before the clock
// was first used runs after the statics made since.
TEST(BankingPacingTest, TheRealClockOutlivesTheStaticsAtExit)
{
    // A child process does the exiting, so the test runner survives and can judge the result. A
    // crash in the handler ends the child by a signal, which WIFEXITED tells from a normal exit.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        std::atexit([] {
            IBankingPacing &real = IBankingPacing::Real();
            real.Pause(std::chrono::microseconds(1));
            // _exit ends the child at once with the verdict, 0 for a running clock and 3
            // otherwise, before any remaining exit work of the copied test process.
            _exit(real.NowMs() > 0 ? 0 : 3);
        });
        // This use has to follow the registration above, because exit work runs in reverse order
        // of registration.
        IBankingPacing::Real().NowMs();
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

// A suite of its own, so that these tests can be instantiated for "mass" alone; the casts to
// CTokent9kZRKD rely on that.
class MassStorageFaultTest : public BankingDriverTest {};

TEST_P(MassStorageFaultTest, ShortDataPhasesDeliverWhatCameBeforeThem)
{
    ASSERT_NO_FATAL_FAILURE(Plug());
    // In the clear, so that a piece of the answer is still readable.
    Emulator({"fault", "status", "47", "6D00"});
    ASSERT_EQ(token_->Connect(), CKR_OK);
    // delivered is the number of answer bytes that get through before the fault. The short count
    // is the length reported, even when it is 0, and GetAtr still succeeds.
    struct Case {
        const char *fault;
        uint64_t delivered;
    } cases[] = {{"stall-after", 5}, {"short-data", 7}, {"short-data", 0}};
    for (const Case &c : cases) {
        Emulator({"fault", c.fault, std::to_string(c.delivered)});
        uint8_t atr[32] = {};
        uint64_t length = sizeof atr;
        ASSERT_EQ(token_->GetAtr(atr, &length), CKR_OK) << c.fault;
        EXPECT_EQ(length, c.delivered) << c.fault;
        if (c.delivered) {
            EXPECT_EQ(atr[0], 0x3B);
        }
        // The next exchange starts clean.
        length = sizeof atr;
        ASSERT_EQ(token_->GetAtr(atr, &length), CKR_OK);
        EXPECT_EQ(length, 19u);
    }
}

TEST_P(MassStorageFaultTest, ExclusiveAccessAtOpenReEnumerates)
{
    ASSERT_NO_FATAL_FAILURE(Plug());
    Emulator({"fault", "exclusive-device", "1"});
    ASSERT_EQ(token_->Connect(), CKR_OK);
    // One refused open costs one pause of a second or more before the device is tried again, and
    // the fake clock makes it free.
    EXPECT_EQ(pacing_.longPauses_, 1u);
    uint8_t serial[8];
    EXPECT_EQ(token_->GetSerialNumber(serial), CKR_OK);
}

TEST_P(MassStorageFaultTest, AnAbortedOrTimedOutFirstWriteReopensABoundedNumberOfTimes)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    auto *mass = static_cast<CTokent9kZRKD *>(token_.get());
    CApduCommand command(0x80, 0xEA, 0x00, 0x00, 0, nullptr, 8);
    uint8_t serial[8];
    // With one faulted write the exchange still ends in 9000: the driver reopens and sends the
    // command again, and the caller sees no error.
    for (const char *fault : {"cbw-aborted", "cbw-timeout"}) {
        Emulator({"fault", fault, "1"});
        uint64_t length = sizeof serial;
        EXPECT_EQ(mass->ExchangeApduUnlocked(&command, serial, &length, nullptr, 0, 0, 100000), 0x9000) << fault;
        EXPECT_EQ(serial[7], 0xB1);
    }
    // Here reopening does not help. That the call returns at all, with the transport failure word,
    // shows that the attempts are limited.
    Emulator({"fault", "cbw-aborted", "endless"});
    uint64_t length = sizeof serial;
    EXPECT_EQ(mass->ExchangeApduUnlocked(&command, serial, &length, nullptr, 0, 0, 100000), kSwTransportFailure);
    Emulator({"fault", "clear"});
    // Reopen kept the link: the token still understands the driver.
    length = sizeof serial;
    EXPECT_EQ(mass->ExchangeApduUnlocked(&command, serial, &length, nullptr, 0, 0, 100000), 0x9000);

    Emulator({"fault", "exclusive-interface", "endless"});
    EXPECT_EQ(mass->Reopen(), CKR_DEVICE_ERROR);
    // The counter runs from the start of the test, so the reopens after the faulted writes above
    // added no long pause to it.
    EXPECT_EQ(pacing_.longPauses_, 4u); // the first scan and three rescans
}

TEST_P(MassStorageFaultTest, AFailedStatusAfterAWholeAnswerFailsTheExchange)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    auto *mass = static_cast<CTokent9kZRKD *>(token_.get());
    // The status word alone, sealed to one block: the whole announced length.
    const uint8_t cancel[] = {0x80, 0xFF, 0xFF, 0xFF, 0xFF};
    // In Bulk-Only Transport, status 1 is a failed command and 2 a phase error. Either one fails
    // the exchange although its data arrived whole.
    for (uint8_t status : {1, 2}) {
        Emulator({"fault", "final-status", std::to_string(status)});
        uint8_t answer[8] = {};
        uint64_t length = sizeof answer;
        EXPECT_EQ(mass->BulkExchangeLocked(cancel, sizeof cancel, answer, &length, 100000), CKR_DEVICE_ERROR)
            << int(status);
    }
    uint8_t answer[8] = {};
    uint64_t length = sizeof answer;
    ASSERT_EQ(mass->BulkExchangeLocked(cancel, sizeof cancel, answer, &length, 100000), CKR_OK);
    // At this level the status word is still part of the answer, so the same command gives 2 bytes
    // here and 0 through ExchangeApdu.
    ASSERT_EQ(length, 2u);
    EXPECT_EQ(answer[0], 0x90);
}

TEST_P(MassStorageFaultTest, ARePlugIsAPowerOnWithANewLinkKey)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    auto *mass = static_cast<CTokent9kZRKD *>(token_.get());
    ASSERT_TRUE(emulator_.Unplug(location_));
    // Back at the same location, so the existing driver can reopen it as if nothing had changed.
    ASSERT_EQ(emulator_.Plug("mass", "b1"), location_);
    // Reopen keeps the old key, which the new power-on does not know:
    // before its first handshake the token has no link at all, after it
    // another key. The sealed block is random under either, so it is
    // mostly unparsed or badly padded, but now and then parses or pads by
    // chance: what holds is that the serial read never runs.
    const auto garbled = [](const std::string &line, const std::string &how) {
        // Accepts a line that starts with the given word and does not show the header of the
        // serial read, whatever the garbled bytes came to.
        return line.rfind(how + " ", 0) == 0 && line.find("80 EA 00 00") == std::string::npos;
    };
    ASSERT_EQ(mass->Reopen(), CKR_OK);
    uint8_t serial[8];
    EXPECT_EQ(token_->GetSerialNumber(serial), CKR_DEVICE_ERROR);
    EXPECT_PRED2(garbled, Log().back(), "clear");
    auto fresh = Make(location_);
    ASSERT_EQ(fresh->Connect(), CKR_OK);
    EXPECT_EQ(fresh->GetSerialNumber(serial), CKR_OK);
    // The handshake of the fresh driver has given the token a key that the old driver does not
    // hold, so its commands now fail under "encrypted" instead of "clear".
    EXPECT_EQ(token_->GetSerialNumber(serial), CKR_DEVICE_ERROR);
    EXPECT_PRED2(garbled, Log().back(), "encrypted");
    // The block the token could not read did not cost the fresh driver its link.
    EXPECT_EQ(fresh->GetSerialNumber(serial), CKR_OK);
}

// The emulated token's side of the wrappers, on the raw pipes: whatever
// it cannot take is answered with a failed status wrapper.
TEST_P(MassStorageFaultTest, AMalformedOrOutOfTurnWrapperGetsAFailedStatus)
{
    ASSERT_NO_FATAL_FAILURE(Plug());
    std::unique_ptr<IUsbDevice> device;
    // The bus takes the location as a number, and the string holds it in hexadecimal.
    ASSERT_EQ(CUsbBus::Instance().OpenDevice(static_cast<uint32_t>(std::stoul(location_, nullptr, 16)), &device),
              kUsbSuccess);
    ASSERT_EQ(device->Open(false), kUsbSuccess);
    std::unique_ptr<IUsbInterface> pipe;
    ASSERT_EQ(device->GetInterface(0, &pipe), kUsbSuccess);
    ASSERT_EQ(pipe->Open(), kUsbSuccess);
    // Writes a wrapper to pipe 2 and reads the status from pipe 1 straight away, with no data
    // phase between. A refusal must itself be well formed, with the right signature and tag,
    // before its status is returned.
    auto statusAfter = [&](const Bytes &cbw) {
        Bytes copy = cbw;
        EXPECT_EQ(pipe->WritePipe(2, copy.data(), static_cast<uint32_t>(copy.size()), 1000), kUsbSuccess);
        uint8_t csw[BulkOnlyCodec::kCswSize] = {};
        uint32_t size = sizeof csw;
        EXPECT_EQ(pipe->ReadPipe(1, csw, &size, 1000), kUsbSuccess);
        BulkOnlyCodec::Csw parsed;
        EXPECT_TRUE(BulkOnlyCodec::ParseCsw(csw, size, &parsed));
        EXPECT_TRUE(parsed.signatureOk);
        EXPECT_EQ(parsed.tag, BulkOnlyCodec::kTag);
        return int(parsed.status);
    };
    Bytes good(BulkOnlyCodec::kCbwSize);
    // A valid wrapper announcing 5 bytes to the token. Each case changes one byte of it, so the
    // refusal can be put down to that byte.
    BulkOnlyCodec::BuildCbw(5, BulkOnlyCodec::kFlagsOut, good.data());
    struct Case {
        const char *name;
        size_t at;
        uint8_t value;
    } cases[] = {{"signature", 3, 'X'}, {"tag", 4, 0x45},         {"LUN", 13, 1},     {"block length", 14, 0x0C},
                 {"block", 16, 'k'},    {"flags", 12, 0x40},      {"length 0", 8, 0}, {"block tail", 30, 1}};
    for (const Case &c : cases) {
        Bytes bad = good;
        bad[c.at] = c.value;
        EXPECT_EQ(statusAfter(bad), 1) << c.name;
    }
    EXPECT_EQ(statusAfter(Bytes(good.begin(), good.end() - 1)), 1) << "short";
    // An answer asked for before any command phase.
    Bytes answerFirst(BulkOnlyCodec::kCbwSize);
    BulkOnlyCodec::BuildCbw(32, BulkOnlyCodec::kFlagsIn, answerFirst.data());
    EXPECT_EQ(statusAfter(answerFirst), 1);
    // Interface and device are closed before the driver connects, which needs to open them itself.
    pipe->Close();
    device->Close();

    // The token still serves a driver afterwards.
    ASSERT_EQ(token_->Connect(), CKR_OK);
    uint8_t serial[8];
    EXPECT_EQ(token_->GetSerialNumber(serial), CKR_OK);
    // Nor is an answer asked for a second time.
    pipe.reset();
    ASSERT_EQ(CUsbBus::Instance().OpenDevice(static_cast<uint32_t>(std::stoul(location_, nullptr, 16)), &device),
              kUsbSuccess);
    ASSERT_EQ(device->Open(false), kUsbSuccess);
    ASSERT_EQ(device->GetInterface(0, &pipe), kUsbSuccess);
    ASSERT_EQ(pipe->Open(), kUsbSuccess);
    // The driver has already collected the answer to its serial read, so there is nothing left to
    // ask for.
    EXPECT_EQ(statusAfter(answerFirst), 1);
    pipe->Close();
    device->Close();
}

INSTANTIATE_TEST_SUITE_P(Mass, MassStorageFaultTest, ::testing::Values("mass"));

class HidFaultTest : public BankingDriverTest {};

TEST_P(HidFaultTest, NotReadyPacketsAreWaitedOutUntilTheTimeOut)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    Emulator({"fault", "not-ready", "3"});
    uint8_t serial[8];
    ASSERT_EQ(token_->GetSerialNumber(serial), CKR_OK);
    // The exact count also shows that connecting needed no pause: one for each of the three
    // not-ready packets.
    EXPECT_EQ(pacing_.pauses_, 3u);

    // Each pause now counts as a second, which brings the time-out within reach in about a hundred
    // pauses.
    pacing_.stepMs_ = 1000;
    Emulator({"fault", "not-ready", "endless"});
    EXPECT_EQ(token_->GetSerialNumber(serial), CKR_DEVICE_ERROR);
    EXPECT_LE(pacing_.pauses_, 3u + 101u);
}

TEST_P(HidFaultTest, ATokenThatNeverGetsReadyFailsItsConnectionWithinTheBound)
{
    Plug();
    pacing_.stepMs_ = 1000;
    Emulator({"fault", "not-ready", "endless"});
    // Told apart from other failures, so that the slot does not ask again.
    EXPECT_EQ(token_->Connect(), CKR_VENDOR_TOKEN_TIMEOUT);
    // At one second a pause, the whole connection may take no more pauses than its limit has
    // seconds, plus one.
    EXPECT_LE(pacing_.pauses_, CBankingToken::kConnectTimeoutMs / 1000 + 1);
    Emulator({"fault", "clear"});
    EXPECT_EQ(token_->Connect(), CKR_OK);
}

TEST_P(HidFaultTest, ARepeatedPacketFailsTheExchangeAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    ASSERT_EQ(token_->SelectFile(0xA002), CKR_OK);
    // 100 bytes and the status word come in two packets.
    uint8_t data[100];
    // A single repeat already fails the read, so the driver does not skip the copy and go on. The
    // read after the fault is cleared shows that nothing left over spoils the next exchange.
    for (const char *count : {"1", "endless"}) {
        Emulator({"fault", "repeat-packet", count});
        EXPECT_EQ(token_->ReadBinary(0xA002, data, 0, sizeof data), CKR_DEVICE_ERROR) << count;
        Emulator({"fault", "clear"});
        EXPECT_EQ(token_->ReadBinary(0xA002, data, 0, sizeof data), CKR_OK) << count;
    }
}

TEST_P(HidFaultTest, AnInterfaceThatWillNotOpenIsRescannedABoundedNumberOfTimes)
{
    ASSERT_NO_FATAL_FAILURE(Plug());
    Emulator({"fault", "exclusive-interface", "3"});
    ASSERT_EQ(token_->Connect(), CKR_OK);
    // Needed before the second part: Connect on a connected driver returns CKR_OK without opening
    // anything.
    token_->Disconnect();
    Emulator({"fault", "exclusive-interface", "endless"});
    EXPECT_EQ(token_->Connect(), CKR_DEVICE_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Hid, HidFaultTest, ::testing::Values("hid"));

} // namespace
