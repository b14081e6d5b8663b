// The module as an application sees it: loaded with dlopen, called through
// its function lists.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "support/IpcPlanter.h"
#include "support/ModuleLoader.h"
#include "support/SpawnedProcess.h"

namespace {

// The order is part of the test: entry i is compared with the i-th pointer of the function list,
// so C_Initialize must stay at index 0 and C_WaitForSlotEvent at index 67.
const char *const kEntryPoints[] = {
    "C_Initialize", "C_Finalize", "C_GetInfo", "C_GetFunctionList", "C_GetSlotList", "C_GetSlotInfo",
    "C_GetTokenInfo", "C_GetMechanismList", "C_GetMechanismInfo", "C_InitToken", "C_InitPIN", "C_SetPIN",
    "C_OpenSession", "C_CloseSession", "C_CloseAllSessions", "C_GetSessionInfo", "C_GetOperationState",
    "C_SetOperationState", "C_Login", "C_Logout", "C_CreateObject", "C_CopyObject", "C_DestroyObject",
    "C_GetObjectSize", "C_GetAttributeValue", "C_SetAttributeValue", "C_FindObjectsInit", "C_FindObjects",
    "C_FindObjectsFinal", "C_EncryptInit", "C_Encrypt", "C_EncryptUpdate", "C_EncryptFinal", "C_DecryptInit",
    "C_Decrypt", "C_DecryptUpdate", "C_DecryptFinal", "C_DigestInit", "C_Digest", "C_DigestUpdate",
    "C_DigestKey", "C_DigestFinal", "C_SignInit", "C_Sign", "C_SignUpdate", "C_SignFinal",
    "C_SignRecoverInit", "C_SignRecover", "C_VerifyInit", "C_Verify", "C_VerifyUpdate", "C_VerifyFinal",
    "C_VerifyRecoverInit", "C_VerifyRecover", "C_DigestEncryptUpdate", "C_DecryptDigestUpdate",
    "C_SignEncryptUpdate", "C_DecryptVerifyUpdate", "C_GenerateKey", "C_GenerateKeyPair", "C_WrapKey",
    "C_UnwrapKey", "C_DeriveKey", "C_SeedRandom", "C_GenerateRandom", "C_GetFunctionStatus",
    "C_CancelFunction", "C_WaitForSlotEvent",
};
// Two names with a missing comma between them would join into one string and leave 67 entries;
// this stops the build then. A wrong order is caught by the pointer comparison at run time.
static_assert(std::size(kEntryPoints) == 68);

// PKCS#11 text fields are filled with blanks and carry no terminating zero, so the width has to
// come from the caller, and the padding becomes part of the compared string.
std::string Field(const CK_UTF8CHAR *field, size_t width) { return std::string(reinterpret_cast<const char *>(field), width); }

// The text must not be longer than width, as the unsigned subtraction would wrap. "QX SLOT 1" has
// 9 characters, so a width of 64 adds 55 blanks.
std::string Padded(const std::string &text, size_t width) { return text + std::string(width - text.size(), ' '); }

// Googletest builds a new fixture for each test, and with it a new loader. The tests count on
// starting uninitialised although some of them end without C_Finalize.
class ModuleApi : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test calls through a list that
    // was not loaded.
    void SetUp() override { ASSERT_TRUE(module_.Loaded()); }
    ModuleLoader module_;
};

} // namespace

TEST_F(ModuleApi, FunctionListIsVersion220AndMatchesExports)
{
    CK_FUNCTION_LIST *list = module_.Functions();
    EXPECT_EQ(list->version.major, 2);
    EXPECT_EQ(list->version.minor, 20);

    auto getList = reinterpret_cast<CK_C_GetFunctionList>(module_.Symbol("C_GetFunctionList"));
    CK_FUNCTION_LIST *again = nullptr;
    ASSERT_EQ(getList(&again), CKR_OK);
    // The address is compared, not the content: repeated requests must hand out the same list.
    EXPECT_EQ(again, list);
    EXPECT_EQ(getList(nullptr), CKR_ARGUMENTS_BAD);

    // The 68 pointers follow the version in standard order.
    const auto *entries = reinterpret_cast<void *const *>(&list->C_Initialize);
    // Comparing with the exported symbol of the same name finds both a pointer in the wrong
    // position and a list entry that leads to another function than the export.
    for (size_t i = 0; i < std::size(kEntryPoints); ++i)
        EXPECT_EQ(entries[i], module_.Symbol(kEntryPoints[i])) << kEntryPoints[i];
}

