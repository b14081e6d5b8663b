// The vendor operations of the auxiliary list as a client meets them:
// the module loaded with dlopen, over an emulated token of each model.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "AuxTokenFixture.h"
#include "drivers/DeviceInfo.h"
#include "drivers/PinInfo.h"
#include "support/ModuleLoader.h"
#include "support/SpawnedProcess.h"
#include "support/TokenEmulator.h"
#include "support/WaitForToken.h"

namespace {

// Checks return codes, output buffers and the card's command log, because a wrong answer may show
// in just one of them. One fixture stops at loading the module, so its tests choose whether to
// initialise it and whether to plug a token. The other plugs a token of the parameter's model,
// initialises the module and waits for slot 1 to list it. Its tear-down runs in reverse: stop the
// emulator, wait for an empty slot, then finalise. Many tests give an output a value the module
// should not return, so that a call which writes nothing is noticed.
constexpr CK_SLOT_ID kSlot = 1;
// Slot 1 exists even when it is empty, while this number belongs to no slot. The two cases can
// therefore give different codes.
constexpr CK_SLOT_ID kNoSlot = 77;

// The label field is blank-padded and has no terminator, so the length is given. A string built
// from the pointer alone would run on into the next field.
std::string Label(const CK_TOKEN_INFO &info) { return std::string(reinterpret_cast<const char *>(info.label), 32); }

// The text must have at most 32 characters. "Renamed" has 7 and gets 25 blanks; with 33, the
// unsigned subtraction would wrap to a huge count and the string constructor would throw.
std::string Padded(const std::string &text) { return text + std::string(32 - text.size(), ' '); }

// The first byte is the lowest: 03 80 00 00 gives 0x8003.
uint32_t LittleEndian(const uint8_t word[4])
{
    // The top byte is widened to unsigned before its shift, since FF moved up 24 bits does not fit
    // a signed int. The other three bytes stay below 2^24.
    return word[0] | (word[1] << 8) | (word[2] << 16) | (static_cast<uint32_t>(word[3]) << 24);
}

// The operations' answers before any token is involved.
class AuxOperations : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so no test calls through a null
        // list.
        ASSERT_TRUE(module_.Loaded());
        aux_ = module_.Aux();
    }
    ModuleLoader module_;
    AUX_FUNC_LIST *aux_ = nullptr;
};

// One token of the test's model in slot 1: a personalised first model, or a
// banking token whose index file holds an empty store.
class AuxOnToken : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(module_.Loaded());
        aux_ = module_.Aux();
        location_ = PlugStoreToken(emulator_, GetParam(), "31");
        ASSERT_FALSE(location_.empty());
        ASSERT_EQ(module_->C_Initialize(nullptr), CKR_OK);
        // Zero is not the expected slot, so the comparison below also shows that the wait filled
        // in the number. The tests then use kSlot directly.
        CK_SLOT_ID slot = 0;
        ASSERT_EQ(WaitForToken(module_.Functions(), &slot), CKR_OK) << "the module never listed the token";
        ASSERT_EQ(slot, kSlot);
    }
    void TearDown() override
    {
        // The order matters: the count can fall to 0 once the emulator has stopped, and the wait
        // asks the module, which must still be initialised.
        emulator_.Stop();
        // The next test meets an empty slot.
        EXPECT_EQ(WaitForTokenCount(module_.Functions(), 0), CKR_OK) << "the module still lists the stopped token";
        FinaliseModule(module_.Functions());
    }
    // Any model other than "k7" counts as banking, so a model added to the list at the end takes
    // the banking expectations unless this changes.
    bool Banking() const { return GetParam() != "k7"; }

    // Uses EXPECT because a fatal assertion cannot stand in a function that returns a value. On
    // failure the caller may get the zeroed record, whose label matches no padded text.
    CK_TOKEN_INFO TokenInfo()
    {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(module_->C_GetTokenInfo(kSlot, &info), CKR_OK);
        return info;
    }

    // Commands in the card's log that begin with the header, in either
    // card's log format.
    size_t Sent(const std::string &header)
    {
        // The header is looked for anywhere in a line, since a log format may put a word before
        // it. A line counts once, and the header must be spelled as the log has it, in upper-case
        // hex with blanks.
        size_t n = 0;
        for (const std::string &line : emulator_.Log(location_))
            n += line.find(header) != std::string::npos ? 1 : 0;
        return n;
    }

    TokenEmulator emulator_;
    ModuleLoader module_;
    AUX_FUNC_LIST *aux_ = nullptr;
    std::string location_;
};

