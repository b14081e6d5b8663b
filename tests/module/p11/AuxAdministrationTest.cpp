// The vendor operations that administer a token (store re-creation, erase,
// the login cache's state, the PIN change in the dialog window) as a
// client meets them: the module loaded with dlopen beside the dialog
// framework's scripted stand-in, over an emulated token of each model,
// with a second process (the peer) that watches the events.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "AuxTokenFixture.h"
#include "support/WaitForToken.h"
#include "TestTokenSettings.h"
#include "drivers/DeviceInfo.h"
#include "slots/SlotEventCode.h"
#include "store/StoreInitParams.h"
#include "support/ModuleLoader.h"
#include "support/peer/PeerProcess.h"
#include "support/standin/FrmStandIn.h"

namespace {

using Words = std::vector<std::string>;
using Codes = std::vector<CK_ULONG>;

constexpr CK_SLOT_ID kSlot = 1;
const std::string kUserPin = VARNEX_TEST_USER_PIN;

// The codes of the administration events (store re-creation, token
// initialisation, erase) among others.
bool IsAdministration(CK_ULONG code) { return code >= kEventReinitStoreBegin && code <= kEventEraseTokenFailed; }

Codes Triple(uint32_t begin, bool success) { return {begin, begin + (success ? 1u : 2u)}; }

std::string Padded(const std::string &text) { return text + std::string(32 - text.size(), ' '); }

class AuxAdministration : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(module_.Loaded());
        aux_ = module_.Aux();
        location_ = PlugStoreToken(emulator_, GetParam(), "41");
        ASSERT_FALSE(location_.empty());
        ASSERT_EQ(module_->C_Initialize(nullptr), CKR_OK);
        CK_SLOT_ID slot = 0;
        ASSERT_EQ(WaitForToken(module_.Functions(), &slot), CKR_OK) << "the module never listed the token";
        ASSERT_EQ(slot, kSlot);
        // From now on this process collects its extended events.
        OwnEvents();
    }
    void TearDown() override
    {
        emulator_.Stop();
        // The next test meets an empty slot.
        EXPECT_EQ(WaitForTokenCount(module_.Functions(), 0), CKR_OK) << "the module still lists the stopped token";
        FinaliseModule(module_.Functions());
    }
    bool Banking() const { return GetParam() != "k7"; }

    // A second process with the module on the same token, collecting the
    // slot's extended events from now on.
    void StartWatcher()
    {
        ASSERT_TRUE(watcher_.Start());
        ASSERT_EQ(watcher_.CallOk("p11-init"), Words{"0"});
        ASSERT_EQ(CallOkUntil(watcher_, "store-use 1", {"1", "1"}), (Words{"1", "1"}));
        while (watcher_.CallOk("slot-wait-ex nb").at(0) == "0") {
        }
    }

    // The watcher's administration events up to and with `last` (at most
    // 10 s).
    Codes WatcherEventsUntil(CK_ULONG last)
    {
        Codes seen;
        for (int i = 0; i < 200; ++i) {
            Words event = watcher_.CallOk("slot-wait-ex nb");
            if (event.size() == 4 && event[0] == "0") {
                const CK_ULONG code = std::stoul(event[2]);
                if (IsAdministration(code))
                    seen.push_back(code);
                if (code == last)
                    break;
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return seen;
    }

    // The watcher's answer on the token ("RV FLAGS LABEL", blanks of the
    // label as '_') once it is the wanted one (at most 10 s), else its last.
    template <typename Wanted>
    Words WatcherTokenUntil(Wanted wanted)
    {
        Words token;
        for (int i = 0; i < 200; ++i) {
            token = watcher_.CallOk("obj-token 1");
            if (token.size() == 3 && wanted(token))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return token;
    }

    // The watcher's view of the token's label once it is the expected one,
    // else its last ("" when it read none).
    std::string WatcherLabel(std::string expected)
    {
        expected.resize(32, ' ');
        std::replace(expected.begin(), expected.end(), ' ', '_');
        const Words token = WatcherTokenUntil([&](const Words &t) { return t[0] == "0" && t[2] == expected; });
        return token.size() == 3 && token[0] == "0" ? token[2] : std::string();
    }

    // The administration events queued in this process.
    Codes OwnEvents()
    {
        Codes seen;
        CK_SLOT_ID slot = 0;
        CK_ULONG code = 0, parameter = 0;
        while (aux_->E_WaitForSlotEventEx(CKF_DONT_BLOCK, &slot, &code, &parameter, nullptr) == CKR_OK)
            if (IsAdministration(code))
                seen.push_back(code);
        return seen;
    }

    CK_SESSION_HANDLE Open()
    {
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        EXPECT_EQ(module_->C_OpenSession(kSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
                  CKR_OK);
        return session;
    }

    CK_RV Login(CK_SESSION_HANDLE session, const std::string &pin)
    {
        return module_->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(pin.data())),
                                pin.size());
    }

    CK_STATE State(CK_SESSION_HANDLE session)
    {
        CK_SESSION_INFO info{};
        EXPECT_EQ(module_->C_GetSessionInfo(session, &info), CKR_OK);
        return info.state;
    }

    CK_TOKEN_INFO TokenInfo()
    {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(module_->C_GetTokenInfo(kSlot, &info), CKR_OK);
        return info;
    }

    uint8_t ApplicationKind()
    {
        DeviceInfo info{};
        EXPECT_EQ(aux_->E_GetTokenDeviceInfo(kSlot, &info), CKR_OK);
        return info.ApplicationKind;
    }

    CK_RV Erase(const std::string &credential)
    {
        return aux_->E_EraseToken(kSlot, reinterpret_cast<CK_BYTE_PTR>(const_cast<char *>(credential.data())),
                                  credential.size());
    }

    CK_RV CacheState(CK_ULONG *state)
    {
        CK_ULONG length = sizeof *state;
        return aux_->E_GetLoginCacheState(kSlot, CK_TRUE, state, &length);
    }

    // PIN checks that reached the card (either model's VERIFY).
    size_t Verifies()
    {
        size_t n = 0;
        for (const std::string &line : emulator_.Log(location_))
            n += line.compare(3, 2, "20") == 0 ? 1 : 0;
        return n;
    }

    // Pulls the token at that instruction's next command (the first model),
    // or at the next transfer (the banking models, whose emulator pulls
    // only by transfer).
    bool PullAt(const std::string &ins)
    {
        if (Banking())
            return emulator_.Run({"fault", location_, "remove-mid-transfer"}) == 0;
        return emulator_.Run({"fault", location_, "remove-at", ins, "1"}) == 0;
    }

    // A parameter block with the test PINs; the banking card's code is not
    // the first model's, so only the model is checked there.
    StoreInitParams Block(const char *label) const
    {
        StoreInitParams params{};
        params.Version[0] = params.Version[1] = 0x01;
        params.Label = label;
        params.SoPin = VARNEX_TEST_SO_PIN;
        params.UserPin = VARNEX_TEST_USER_PIN;
        // The first model takes a count, the banking card both nibbles.
        params.SoPinTries = params.UserPinTries = Banking() ? 0x66 : 6;
        params.RsaKeyFileCount = 2;
        params.Sm2KeyFileCount = 1;
        params.PublicZoneSize = 8192;
        params.PrivateZoneSize = 8192;
        params.CosCheckMode = Banking() ? 3 : 0;
        return params;
    }

    TokenEmulator emulator_;
    ModuleLoader module_{AUX_MODULE_PATH};
    AUX_FUNC_LIST *aux_ = nullptr;
    std::string location_;
    PeerProcess watcher_;
};

std::string ModelName(const ::testing::TestParamInfo<std::string> &info) { return info.param; }

} // namespace

