// A Qt application logs in with the reserved dialog PIN through the real
// framework beside the module, offscreen, on a personalised emulated token:
// from a worker thread and from its GUI thread, the PIN typed into the
// window and OK clicked. A deadlock fails through the test's time-out.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QThread>

#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "TestTokenSettings.h"
#include "UiScript.h"
#include "private_data_object.h"
#include "support/ModuleLoader.h"
#include "support/TokenEmulator.h"
#include "support/WaitForToken.h"

// Qt keeps per-thread caches it does not free at exit and hands memory
// between its own threads with locks ThreadSanitizer cannot see; neither
// is ours.
extern "C" __attribute__((visibility("default"))) const char *__lsan_default_suppressions()
{
    return "leak:libQt6Gui.so\nleak:libfreetype.so\nleak:libfontconfig.so\n";
}
extern "C" __attribute__((visibility("default"))) const char *__tsan_default_suppressions()
{
    return "called_from_lib:libQt6Gui.so.6\ncalled_from_lib:libQt6Core.so.6\n";
}

namespace {

// The framework's PIN-entry window, when it is on screen.
QWidget *PinWindow()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (std::strcmp(w->metaObject()->className(), "VerifyPinController") == 0 && w->isVisible())
            return w;
    }
    return nullptr;
}

UiScript::Condition PinWindowReady()
{
    return [] { return PinWindow() && !VisibleAlert(); };
}

// Empties the PIN field, types the PIN and presses OK.
UiScript::Action TypePin(const QString &pin)
{
    return [pin] {
        QWidget *window = PinWindow();
        auto *field = window->findChild<QLineEdit *>("m_userPwd");
        for (int i = 0; i < 16; ++i)
            QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, pin);
        window->findChild<QPushButton *>("m_okBtn")->click();
    };
}

UiScript::Action PressCancel()
{
    return [] { PinWindow()->findChild<QPushButton *>("m_cancelBtn")->click(); };
}

// Serves the GUI thread until the call has ended.
template <typename T>
T Serve(std::future<T> &call)
{
    while (call.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QThread::msleep(1);
    }
    return call.get();
}

class DialogLoginOnFramework : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(emulator_.PlugPersonalised("21").empty());
        ASSERT_TRUE(module_.Loaded());
        ASSERT_EQ(module_->C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(WaitForToken(module_.Functions(), &slot_), CKR_OK);
        ASSERT_EQ(module_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_),
                  CKR_OK);
        MakePrivateObject();
    }
    void TearDown() override
    {
        FinaliseModule(module_.Functions());
    }

    CK_RV DialogLogin()
    {
        CK_UTF8CHAR pin[VARNEX_DIALOG_PIN_LEN];
        VarnexDialogPin(pin);
        return module_->C_Login(session_, CKU_USER, pin, sizeof pin);
    }

    CK_STATE State()
    {
        CK_SESSION_INFO info{};
        module_->C_GetSessionInfo(session_, &info);
        return info.state;
    }

    CK_ULONG CountPrivate() { return CountPrivateData(module_.Functions(), session_); }

    // A wrong PIN, its alert with the tries left dismissed, then the right one.
    UiScript &WrongThenRight(UiScript &script, QString *alertText)
    {
        return script.when(PinWindowReady(), TypePin("000000"))
            .when(AlertShown(), DismissAlert(alertText))
            .when(PinWindowReady(), TypePin(VARNEX_TEST_USER_PIN));
    }

    void ExpectLoggedIn(const QString &alertText)
    {
        EXPECT_TRUE(alertText.contains(QLatin1Char('5'))) << alertText.toStdString();
        EXPECT_EQ(PinWindow(), nullptr);
        EXPECT_EQ(State(), static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS));
        EXPECT_EQ(CountPrivate(), 1u);
    }

    TokenEmulator emulator_;
    ModuleLoader module_;
    CK_SLOT_ID slot_ = 0;
    CK_SESSION_HANDLE session_ = 0;

private:
    void MakePrivateObject()
    {
        const std::string pin = VARNEX_TEST_USER_PIN;
        ASSERT_EQ(module_->C_Login(session_, CKU_USER, reinterpret_cast<CK_UTF8CHAR *>(const_cast<char *>(pin.data())),
                                   pin.size()),
                  CKR_OK);
        ASSERT_EQ(CreatePrivateData(module_.Functions(), session_), CKR_OK);
        ASSERT_EQ(module_->C_Logout(session_), CKR_OK);
        ASSERT_EQ(CountPrivate(), 0u);
    }
};

TEST_F(DialogLoginOnFramework, FromAWorkerThread)
{
    QString alertText;
    UiScript script;
    WrongThenRight(script, &alertText).start();
    auto call = std::async(std::launch::async, [this] { return DialogLogin(); });
    EXPECT_EQ(Serve(call), CKR_OK);
    EXPECT_TRUE(script.finished());
    ExpectLoggedIn(alertText);
}

TEST_F(DialogLoginOnFramework, FromTheGuiThread)
{
    QString alertText;
    UiScript script;
    WrongThenRight(script, &alertText).start();
    // The script's timer runs inside the window's own modal loop.
    EXPECT_EQ(DialogLogin(), CKR_OK);
    EXPECT_TRUE(script.finished());
    ExpectLoggedIn(alertText);
}

TEST_F(DialogLoginOnFramework, CancelLeavesTheSessionPublic)
{
    UiScript script;
    script.when(PinWindowReady(), PressCancel()).start();
    auto call = std::async(std::launch::async, [this] { return DialogLogin(); });
    EXPECT_EQ(Serve(call), CKR_CANCEL);
    EXPECT_EQ(State(), static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION));
    EXPECT_EQ(CountPrivate(), 0u);
}

TEST_F(DialogLoginOnFramework, WrongPinsDownToTheLockEndInTheLockAlert)
{
    // Each wrong PIN tells one try less; the last one locks.
    std::vector<QString> alerts(VARNEX_TEST_USER_TRIES);
    UiScript script;
    for (QString &alert : alerts)
        script.when(PinWindowReady(), TypePin("000000")).when(AlertShown(), DismissAlert(&alert));
    script.start();
    auto call = std::async(std::launch::async, [this] { return DialogLogin(); });
    EXPECT_EQ(Serve(call), CKR_PIN_LOCKED);
    EXPECT_TRUE(script.finished());
    EXPECT_TRUE(alerts.front().contains(QString::number(VARNEX_TEST_USER_TRIES - 1)));
    EXPECT_TRUE(alerts[alerts.size() - 2].contains(QLatin1Char('1')));
    EXPECT_NE(alerts.back(), alerts.front());
    EXPECT_EQ(PinWindow(), nullptr);
    EXPECT_EQ(State(), static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION));
}

} // namespace

int main(int argc, char **argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    // The framework the module will load, set up here on the GUI thread:
    // from a worker it would hand its set-up over through Qt's blocking
    // queued call, whose wait ThreadSanitizer cannot see.
    void *framework = dlopen(VARNEX_FRAMEWORK_PATH, RTLD_NOW | RTLD_LOCAL);
    auto isGui = framework ? reinterpret_cast<int (*)()>(dlsym(framework, "FrmIsGuiThread")) : nullptr;
    if (!isGui || isGui() != 1)
        return 2;
    return RUN_ALL_TESTS();
}