TEST_F(ModuleApi, InfoBeforeAndAfterInitialize)
{
    CK_INFO info;
    // The pointer is good, so the missing C_Initialize is the one reason left for a refusal.
    EXPECT_EQ(module_->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(module_->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(module_->C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);

    // Cleared first, so that a version or text field the module fails to write reads as zeros and
    // cannot pass on leftover stack content.
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(module_->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 20);
    EXPECT_EQ(info.libraryVersion.major, 1);
    EXPECT_EQ(info.libraryVersion.minor, 20);
    EXPECT_EQ(info.flags, 0u);
    // All 32 bytes count: this text has 30 characters and needs two trailing blanks, so a
    // terminating zero in the field would fail the comparison.
    EXPECT_EQ(Field(info.manufacturerID, 32), Padded("Morvane Technologies Co., Ltd.", 32));
    EXPECT_EQ(Field(info.libraryDescription, 32), Padded("Corvalent PKCS#11 Library.", 32));
}

TEST_F(ModuleApi, InitializeCountsAndFinalizeLowersIt)
{
    CK_INFO info;
    EXPECT_EQ(module_->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    int dummy = 0;
    // The library is still uninitialised, yet the answer differs from the call above: the reserved
    // argument is judged before the count is.
    EXPECT_EQ(module_->C_Finalize(&dummy), CKR_ARGUMENTS_BAD);

    ASSERT_EQ(module_->C_Initialize(nullptr), CKR_OK);
    // This call reports an error and still raises the count to 2, which is why two C_Finalize
    // calls follow before the library is down.
    EXPECT_EQ(module_->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    EXPECT_EQ(module_->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(module_->C_GetInfo(&info), CKR_OK);  // count still 1
    EXPECT_EQ(module_->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(module_->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(module_->C_Finalize(&dummy), CKR_ARGUMENTS_BAD);
}

namespace {

// The stubs do no locking. The cases below turn on which callback pointers are set, not on what
// they do.
CK_RV CreateMutexStub(CK_VOID_PTR_PTR) { return CKR_OK; }
CK_RV MutexStub(CK_VOID_PTR) { return CKR_OK; }

} // namespace

// Bad arguments are refused on every call and count nothing, before and
// after an accepted one: a single C_Finalize still ends the library.
TEST_F(ModuleApi, BadInitializeArgumentsAreRefusedOnEveryCallAndCountNothing)
{
    int reserved = 0;
    // Each row breaks the rules in its own way: a reserved pointer, flags of 4 with no other bit,
    // two callbacks out of four, and a reserved pointer beside an otherwise complete set of
    // callbacks.
    const CK_C_INITIALIZE_ARGS bad[] = {
        {nullptr, nullptr, nullptr, nullptr, 0, &reserved},
        {nullptr, nullptr, nullptr, nullptr, 4, nullptr},
        {CreateMutexStub, nullptr, MutexStub, nullptr, 0, nullptr},
        {CreateMutexStub, MutexStub, MutexStub, MutexStub, CKF_OS_LOCKING_OK, &reserved},
    };
    // Flags 5 contain the bit refused in the table above, together with bit 0, so it is the value
    // 4 alone that is refused.
    CK_C_INITIALIZE_ARGS goodFlags{nullptr, nullptr, nullptr, nullptr, 5, nullptr};
    CK_INFO info;

    for (size_t i = 0; i < std::size(bad); ++i)
        EXPECT_EQ(module_->C_Initialize(const_cast<CK_C_INITIALIZE_ARGS *>(&bad[i])), CKR_ARGUMENTS_BAD) << i;
    EXPECT_EQ(module_->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);

    EXPECT_EQ(module_->C_Initialize(&goodFlags), CKR_OK);
    // The library is running now, and the answer must still be about the arguments rather than
    // CKR_CRYPTOKI_ALREADY_INITIALIZED, so the arguments have to be checked before the count.
    for (size_t i = 0; i < std::size(bad); ++i)
        EXPECT_EQ(module_->C_Initialize(const_cast<CK_C_INITIALIZE_ARGS *>(&bad[i])), CKR_ARGUMENTS_BAD) << i;
    // Good arguments do count on a second call, bringing the count to 2. The first C_Finalize
    // leaves 1 and the second 0; had a refused call counted, the last C_GetInfo would still
    // succeed.
    EXPECT_EQ(module_->C_Initialize(&goodFlags), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    EXPECT_EQ(module_->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(module_->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(module_->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(module_->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(ModuleApi, UnsupportedEntryPointsAndSeedRandomNeedNoInitialize)
{
    // Handles are 0, pointers are null and C_Initialize was not called, so these answers must come
    // ahead of any check of state or arguments.
    CK_FUNCTION_LIST *f = module_.Functions();
    const CK_RV unsupported = CKR_FUNCTION_NOT_SUPPORTED;
    EXPECT_EQ(f->C_GetOperationState(0, nullptr, nullptr), unsupported);
    EXPECT_EQ(f->C_SetOperationState(0, nullptr, 0, 0, 0), unsupported);
    EXPECT_EQ(f->C_DigestKey(0, 0), unsupported);
    EXPECT_EQ(f->C_DigestEncryptUpdate(0, nullptr, 0, nullptr, nullptr), unsupported);
    EXPECT_EQ(f->C_DecryptDigestUpdate(0, nullptr, 0, nullptr, nullptr), unsupported);
    EXPECT_EQ(f->C_SignEncryptUpdate(0, nullptr, 0, nullptr, nullptr), unsupported);
    EXPECT_EQ(f->C_DecryptVerifyUpdate(0, nullptr, 0, nullptr, nullptr), unsupported);
    EXPECT_EQ(f->C_DeriveKey(0, nullptr, 0, nullptr, 0, nullptr), unsupported);
    EXPECT_EQ(f->C_GetFunctionStatus(0), unsupported);
    EXPECT_EQ(f->C_CancelFunction(0), unsupported);
    EXPECT_EQ(f->C_CopyObject(0, 0, nullptr, 0, nullptr), unsupported);
    EXPECT_EQ(f->C_GetObjectSize(0, 0, nullptr), unsupported);
    // The seed is null but said to be 99 bytes long: success is expected, so the module must not
    // read it.
    EXPECT_EQ(f->C_SeedRandom(12345, nullptr, 99), CKR_OK);
}

TEST_F(ModuleApi, FinalizeWakesBlockedSlotEventWait)
{
    ASSERT_EQ(module_->C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID slot = 0;
    // A poll first, to show that no event is pending which would let the blocking call below
    // return at once.
    EXPECT_EQ(module_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);

    // The launch policy is needed: without it the call could be deferred, and wait_for would then
    // report deferred instead of a timeout.
    auto waiter = std::async(std::launch::async, [&] { return module_->C_WaitForSlotEvent(0, &slot, nullptr); });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    ASSERT_EQ(module_->C_Finalize(nullptr), CKR_OK);
    // The wait is bounded so that a waiter nobody woke is reported here, before get() would block
    // on it.
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), CKR_CRYPTOKI_NOT_INITIALIZED);

    // Waits work again after the next C_Initialize.
    ASSERT_EQ(module_->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(module_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
}

TEST_F(ModuleApi, AuxiliaryListLayout)
{
    AUX_FUNC_LIST *aux = module_.Aux();
    EXPECT_EQ(aux->version.major, 1);
    EXPECT_EQ(aux->version.minor, 0);
    // The list is read as raw bytes to fix its packed layout: a 2-byte version, then 8-byte
    // pointers without padding. Slot 10 starts at byte 2 + 80 = 82, and slot 20 ends at byte 170.
    const auto *bytes = reinterpret_cast<const unsigned char *>(aux);
    for (int slot = 0; slot < 21; ++slot) {
        void *pointer;
        // The pointers sit at offsets that are not multiples of 8, so they are copied out instead
        // of being read in place.
        std::memcpy(&pointer, bytes + 2 + 8 * slot, sizeof pointer);
        // Slots 10 to 13 must be null and stay in the list as gaps, so that the slots after them
        // keep their offsets.
        if (slot >= 10 && slot <= 13)
            EXPECT_EQ(pointer, nullptr) << slot;
        else
            EXPECT_NE(pointer, nullptr) << slot;
    }
    auto getAux = reinterpret_cast<E_GetAuxFunctionList_t>(module_.Symbol("E_GetAuxFunctionList"));
    EXPECT_EQ(getAux(nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(ModuleApi, SlotOneExistsEmptyFromStartUp)
{
    ASSERT_EQ(module_->C_Initialize(nullptr), CKR_OK);
    CK_ULONG count = 0;
    // A null list asks for the count alone. The check of the count is fatal because the next call
    // has room for a single ID.
    ASSERT_EQ(module_->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    ASSERT_EQ(count, 1u);
    CK_SLOT_ID slot = 0;
    // On the way in, count is the capacity of the buffer, here the 1 left by the call above; on
    // the way out it is the number written.
    ASSERT_EQ(module_->C_GetSlotList(CK_FALSE, &slot, &count), CKR_OK);
    EXPECT_EQ(slot, 1u);
    CK_SLOT_INFO info;
    ASSERT_EQ(module_->C_GetSlotInfo(1, &info), CKR_OK);
    EXPECT_EQ(Field(info.slotDescription, 64), Padded("QX SLOT 1", 64));
    EXPECT_EQ(info.flags & CKF_TOKEN_PRESENT, 0u);
    // CK_TRUE restricts the list to slots holding a token, so the same slot that was counted
    // before now gives 0.
    ASSERT_EQ(module_->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
}

// A child forked after C_Initialize exits cleanly and leaves the parent's
// monitor, channel and slots working.
TEST(ForkedChild, ExitsCleanlyAndLeavesTheParentWorking)
{
    // What the child's copies of the parent's threads held is unreachable by
    // design: a leak checker would report it, and fail the child.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    std::string out;
    // The forking is done by a program of its own, so the threads of this test process are not
    // part of it. Its status and its whole output must both match.
    ASSERT_EQ(RunProgram({FORK_EXIT_PROBE, VARNEX_MODULE_PATH}, &out), 0);
    EXPECT_EQ(out, "child 0\nparent 0 1\n");
}

// A process that exits while its threads are inside the module ends cleanly.
TEST(ProcessExit, WhileThreadsWaitAndListTheSlots)
{
    std::string out;
    // The printed line alone would not tell how the process ended, so the status is checked along
    // with it.
    EXPECT_EQ(RunProgram({FORK_EXIT_PROBE, VARNEX_MODULE_PATH, "busy"}, &out), 0);
    EXPECT_EQ(out, "exiting\n");
}

namespace {

// The first member names the test case; the other two tell the planter which kind of object to
// make and how its name ends.
struct PlantedName {
    const char *what;
    const char *kind;
    const char *suffix;
};

// Googletest finds this by argument-dependent lookup; without it, a failing parameter would be
// shown as the bytes of the struct.
void PrintTo(const PlantedName &n, std::ostream *os) { *os << n.what; }

class PlantedBeforeStart : public ::testing::TestWithParam<PlantedName> {};

} // namespace

// Another local user makes one of the module's machine-wide objects under
// this user's name before any process of the user starts the module, and
// hands it over. The planting and the start happen in an IPC namespace and
// runtime directory of their own, where the module has never run, whatever
// this process did before.
TEST_P(PlantedBeforeStart, InitializeRefusesIt)
{
    // The last two values are this process's own effective user and group, the side to which the
    // other user's object is handed.
    IpcPlant plant{GetParam().kind, GetParam().suffix, 0600, kOtherUser, kOtherGroup, true, geteuid(), getegid()};
    // After -c and the script, "planted-before-start" becomes $0, the probe $1 and the module $2.
    // The shift leaves the planter's command in "$@", which runs first; if it fails, the shell
    // ends with its status, otherwise the probe replaces the shell. One shell runs both, so they
    // share the namespace.
    std::vector<std::string> argv = {VARNEX_ISOLATE, "/bin/sh", "-c",
                                     "probe=$1; module=$2; shift 2; \"$@\" || exit $?; "
                                     "exec \"$probe\" \"$module\" initialize",
                                     "planted-before-start", FORK_EXIT_PROBE, VARNEX_MODULE_PATH};
    // The planter's words must come last, because the script takes whatever remains after its
    // first two arguments as the command.
    for (const std::string &word : PlanterCommand(plant))
        argv.push_back(word);
    std::string out;
    const int rc = RunProgram(argv, &out);
    // The planter's own status arrives here through the script's exit, so an environment that
    // cannot run the case is told apart from a failure.
    if (rc == kPlanterCannotChangeUser)
        GTEST_SKIP() << "this process cannot act as another local user (it needs root outside a user "
                        "namespace), so objects planted by one cannot be made";
    ASSERT_EQ(rc, 0) << "planting failed";
    // The probe prints the return value in decimal. CKR_GENERAL_ERROR is 5, so the expected line
    // is "initialize 5".
    EXPECT_EQ(out, "initialize " + std::to_string(CKR_GENERAL_ERROR) + "\n");
}

// The lambda turns the first member into the test's name, so it may hold only characters
// googletest accepts in names: no blanks or hyphens.
INSTANTIATE_TEST_SUITE_P(AnotherUser, PlantedBeforeStart,
                         ::testing::Values(PlantedName{"SharedSegment", "shm", "_shm"},
                                           PlantedName{"GlobalMutex", "sem", "_global_mtx"}),
                         [](const ::testing::TestParamInfo<PlantedName> &param) { return param.param.what; });