// The credential is the user PIN: a wrong one costs a try and erases
// nothing, the right one wipes the card; the other process sees both, this
// one neither.
TEST_P(AuxAdministration, EraseNeedsTheUserPinAndIsAnnounced)
{
    StartWatcher();
    const CK_SESSION_HANDLE session = Open();
    CK_ULONG before = 0, after = 0;
    ASSERT_EQ(aux_->E_GetPinRetryCount(session, CKU_USER, &before), CKR_OK);

    std::string wrong = kUserPin;
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    EXPECT_EQ(Erase(wrong), CKR_PIN_INCORRECT);
    ASSERT_EQ(aux_->E_GetPinRetryCount(session, CKU_USER, &after), CKR_OK);
    EXPECT_EQ(after, before - 1);
    EXPECT_EQ(ApplicationKind(), kApplicationPresent);
    EXPECT_EQ(WatcherEventsUntil(kEventEraseTokenFailed), Triple(kEventEraseTokenBegin, false));

    // No user PIN is that short: no try is spent on it.
    ASSERT_TRUE(emulator_.ClearLog(location_));
    EXPECT_EQ(Erase("1"), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(Verifies(), 0u);
    EXPECT_EQ(WatcherEventsUntil(kEventEraseTokenFailed), Triple(kEventEraseTokenBegin, false));

    EXPECT_EQ(Erase(kUserPin), CKR_OK);
    EXPECT_EQ(ApplicationKind(), kApplicationAbsent);
    EXPECT_EQ(WatcherEventsUntil(kEventEraseTokenDone), Triple(kEventEraseTokenBegin, true));
    // An erased card has nothing left to erase and no PIN to ask.
    ASSERT_TRUE(emulator_.ClearLog(location_));
    EXPECT_EQ(Erase(kUserPin), CKR_OK);
    EXPECT_EQ(Verifies(), 0u);
    // Neither process goes on showing the store of a card that has none;
    // on the first model a new store makes the token usable again (an
    // erased banking card has lost its application with its files).
    CK_TOKEN_INFO info{};
    EXPECT_EQ(module_->C_GetTokenInfo(kSlot, &info), CKR_TOKEN_NOT_RECOGNIZED);
    const std::string notRecognised = std::to_string(CKR_TOKEN_NOT_RECOGNIZED);
    EXPECT_EQ(WatcherTokenUntil([&](const Words &t) { return t[0] == notRecognised; }).at(0), notRecognised);
    ASSERT_EQ(module_->C_CloseSession(session), CKR_OK);
    if (Banking())
        return;
    StoreInitParams params = Block("Afresh");
    ASSERT_EQ(aux_->E_ReinitTokenStore(kSlot, &params), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(TokenInfo().label), 32), Padded("Afresh"));
    EXPECT_EQ(WatcherLabel("Afresh"), "Afresh__________________________");
    EXPECT_EQ(WatcherEventsUntil(kEventEraseTokenDone), Triple(kEventEraseTokenBegin, true));
    EXPECT_EQ(OwnEvents(), Codes{});
}