// Ends the test names with the model instead of an index. gtest wants these suffixes unique and
// free of blanks and dashes.
std::string ModelName(const ::testing::TestParamInfo<std::string> &info) { return info.param; }

} // namespace

TEST_F(AuxOperations, ReservedAndNopAnswerBeforeInitialize)
{
    // C_Initialize has not been called, and yet the answer is not CKR_CRYPTOKI_NOT_INITIALIZED:
    // these two entries answer without regard to it.
    EXPECT_EQ(aux_->E_Reserved4(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(aux_->E_Nop(nullptr, nullptr), CKR_OK);
}

// Null pointers are refused first; an unknown slot answers as each
// operation has it; an empty slot has no token.
TEST_F(AuxOperations, BadInputsUnknownAndEmptySlots)
{
    ASSERT_EQ(module_->C_Initialize(nullptr), CKR_OK);
    // Starts with bytes other than FF, so the check after the table proves that the failed reads
    // overwrote them.
    uint8_t word[4] = {1, 2, 3, 4};
    PinInfo pin{};
    DeviceInfo device{};
    CK_ULONG value = 0;
    uint8_t apdu[] = {0x80, 0x7E, 0x00, 0x00};
    CK_SLOT_ID slotOut = 0;
    CK_ULONG event = 0, parameter = 0;
    CK_BYTE credential[] = {'1', '2', '3', '4', '5', '6'};
    uint8_t params[96] = {};
    // Each length serves one path: noState is filled by a call without a buffer, shortLength is
    // below the 8 bytes needed, and fullLength is enough, so that the missing token is what gets
    // reported.
    CK_ULONG cacheState = 0, noState = 0, shortLength = 4, fullLength = 8;
    // The calls run while the array is being built, in the order of the rows, and the loop below
    // just compares. Rows share variables and the lock row must precede its unlock, so moving a
    // row can change results.
    struct Case {
        const char *what;
        CK_RV got;
        CK_RV expected;
    } cases[] = {
        {"label null", aux_->E_SetTokenLabel(kSlot, 0, 0, 0, nullptr), CKR_ARGUMENTS_BAD},
        {"status null", aux_->E_GetTokenStatus(kSlot, nullptr), CKR_ARGUMENTS_BAD},
        {"device info null", aux_->E_GetTokenDeviceInfo(kSlot, nullptr), CKR_ARGUMENTS_BAD},
        {"state word null", aux_->E_GetTokenStateWord(kSlot, nullptr), CKR_ARGUMENTS_BAD},
        {"tries of no session", aux_->E_GetPinRetryCount(1234, CKU_USER, &value), CKR_SESSION_HANDLE_INVALID},
        {"wait, flags 2", aux_->E_WaitForSlotEventEx(2, &slotOut, &event, &parameter, nullptr), CKR_ARGUMENTS_BAD},
        {"wait, null slot", aux_->E_WaitForSlotEventEx(CKF_DONT_BLOCK, nullptr, &event, &parameter, nullptr),
         CKR_ARGUMENTS_BAD},
        {"wait, null event", aux_->E_WaitForSlotEventEx(CKF_DONT_BLOCK, &slotOut, nullptr, &parameter, nullptr),
         CKR_ARGUMENTS_BAD},
        {"wait, null parameter", aux_->E_WaitForSlotEventEx(CKF_DONT_BLOCK, &slotOut, &event, nullptr, nullptr),
         CKR_ARGUMENTS_BAD},
        {"wait, reserved set", aux_->E_WaitForSlotEventEx(CKF_DONT_BLOCK, &slotOut, &event, &parameter, &value),
         CKR_ARGUMENTS_BAD},
        {"re-creation null", aux_->E_ReinitTokenStore(kSlot, nullptr), CKR_ARGUMENTS_BAD},
        {"erase null", aux_->E_EraseToken(kSlot, nullptr, 6), CKR_ARGUMENTS_BAD},
        {"erase length 0", aux_->E_EraseToken(kSlot, credential, 0), CKR_ARGUMENTS_BAD},
        {"cache state, flag false", aux_->E_GetLoginCacheState(kSlot, CK_FALSE, &cacheState, &value),
         CKR_ARGUMENTS_BAD},
        {"cache state, null length", aux_->E_GetLoginCacheState(kSlot, CK_TRUE, &cacheState, nullptr),
         CKR_ARGUMENTS_BAD},
        {"cache state, length asked", aux_->E_GetLoginCacheState(kSlot, CK_TRUE, nullptr, &noState), CKR_OK},
        {"cache state, length 4", aux_->E_GetLoginCacheState(kSlot, CK_TRUE, &cacheState, &shortLength),
         CKR_BUFFER_TOO_SMALL},
        {"dialog change, no session", aux_->E_ChangeUserPinWithDialog(1234), CKR_SESSION_HANDLE_INVALID},

        {"label, no slot", aux_->E_SetTokenLabel(kNoSlot, 0, 0, 0, "x"), CKR_SLOT_ID_INVALID},
        {"status, no slot", aux_->E_GetTokenStatus(kNoSlot, &pin), CKR_SLOT_ID_INVALID},
        {"set time-out, no slot", aux_->E_SetLoginCacheTimeout(kNoSlot, 5), CKR_SLOT_ID_INVALID},
        {"get time-out, no slot", aux_->E_GetLoginCacheTimeout(kNoSlot, &value), CKR_SLOT_ID_INVALID},
        {"device info, no slot", aux_->E_GetTokenDeviceInfo(kNoSlot, &device), CKR_SLOT_ID_INVALID},
        {"state word, no slot", aux_->E_GetTokenStateWord(kNoSlot, word), CKR_SLOT_ID_INVALID},
        {"lock, no slot", aux_->E_LockSlot(kNoSlot), CKR_TOKEN_NOT_PRESENT},
        {"unlock, no slot", aux_->E_UnlockSlot(kNoSlot), CKR_TOKEN_NOT_PRESENT},
        {"raw, no slot", aux_->E_SendVendorCommand(kNoSlot, apdu, 4, nullptr, nullptr, 0, nullptr, 0),
         CKR_TOKEN_NOT_PRESENT},
        {"re-creation, no slot", aux_->E_ReinitTokenStore(kNoSlot, params), CKR_TOKEN_NOT_PRESENT},
        {"erase, no slot", aux_->E_EraseToken(kNoSlot, credential, 6), CKR_SLOT_ID_INVALID},
        {"cache state, no slot", aux_->E_GetLoginCacheState(kNoSlot, CK_TRUE, &cacheState, &value),
         CKR_SLOT_ID_INVALID},

        {"label, empty slot", aux_->E_SetTokenLabel(kSlot, 0, 0, 0, "x"), CKR_TOKEN_NOT_PRESENT},
        {"status, empty slot", aux_->E_GetTokenStatus(kSlot, &pin), CKR_TOKEN_NOT_PRESENT},
        {"set time-out, empty slot", aux_->E_SetLoginCacheTimeout(kSlot, 5), CKR_TOKEN_NOT_PRESENT},
        {"get time-out, empty slot", aux_->E_GetLoginCacheTimeout(kSlot, &value), CKR_TOKEN_NOT_PRESENT},
        {"device info, empty slot", aux_->E_GetTokenDeviceInfo(kSlot, &device), CKR_TOKEN_NOT_PRESENT},
        {"state word, empty slot", aux_->E_GetTokenStateWord(kSlot, word), CKR_TOKEN_NOT_PRESENT},
        {"raw, empty slot", aux_->E_SendVendorCommand(kSlot, apdu, 4, nullptr, nullptr, 0, nullptr, 0),
         CKR_TOKEN_NOT_PRESENT},
        {"re-creation, empty slot", aux_->E_ReinitTokenStore(kSlot, params), CKR_TOKEN_NOT_PRESENT},
        {"erase, empty slot", aux_->E_EraseToken(kSlot, credential, 6), CKR_TOKEN_NOT_PRESENT},
        {"cache state, empty slot", aux_->E_GetLoginCacheState(kSlot, CK_TRUE, &cacheState, &fullLength),
         CKR_TOKEN_NOT_PRESENT},
        // The empty slot can still be held and let go.
        {"lock, empty slot", aux_->E_LockSlot(kSlot), CKR_OK},
        {"unlock, empty slot", aux_->E_UnlockSlot(kSlot), CKR_OK},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.expected) << c.what;
    EXPECT_EQ(LittleEndian(word), 0xFFFFFFFFu) << "a failed state-word read leaves FF FF FF FF";
    // Asking with a null buffer gives the needed size, and the short length of 4 is raised to 8.
    // Both were answered over an empty slot, so the size is settled before a token is required.
    EXPECT_EQ(noState, 8u);
    EXPECT_EQ(shortLength, 8u);
}

// The new label is read back through the standard C_GetTokenInfo, so both interfaces must see the
// same store. No session is opened and no PIN is given for the write.
TEST_P(AuxOnToken, LabelIsWrittenToTheStore)
{
    ASSERT_EQ(aux_->E_SetTokenLabel(kSlot, 0, 0, 0, "Renamed"), CKR_OK);
    EXPECT_EQ(Label(TokenInfo()), Padded("Renamed"));
    // Longer labels are cut to the field.
    const std::string longer(40, 'L');
    ASSERT_EQ(aux_->E_SetTokenLabel(kSlot, 0, 0, 0, longer.c_str()), CKR_OK);
    EXPECT_EQ(Label(TokenInfo()), std::string(32, 'L'));
}

TEST_P(AuxOnToken, LoginCacheTimeoutRoundTripsModulo2To32)
{
    CK_ULONG value = 99;
    ASSERT_EQ(aux_->E_SetLoginCacheTimeout(kSlot, 1500), CKR_OK);
    ASSERT_EQ(aux_->E_GetLoginCacheTimeout(kSlot, &value), CKR_OK);
    EXPECT_EQ(value, 1500u);
    // The value is 0x100001234; its low 32 bits, 0x1234, are what comes back, and the set call
    // still reports success. The shift needs a CK_ULONG of 64 bits.
    ASSERT_EQ(aux_->E_SetLoginCacheTimeout(kSlot, (CK_ULONG{1} << 32) + 0x1234), CKR_OK);
    ASSERT_EQ(aux_->E_GetLoginCacheTimeout(kSlot, &value), CKR_OK);
    EXPECT_EQ(value, 0x1234u);
    EXPECT_EQ(aux_->E_GetLoginCacheTimeout(kSlot, nullptr), CKR_ARGUMENTS_BAD);
}

TEST_P(AuxOnToken, StateWordIsTheCardsAndAFailedReadLeavesFF)
{
    uint8_t word[4] = {};
    ASSERT_EQ(aux_->E_GetTokenStateWord(kSlot, word), CKR_OK);
    EXPECT_EQ(LittleEndian(word), Banking() ? 0x1400u : 0x8003u);

    // The fault is set after the good read, so both outcomes are seen on the same token.
    ASSERT_TRUE(emulator_.FailNth(location_, "FC", 1, "6F00"));
    // Clears the good answer first: the FF bytes checked below must then come from the failing
    // call.
    std::memset(word, 0, sizeof word);
    EXPECT_NE(aux_->E_GetTokenStateWord(kSlot, word), CKR_OK);
    EXPECT_EQ(LittleEndian(word), 0xFFFFFFFFu);
}

TEST_P(AuxOnToken, DeviceInfoReportsTheApplicationAtrAndSerial)
{
    DeviceInfo info{};
    ASSERT_EQ(aux_->E_GetTokenDeviceInfo(kSlot, &info), CKR_OK);
    EXPECT_EQ(info.ApplicationKind, kApplicationPresent);
    // Packed fields are read by value.
    const uint64_t atrLength = info.AtrLength, serialLength = info.SerialLength;
    EXPECT_GT(atrLength, 0u);
    EXPECT_LE(atrLength, sizeof info.Atr);
    EXPECT_EQ(serialLength, 8u);
    // The record was zeroed before the call, so eight zero bytes would mean that the serial was
    // never filled in.
    EXPECT_NE(std::vector<uint8_t>(info.SerialNumber, info.SerialNumber + 8), std::vector<uint8_t>(8, 0));
}

TEST_P(AuxOnToken, StatusHasTheRetryBytesAndTheStoresFlags)
{
    PinInfo pin{};
    ASSERT_EQ(aux_->E_GetTokenStatus(kSlot, &pin), CKR_OK);
    const uint64_t flags = pin.TokenFlags;
    // The vendor status and C_GetTokenInfo must report the same flags, bit for bit.
    EXPECT_EQ(flags, TokenInfo().flags);
    EXPECT_NE(flags & CKF_TOKEN_INITIALIZED, 0u);
    // Exact counts are checked for the first model alone; a banking token is held just to the
    // bound below, tries left not above the maximum.
    if (!Banking()) {
        EXPECT_EQ(pin.UserTriesLeft, VARNEX_TEST_USER_TRIES);
        EXPECT_EQ(pin.SoTriesLeft, VARNEX_TEST_SO_TRIES);
    }
    EXPECT_LE(pin.UserTriesLeft, pin.UserMaxTries);
}

TEST_P(AuxOnToken, PinTriesThroughASession)
{
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    ASSERT_EQ(module_->C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    CK_ULONG tries = 99;
    EXPECT_EQ(aux_->E_GetPinRetryCount(session, CKU_USER, nullptr), CKR_ARGUMENTS_BAD);
    // Handle far from the one just opened, so it names no session. The row above has a good handle
    // and a null output, which keeps the two refusals apart.
    EXPECT_EQ(aux_->E_GetPinRetryCount(session + 1000, CKU_USER, &tries), CKR_SESSION_HANDLE_INVALID);
    ASSERT_EQ(aux_->E_GetPinRetryCount(session, CKU_USER, &tries), CKR_OK);
    // The emulated banking card starts with its retry byte 55.
    EXPECT_EQ(tries, Banking() ? 5u : static_cast<CK_ULONG>(VARNEX_TEST_USER_TRIES));
}

// The count takes no slot lock, so a removal can detach the driver while
// the question is on its way to the card: the answer is an error, never a
// freed driver.
TEST_P(AuxOnToken, PinTriesAskedWhileTheTokenIsPulled)
{
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    ASSERT_EQ(module_->C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    ASSERT_EQ(emulator_.Run({"fault", location_, "delay", "1500"}), 0);
    // The future is declared after the session it captures by reference, and its destructor waits
    // for the thread. A failed assertion below therefore cannot leave the thread with a dangling
    // reference.
    auto asked = std::async(std::launch::async, [&] {
        CK_ULONG tries = 0;
        return aux_->E_GetPinRetryCount(session, CKU_USER, &tries);
    });
    // The 300 ms let the question set out, and the card's delay of 1500 ms keeps it unanswered, so
    // the unplug falls in between. Shortening the delay or lengthening the sleep could let the
    // call finish first.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(emulator_.Unplug(location_));
    EXPECT_TRUE(TokenLeaves(module_.Functions(), kSlot));
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Any error will do, since which one comes back depends on how far the call had got.
    EXPECT_NE(asked.get(), CKR_OK);
}

// The raw command reaches the card as the client framed it, and its answer
// comes back; what the parser refuses is never sent.
TEST_P(AuxOnToken, VendorCommandReachesTheCard)
{
    // Empties the log so that the counts at the end cover this test's commands alone.
    ASSERT_TRUE(emulator_.ClearLog(location_));
    uint8_t echo[] = {0x80, 0x7E, 0x00, 0x00, 0x03, 0x0A, 0x0B, 0x0C};
    uint8_t response[16] = {};
    // Goes in as the room in the buffer, 16, and comes back as the answer's length, 3: the data
    // without the two status bytes. It is set again before the next call for that reason.
    CK_ULONG length = sizeof response;
    ASSERT_EQ(aux_->E_SendVendorCommand(kSlot, echo, sizeof echo, response, &length, 0, nullptr, 0), CKR_OK);
    ASSERT_EQ(length, 3u);
    EXPECT_EQ(std::vector<uint8_t>(response, response + 3), std::vector<uint8_t>({0x0A, 0x0B, 0x0C}));

    uint8_t badLength[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    length = sizeof response;
    EXPECT_EQ(aux_->E_SendVendorCommand(kSlot, badLength, sizeof badLength, response, &length, 0, nullptr, 0),
              CKR_ARGUMENTS_BAD);
    // Mode 1 without a key is refused before anything is sent.
    EXPECT_EQ(aux_->E_SendVendorCommand(kSlot, echo, sizeof echo, response, &length, 1, nullptr, 0),
              CKR_ARGUMENTS_BAD);
    // The echo command was handed over twice, in mode 0 and in mode 1. A count of 1 shows that the
    // mode 1 call never reached the card.
    EXPECT_EQ(Sent("80 7E 00 00"), 1u);
    EXPECT_EQ(Sent("00 84 00 00"), 0u);
}

// A held slot keeps every other thread out until its holder lets it go; a
// thread that does not hold it cannot release it.
TEST_P(AuxOnToken, LockedSlotWaitsForItsHolder)
{
    ASSERT_EQ(aux_->E_LockSlot(kSlot), CKR_OK);
    // The holder's own calls take the lock again.
    ASSERT_EQ(aux_->E_LockSlot(kSlot), CKR_OK);
    // Would hang here if a call from the holding thread had to wait for its own lock.
    TokenInfo();

    auto other = std::async(std::launch::async, [&] {
        CK_TOKEN_INFO info{};
        return module_->C_GetTokenInfo(kSlot, &info);
    });
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // The foreign release answers CKR_OK but changes nothing. The holder has locked twice, so its
    // first release leaves one hold and the other thread still waits; had the foreign one counted,
    // the slot would be free by then. These checks are not fatal, because leaving early would keep
    // the slot held while the future's destructor waits for the blocked thread.
    EXPECT_EQ(std::async(std::launch::async, [&] { return aux_->E_UnlockSlot(kSlot); }).get(), CKR_OK);
    EXPECT_EQ(aux_->E_UnlockSlot(kSlot), CKR_OK);
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

    EXPECT_EQ(aux_->E_UnlockSlot(kSlot), CKR_OK);
    ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(other.get(), CKR_OK);
}

INSTANTIATE_TEST_SUITE_P(Models, AuxOnToken, ::testing::Values("k7", "mass", "hid"), ModelName);

// A token whose store cannot be read still tells its state word and device
// record, which is what the insertion agent needs of it; its store settings
// are out of reach.
TEST_F(AuxOperations, TokenWithoutStoreStillAnswersItsStateWord)
{
    TokenEmulator emulator;
    // Plugged without the personalising step that PlugStoreToken adds for this model, which leaves
    // the token without a readable store.
    ASSERT_FALSE(emulator.Plug("k7", "32").empty());
    ASSERT_EQ(module_->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(WaitForTokenCount(module_.Functions(), 1), CKR_OK) << "the slot never showed the token";
    CK_TOKEN_INFO info{};
    // Confirms the starting point: the slot counts a token, but the standard call does not
    // recognise it.
    ASSERT_EQ(module_->C_GetTokenInfo(kSlot, &info), CKR_TOKEN_NOT_RECOGNIZED);

    uint8_t word[4] = {};
    EXPECT_EQ(aux_->E_GetTokenStateWord(kSlot, word), CKR_OK);
    EXPECT_EQ(LittleEndian(word), 0x8003u);
    DeviceInfo device{};
    EXPECT_EQ(aux_->E_GetTokenDeviceInfo(kSlot, &device), CKR_OK);
    // A token is plugged, yet the operations that need the store answer as if the slot were empty.
    // Clients cannot tell the two cases apart by this code.
    EXPECT_EQ(aux_->E_SetTokenLabel(kSlot, 0, 0, 0, "x"), CKR_TOKEN_NOT_PRESENT);
    CK_ULONG timeout = 0;
    EXPECT_EQ(aux_->E_GetLoginCacheTimeout(kSlot, &timeout), CKR_TOKEN_NOT_PRESENT);
    PinInfo pin{};
    EXPECT_EQ(aux_->E_GetTokenStatus(kSlot, &pin), CKR_TOKEN_NOT_PRESENT);
    // This fixture has no tear-down of its own, so the test empties the slot itself before the
    // next one starts.
    emulator.Stop();
    EXPECT_EQ(WaitForTokenCount(module_.Functions(), 0), CKR_OK) << "the module still lists the stopped token";
}
