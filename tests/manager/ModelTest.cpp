// The manager's model against the scripted fake module: binding, the
// monitor's messages, certificate types and the result codes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "FakeModuleHandle.h"
#include "QXMgrCPKCS11.h"
#include "QXSlotMgr.h"
#include "QXToken.h"
#include "ResultCodes.h"
#include "TestCertificates.h"
#include "support/SpawnedProcess.h"

namespace {

// Notes each callback as a text such as "insert 4". The monitor may call from its own thread while
// the test reads, so both sides take the mutex and Calls hands out a copy.
class RecordingDelegate : public QXSlotMgrDelegate {
public:
    void insertSlot(std::shared_ptr<QXSlot> slot) override { Record("insert " + std::to_string(slot->getSlotId())); }
    void removeSlot(std::shared_ptr<QXSlot> slot) override { Record("remove " + std::to_string(slot->getSlotId())); }
    void certificatesChanged(std::shared_ptr<QXSlot> slot) override
    {
        Record("certificates " + std::to_string(slot->getSlotId()));
    }
    std::vector<std::string> Calls()
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void Record(std::string call)
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Polls every 2 ms until the condition holds. The 60 seconds are just the bound for a failure, so
// a slow machine does not fail a test and a passing one hardly waits.
template <typename Predicate>
bool Eventually(Predicate done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

SecureBuffer Pin(const std::string &text)
{
    return SecureBuffer(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

// Binding may end the process, so each case runs in a probe program of its own and is judged by
// exit status and output.
TEST(Binding, EndsTheProcessQuietlyWhenTheModuleCannotBeBound)
{
    const std::string dir = VARNEX_TEST_BINARY_DIR "/manager-binding";
    std::filesystem::create_directories(dir);
    const std::string failingInit = dir + "/failing-init.script";
    // Makes C_Initialize return 5, so that a module which loads still cannot be bound.
    std::ofstream(failingInit) << "rv C_Initialize 5\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *output;
    } cases[] = {
        {{"/nonexistent/libvarnex.so"}, 0, ""},
        {{FAKE_P11_NO_AUX_PATH}, 0, ""},
        {{FAKE_P11_PATH, failingInit}, 0, ""},
        // The second C_Initialize answers "already initialised": the monitor starts.
        {{FAKE_P11_PATH}, 3, "monitor\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {MANAGER_BIND_PROBE};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string output;
        EXPECT_EQ(RunProgram(argv, &output), c.status) << c.args[0];
        EXPECT_EQ(output, c.output) << c.args[0];
    }
}

class MonitorTest : public ::testing::Test {
protected:
    // Drops the shared binding after each test, while the fake module is still alive, so the next
    // test binds anew.
    void TearDown() override { QXMgrCPKCS11::removeQXMgrCPKCS11(); }
    FakeModuleHandle fake_;
    RecordingDelegate delegate_;
};

TEST_F(MonitorTest, EventCodesGiveTheirMessages)
{
    struct Case {
        CK_ULONG code;
        const char *call;
    } cases[] = {{1, "insert 4"}, {2, "remove 4"}, {3, "certificates 4"}, {0x103, "certificates 4"},
                 {0x104, "certificates 4"}, {4, nullptr}, {6, nullptr}, {0x105, nullptr}};
    // Slot 4 holds no token, so the first scan reports nothing and the recorded calls come from
    // the event alone. A null call in the table means that the code must pass without a message.
    for (const Case &c : cases) {
        fake_.Exec("clear");
        fake_.Exec("slot 4");
        // The code goes into the script in decimal: 0x103 is written as 259.
        fake_.Exec("event 4 " + std::to_string(c.code));
        fake_.Exec("eventsend 190");
        // Declared before the manager and so destroyed after it, as the manager keeps a plain
        // pointer to it.
        RecordingDelegate delegate;
        QXSlotMgr manager;
        manager.setModulePath(FAKE_P11_PATH);
        manager.setDelegate(&delegate);
        ASSERT_TRUE(manager.startMonitor());
        // The script lets the monitor run out by itself, so waiting for its end guarantees that
        // the event has been handled before the calls are compared.
        ASSERT_TRUE(Eventually([&] { return !manager.isMonitorRunning(); }));
        manager.stopMonitor();
        const std::vector<std::string> expected = c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{};
        EXPECT_EQ(delegate.Calls(), expected) << "code " << c.code;
    }
}

TEST_F(MonitorTest, FirstScanInsertsPresentTokensInListOrderAndFinalizeEndsTheWait)
{
    fake_.Exec("token 2 B");
    fake_.Exec("slot 3");
    fake_.Exec("token 9 C");
    QXSlotMgr manager;
    manager.setModulePath(FAKE_P11_PATH);
    manager.setDelegate(&delegate_);
    ASSERT_TRUE(manager.startMonitor());
    // The monitor starts waiting for events after its first scan, so from here on the list of
    // calls is complete. Slot 3 has no token and must be missing from it.
    ASSERT_TRUE(Eventually([&] { return fake_.Waiting(); }));
    EXPECT_EQ(delegate_.Calls(), (std::vector<std::string>{"insert 2", "insert 9"}));
    EXPECT_TRUE(manager.getSlot(2) && manager.getSlot(9) && !manager.getSlot(3));
    // The monitor is blocked in its wait here; the one C_Finalize counted below is what ends it.
    manager.stopMonitor();
    EXPECT_FALSE(manager.isMonitorRunning());
    EXPECT_EQ(fake_.Count("C_Finalize"), 1u);
}

// The first C_Initialize, made by the binding, succeeds and the second returns 6. The zero count
// shows that no wait for events was begun.
TEST_F(MonitorTest, SecondInitializeFailingLeavesTheMonitorUnstarted)
{
    fake_.Exec("rv C_Initialize2 6");
    QXSlotMgr manager;
    manager.setModulePath(FAKE_P11_PATH);
    EXPECT_FALSE(manager.startMonitor());
    EXPECT_EQ(fake_.Count("E_WaitForSlotEventEx"), 0u);
}

class TokenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(binding_.Initialize());
        fake_.Exec("token 5 Token five");
    }
    // Each call makes a new token object on slot 5. Script lines that concern opening the session
    // or reading certificates must therefore run before it.
    std::unique_ptr<QXToken> Read()
    {
        auto token = std::make_unique<QXToken>(binding_.GetP11Func(), binding_.GetP11AuxFunc());
        token->setSlotId(5);
        return token;
    }
    FakeModuleHandle fake_;
    QXMgrCPKCS11 binding_{FAKE_P11_PATH};
};

// Certificate 1 has a public key marked 0 and becomes "sig", certificate 2 one marked 1 and
// becomes "exh", and certificate 3 has none and falls back to "exh". The keys read slot,
// certificate number, type.
TEST_F(TokenTest, CertificateTypesFollowTheirPublicKeys)
{
    const std::string der = HexOf(TestCertificate{}.Der());
    fake_.Exec("cert 5 01 " + der);
    fake_.Exec("pubkey 5 01 0");
    fake_.Exec("cert 5 02 " + der);
    fake_.Exec("pubkey 5 02 1");
    fake_.Exec("cert 5 03 " + der);
    auto token = Read();
    std::vector<std::string> keys;
    for (const auto &[key, cert] : token->getCertArray())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"5-1-sig", "5-2-exh", "5-3-exh"}));
    // The name keeps the blank padding of the 32-byte PKCS#11 label: 10 characters and 22 blanks.
    EXPECT_EQ(token->getSlot().getTokenName(), "Token five" + std::string(22, ' '));