// A token pulled at the erase command: the erase fails and says so to the
// other processes. A length no user PIN has is refused before the card.
TEST_P(AuxAdministration, EraseOfATokenPulledMidwayFailsAndIsAnnounced)
{
    StartWatcher();
    CK_BYTE credential[8] = {};
    EXPECT_EQ(aux_->E_EraseToken(kSlot, credential, CK_ULONG{1} << 40), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(WatcherEventsUntil(kEventEraseTokenFailed), Triple(kEventEraseTokenBegin, false));
    ASSERT_TRUE(PullAt("EE"));
    EXPECT_NE(Erase(kUserPin), CKR_OK);
    EXPECT_EQ(WatcherEventsUntil(kEventEraseTokenFailed), Triple(kEventEraseTokenBegin, false));
}

// The same for a store re-creation pulled at its first file write.
TEST_P(AuxAdministration, ReinitTokenStoreOfATokenPulledMidwayFailsAndIsAnnounced)
{
    StartWatcher();
    ASSERT_TRUE(PullAt("D6"));
    StoreInitParams params = Block("Pulled");
    EXPECT_NE(aux_->E_ReinitTokenStore(kSlot, &params), CKR_OK);
    EXPECT_EQ(WatcherEventsUntil(kEventReinitStoreFailed), Triple(kEventReinitStoreBegin, false));
    CK_TOKEN_INFO info{};
    CK_RV rv = CKR_OK;
    for (int i = 0; i < 200 && (rv = module_->C_GetTokenInfo(kSlot, &info)) != CKR_TOKEN_NOT_PRESENT; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rv, CKR_TOKEN_NOT_PRESENT);
}

// A session of this process keeps the store; without one the store is made
// anew, this process starts from an empty cache with nobody logged in, and
// the other process reloads.
TEST_P(AuxAdministration, ReinitTokenStoreMakesANewStoreThatTheOtherProcessReloads)
{
    StartWatcher();
    const StoreInitParams params = Block("Recreated");
    const CK_SESSION_HANDLE session = Open();
    EXPECT_EQ(aux_->E_ReinitTokenStore(kSlot, const_cast<StoreInitParams *>(&params)), CKR_SESSION_EXISTS);
    EXPECT_EQ(WatcherEventsUntil(kEventReinitStoreFailed), Triple(kEventReinitStoreBegin, false));
    EXPECT_NE(std::string(reinterpret_cast<const char *>(TokenInfo().label), 32), Padded("Recreated"));

    ASSERT_EQ(module_->C_CloseSession(session), CKR_OK);
    ASSERT_EQ(aux_->E_ReinitTokenStore(kSlot, const_cast<StoreInitParams *>(&params)), CKR_OK);
    EXPECT_EQ(WatcherEventsUntil(kEventReinitStoreDone), Triple(kEventReinitStoreBegin, true));
    const CK_TOKEN_INFO info = TokenInfo();
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(info.label), 32), Padded("Recreated"));
    EXPECT_EQ(info.flags & (CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_TO_BE_CHANGED),
              static_cast<CK_FLAGS>(CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_USER_PIN_TO_BE_CHANGED));
    EXPECT_EQ(WatcherLabel("Recreated"), "Recreated_______________________");
    const Words token = watcher_.CallOk("obj-token 1");
    ASSERT_EQ(token.size(), 3u);
    EXPECT_EQ(std::stoul(token[1], nullptr, 16), info.flags);

    // The new store's user PIN logs in.
    const CK_SESSION_HANDLE again = Open();
    EXPECT_EQ(Login(again, kUserPin), CKR_OK);
    EXPECT_EQ(OwnEvents(), Codes{});
}

// A block the store refuses changes nothing on the token, and the slot
// reads its store again; a format that fails half-way is mended by the
// next re-creation.
TEST_P(AuxAdministration, AFailedReinitTokenStoreLeavesAUsableSlot)
{
    StartWatcher();
    const std::string label(reinterpret_cast<const char *>(TokenInfo().label), 32);
    StoreInitParams refused = Block("Refused");
    refused.Version[1] = 0x00;
    EXPECT_EQ(aux_->E_ReinitTokenStore(kSlot, &refused), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(WatcherEventsUntil(kEventReinitStoreFailed), Triple(kEventReinitStoreBegin, false));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(TokenInfo().label), 32), label);
    std::string shown = label;
    std::replace(shown.begin(), shown.end(), ' ', '_');
    EXPECT_EQ(WatcherLabel(label), shown);

    ASSERT_TRUE(emulator_.FailNth(location_, "D6", 2, "6581"));
    StoreInitParams half = Block("Half");
    EXPECT_NE(aux_->E_ReinitTokenStore(kSlot, &half), CKR_OK);
    StoreInitParams mended = Block("Mended");
    ASSERT_EQ(aux_->E_ReinitTokenStore(kSlot, &mended), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(TokenInfo().label), 32), Padded("Mended"));
}

// Blocks with missing PINs or sizes no store can hold are refused (the
// banking card has no SO PIN to miss); the token takes a good block
// afterwards.
TEST_P(AuxAdministration, BadBlocksAreRefused)
{
    struct Case {
        const char *what;
        bool banking;
        void (*spoil)(StoreInitParams *);
    } cases[] = {
        {"no SO PIN", false, [](StoreInitParams *p) { p->SoPin = nullptr; }},
        {"no user PIN", true, [](StoreInitParams *p) { p->UserPin = nullptr; }},
        {"empty zones", true, [](StoreInitParams *p) { p->PublicZoneSize = p->PrivateZoneSize = 0; }},
        {"huge zones", true, [](StoreInitParams *p) { p->PublicZoneSize = p->PrivateZoneSize = uint64_t{1} << 40; }},
        {"old version", true, [](StoreInitParams *p) { p->Version[0] = 0; }},
    };
    for (const Case &c : cases) {
        if (Banking() && !c.banking)
            continue;
        StoreInitParams params = Block("Spoilt");
        c.spoil(&params);
        EXPECT_NE(aux_->E_ReinitTokenStore(kSlot, &params), CKR_OK) << c.what;
    }
    StoreInitParams good = Block("Good");
    ASSERT_EQ(aux_->E_ReinitTokenStore(kSlot, &good), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(TokenInfo().label), 32), Padded("Good"));
}