    // When the search for public keys fails, the certificates must still be listed, all with the
    // fallback type.
    fake_.Exec("rv C_FindObjectsInit.pubkey 5");
    keys.clear();
    auto again = Read();
    for (const auto &[key, cert] : again->getCertArray())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"5-1-exh", "5-2-exh", "5-3-exh"}));
    // Every search is closed.
    EXPECT_EQ(fake_.Count("C_FindObjectsInit"), fake_.Count("C_FindObjectsFinal"));
}

// Several module codes may share one manager code: a wrong PIN length and a general error both
// give 0x8002.
TEST_F(TokenTest, SetPinResultsMapToTheManagersCodes)
{
    struct Case {
        CK_RV rv;
        long code;
    } cases[] = {{CKR_OK, 0x8000}, {CKR_PIN_INCORRECT, 0x8001}, {CKR_PIN_LEN_RANGE, 0x8002},
                 {CKR_GENERAL_ERROR, 0x8002}, {CKR_CANCEL, 0x8004}, {CKR_PIN_LOCKED, 0x8005},
                 {CKR_VENDOR_TOKEN_TIMEOUT, 0x8006}, {CKR_DEVICE_ERROR, 0x8007}, {CKR_PIN_INVALID, 0x8008}};
    auto token = Read();
    const SecureBuffer oldPin = Pin("123456"), newPin = Pin("a1b2c3");
    for (const Case &c : cases) {
        char rv[32];
        // The script takes return values in hexadecimal, hence %lx.
        std::snprintf(rv, sizeof rv, "rv C_SetPIN %lx", c.rv);
        fake_.Exec(rv);
        EXPECT_EQ(token->changePassword(&oldPin, &newPin), c.code) << std::hex << c.rv;
    }
    // A missing old PIN gives the same code as a missing session. The pair last recorded by the
    // module is still the one from the loop.
    EXPECT_EQ(token->changePassword(nullptr, &newPin), keystead::kResultNoSession);
    EXPECT_EQ(fake_.LastSetPin(), (std::pair<std::string, std::string>{"123456", "a1b2c3"}));
}

TEST_F(TokenTest, RetryCountLabelAndMissingSession)
{
    fake_.Exec("retries 3");
    auto token = Read();
    EXPECT_EQ(token->getRetryTimes(), 3);
    fake_.Exec("rv E_GetPinRetryCount 5");
    // A failing query gives 0 retries, whereas a token without a session reports 6 further down.
    EXPECT_EQ(token->getRetryTimes(), 0);

    EXPECT_EQ(token->changeTokenName("New"), keystead::kResultSuccess);
    fake_.Exec("rv E_SetTokenLabel 5");
    EXPECT_EQ(token->changeTokenName("Newer"), keystead::kResultCancelledOrNotWritten);

    // Set before the next Read, so the new token gets no session. It must then answer each request
    // with an empty list or a fixed value.
    fake_.Exec("rv C_OpenSession e0");
    auto sessionless = Read();
    EXPECT_TRUE(sessionless->getCertArray().empty());
    EXPECT_EQ(sessionless->getRetryTimes(), 6);
    const SecureBuffer pin = Pin("123456");
    EXPECT_EQ(sessionless->changePassword(&pin, &pin), keystead::kResultNoSession);
}

TEST_F(TokenTest, SlotsCloseTheirSessionsAndKeepTheDefaultRsaRange)
{
    // With the mechanism query failing, the slot must keep its default range of 512 to 2048 bits.
    fake_.Exec("rv C_GetMechanismInfo 70");
    {
        auto token = Read();
        EXPECT_EQ(token->getSlot().getRsaKeyPairMinSize(), 512u);
        EXPECT_EQ(token->getSlot().getRsaKeyPairMaxSize(), 2048u);
    }
    EXPECT_EQ(fake_.Count("C_OpenSession"), 1u);
    EXPECT_EQ(fake_.Count("C_CloseSession"), 1u);
}

} // namespace