// Another process's sessions do not stop the re-creation: that process
// is logged out and its cache holds none of the old store's objects.
TEST_P(AuxAdministration, ReinitTokenStoreLogsOutTheOtherProcessesSessions)
{
    StartWatcher();
    const Words opened = watcher_.CallOk("p11-open 1 rw");
    ASSERT_EQ(opened.size(), 2u);
    ASSERT_EQ(watcher_.CallOk("p11-login " + opened[1] + " user " + kUserPin), Words{"0"});
    ASSERT_EQ(watcher_.CallOk("obj-create 1 old").at(0), "0");
    const StoreInitParams params = Block("Recreated");
    ASSERT_EQ(aux_->E_ReinitTokenStore(kSlot, const_cast<StoreInitParams *>(&params)), CKR_OK);
    EXPECT_EQ(WatcherEventsUntil(kEventReinitStoreDone), Triple(kEventReinitStoreBegin, true));
    EXPECT_EQ(watcher_.CallOk("obj-list 1"), Words{"0"});
    EXPECT_EQ(watcher_.CallOk("p11-state " + opened[1]), (Words{"0", std::to_string(CKS_RW_PUBLIC_SESSION)}));
}

// A re-creating process that dies mid-way frees the slot; the others
// do not stay detached from the token waiting for an end event that
// never comes.
TEST_P(AuxAdministration, AReCreatorThatDiesLeavesTheOthersUsingTheToken)
{
    StartWatcher();
    std::string label(reinterpret_cast<const char *>(TokenInfo().label), 32);
    std::string shown = label;
    std::replace(shown.begin(), shown.end(), ' ', '_');
    PeerProcess creator;
    ASSERT_TRUE(creator.Start());
    ASSERT_EQ(creator.CallOk("p11-init"), Words{"0"});
    ASSERT_EQ(CallOkUntil(creator, "store-use 1", {"1", "1"}), (Words{"1", "1"}));
    // Its first command is held back long enough to kill it meanwhile.
    ASSERT_EQ(emulator_.Run({"fault", location_, "delay", "3000"}), 0);
    ASSERT_TRUE(creator.Post("aux-reinit 1 Dying"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    creator.Kill();
    creator.Wait();
    ASSERT_EQ(emulator_.Run({"fault", location_, "clear"}), 0);
    EXPECT_EQ(WatcherEventsUntil(kEventReinitStoreBegin), Codes{kEventReinitStoreBegin});
    CK_TOKEN_INFO info{};
    CK_RV rv = CKR_GENERAL_ERROR;
    for (int i = 0; i < 200 && (rv = module_->C_GetTokenInfo(kSlot, &info)) != CKR_OK; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rv, CKR_OK);
    EXPECT_EQ(WatcherLabel(label), shown);
}

TEST_P(AuxAdministration, ReinitTokenStoreOnAnEmptySlotIsAnnouncedAsFailed)
{
    StartWatcher();
    ASSERT_TRUE(emulator_.Unplug(location_));
    ASSERT_TRUE(TokenLeaves(module_.Functions(), kSlot));
    const StoreInitParams params = Block("Nowhere");
    EXPECT_EQ(aux_->E_ReinitTokenStore(kSlot, const_cast<StoreInitParams *>(&params)), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(WatcherEventsUntil(kEventReinitStoreFailed), Triple(kEventReinitStoreBegin, false));
}

// The state needs no slot lock: 2 without a time-out, 1 with nobody logged
// in, 0 while the login is fresh and 1 once it has been idle too long; the
// next call that takes the slot then logs out.
TEST_P(AuxAdministration, LoginCacheStateFollowsTheLoginAndItsIdleTime)
{
    CK_ULONG state = 9;
    ASSERT_EQ(aux_->E_SetLoginCacheTimeout(kSlot, 0), CKR_OK);
    ASSERT_EQ(CacheState(&state), CKR_OK);
    EXPECT_EQ(state, 2u);
    ASSERT_EQ(aux_->E_SetLoginCacheTimeout(kSlot, 600000), CKR_OK);
    ASSERT_EQ(CacheState(&state), CKR_OK);
    EXPECT_EQ(state, 1u);

    const CK_SESSION_HANDLE session = Open();
    ASSERT_EQ(Login(session, kUserPin), CKR_OK);
    ASSERT_EQ(CacheState(&state), CKR_OK);
    EXPECT_EQ(state, 0u);
    // It answers while another thread holds the slot.
    ASSERT_EQ(aux_->E_LockSlot(kSlot), CKR_OK);
    EXPECT_EQ(std::async(std::launch::async, [&] { return CacheState(&state); }).get(), CKR_OK);
    EXPECT_EQ(state, 0u);
    ASSERT_EQ(aux_->E_UnlockSlot(kSlot), CKR_OK);

    ASSERT_EQ(aux_->E_SetLoginCacheTimeout(kSlot, 1000), CKR_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    ASSERT_EQ(CacheState(&state), CKR_OK);
    EXPECT_EQ(state, 1u);
    CK_ULONG timeout = 0;
    ASSERT_EQ(aux_->E_GetLoginCacheTimeout(kSlot, &timeout), CKR_OK);
    EXPECT_EQ(State(session), static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION));
}

INSTANTIATE_TEST_SUITE_P(Models, AuxAdministration, ::testing::Values("k7", "mass", "hid"), ModelName);

namespace {

// The PIN change in the framework's change-PIN window, played by the
// stand-in beside the module.
class AuxPinDialog : public AuxAdministration {
protected:
    void SetUp() override
    {
        AuxAdministration::SetUp();
        standin_ = dlopen(FRM_STANDIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(standin_, nullptr);
        setScript_ = reinterpret_cast<FrmStandInSetScriptFn>(dlsym(standin_, "FrmStandInSetScript"));
        readLog_ = reinterpret_cast<FrmStandInReadLogFn>(dlsym(standin_, "FrmStandInReadLog"));
        ASSERT_TRUE(setScript_ && readLog_);
        session_ = Open();
        ASSERT_EQ(Login(session_, kUserPin), CKR_OK);
        for (const char *name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"})
            unsetenv(name);
        setenv("LANG", "en_US.UTF-8", 1);
    }
    void TearDown() override
    {
        AuxAdministration::TearDown();
        if (standin_)
            dlclose(standin_);
    }

    std::string StandInLog() const
    {
        std::string log(readLog_(nullptr, 0) + 1, '\0');
        readLog_(log.data(), log.size());
        return log;
    }

    void *standin_ = nullptr;
    FrmStandInSetScriptFn setScript_ = nullptr;
    FrmStandInReadLogFn readLog_ = nullptr;
    CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
};

} // namespace

TEST_P(AuxPinDialog, CancelChangesNothing)
{
    const CK_FLAGS flags = TokenInfo().flags;
    setScript_("cancel\n");
    EXPECT_EQ(aux_->E_ChangeUserPinWithDialog(session_), CKR_CANCEL);
    EXPECT_EQ(TokenInfo().flags, flags);
    EXPECT_EQ(State(session_), static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS));
}

TEST_P(AuxPinDialog, ChangeClearsThePinToBeChangedAndIsAnnounced)
{
    StartWatcher();
    setenv("LANG", "zh_TW.UTF-8", 1);
    const std::string fresh = "24680135";
    setScript_(("change " + kUserPin + " " + fresh + "\n").c_str());
    EXPECT_EQ(aux_->E_ChangeUserPinWithDialog(session_), CKR_OK);
    EXPECT_NE(StandInLog().find("lang=1028"), std::string::npos) << StandInLog();
    const CK_FLAGS flags = TokenInfo().flags;
    EXPECT_EQ(flags & CKF_USER_PIN_TO_BE_CHANGED, 0u);
    EXPECT_NE(flags & CKF_USER_PIN_INITIALIZED, 0u);
    Words event;
    for (int i = 0; i < 200 && !(event.size() == 4 && event[2] == "6"); ++i) {
        event = watcher_.CallOk("slot-wait-ex nb");
        if (event.empty() || event[0] != "0")
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(event.size() == 4 ? event[2] : "", "6");
    ASSERT_EQ(module_->C_Logout(session_), CKR_OK);
    EXPECT_EQ(Login(session_, fresh), CKR_OK);
}

// A failure the window cannot mend joins the driver's PIN flags to the
// store's and logs out.
TEST_P(AuxPinDialog, FailureKeepsTheDriversFlagsAndLogsOut)
{
    ASSERT_TRUE(emulator_.FailNth(location_, "24", 1, "6F00"));
    setScript_(("change " + kUserPin + " 97531864\n").c_str());
    const CK_RV rv = aux_->E_ChangeUserPinWithDialog(session_);
    EXPECT_NE(rv, CKR_OK);
    EXPECT_NE(rv, CKR_CANCEL);
    EXPECT_EQ(State(session_), static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION));
    // The PIN is as it was.
    EXPECT_EQ(Login(session_, kUserPin), CKR_OK);
}

// Wrong old PINs down to the lock: the window ends locked, the store's
// flags take the driver's locked bit and the slot logs out.
TEST_P(AuxPinDialog, LockedInTheWindowKeepsTheLockedFlag)
{
    CK_ULONG tries = 0;
    ASSERT_EQ(aux_->E_GetPinRetryCount(session_, CKU_USER, &tries), CKR_OK);
    ASSERT_GT(tries, 0u);
    std::string wrong = kUserPin;
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    std::string script;
    for (CK_ULONG i = 0; i < tries; ++i)
        script += "change " + wrong + " 97531864\n";
    setScript_((script + "ack\n").c_str());
    // The attempt that locks is answered as a wrong PIN (no tries left).
    EXPECT_EQ(aux_->E_ChangeUserPinWithDialog(session_), CKR_PIN_INCORRECT);
    EXPECT_NE(TokenInfo().flags & CKF_USER_PIN_LOCKED, 0u);
    EXPECT_EQ(State(session_), static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION));
}

// A token pulled at the PIN change ends the window with a failure and a
// logout.
TEST_P(AuxPinDialog, TokenPulledAtTheChangeFailsAndLogsOut)
{
    ASSERT_TRUE(PullAt("24"));
    setScript_(("change " + kUserPin + " 97531864\n").c_str());
    const CK_RV rv = aux_->E_ChangeUserPinWithDialog(session_);
    EXPECT_NE(rv, CKR_OK);
    EXPECT_NE(rv, CKR_CANCEL);
}

INSTANTIATE_TEST_SUITE_P(Models, AuxPinDialog, ::testing::Values("k7", "mass", "hid"), ModelName);
