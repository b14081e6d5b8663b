// The manager's windows driven from the keyboard and the window manager:
// Escape and the close are each window's Cancel, Return its default button,
// Tab walks its fields in reading order.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QWindow>

#include <functional>
#include <vector>

#include "Certificates/CertificatePanel.h"
#include "Certificates/QXCertInfoController.h"
#include "FakeModuleHandle.h"
#include "Resources/Localization.h"
#include "TestCertificates.h"
#include "WindowTestSupport.h"
#include "Windows/QXAboutWindowController.h"
#include "Windows/QXAppDelegate.h"
#include "Windows/QXChangePasswordController.h"
#include "Windows/QXChangeTokenNameController.h"
#include "Windows/QXSecureTextField.h"

namespace {

// The values of Input and Window index the text tables in Name, so a new or moved one must be
// changed there too.
enum class Input { Escape, Return, Close };
// Closed: the window ended as by its Cancel (or its only button). Prompt:
// the forced change asks its question and stays. OkRan: the OK action
// brought up its message. Stays: nothing happened.
enum class Outcome { Closed, Prompt, OkRan, Stays };
enum class Window { About, Label, OrdinaryPin, ForcedPin, CertSheet, CertPanel };

struct Case {
    Window window;
    bool filled;  // entries typed so that OK is enabled
    Input input;
    Outcome outcome;
};

// Builds the test's name suffix, such as "LabelFilledReturn". The filled mark is needed because
// googletest wants unique names and some rows differ in nothing else that is named here.
std::string Name(const Case &c)
{
    static const char *const windows[] = {"About", "Label", "OrdinaryPin", "ForcedPin", "CertSheet", "CertPanel"};
    static const char *const inputs[] = {"Escape", "Return", "Close"};
    return std::string(windows[static_cast<int>(c.window)]) + (c.filled ? "Filled" : "") +
           inputs[static_cast<int>(c.input)];
}

// As the window manager closes a window: a close event to its platform window.
void CloseFromWindowManager(QWidget *w)
{
    // windowHandle() is null until the widget has a platform window, so the window must have been
    // shown. sendEvent delivers before it returns, which lets the event live on the stack.
    QCloseEvent close;
    QCoreApplication::sendEvent(w->windowHandle(), &close);
}

void Press(QWidget *w, Qt::Key key)
{
    // A key goes to the child holding the focus, as from a real keyboard, and travels up to the
    // window if the child does not take it. Without such a child the window gets it directly.
    QWidget *target = w->focusWidget() ? w->focusWidget() : w;
    QTest::keyClick(target, key);
}

void Send(QWidget *w, Input input)
{
    switch (input) {
    case Input::Escape: Press(w, Qt::Key_Escape); break;
    case Input::Return: Press(w, Qt::Key_Return); break;
    case Input::Close: CloseFromWindowManager(w); break;
    }
}

class KeysAndClose : public ::testing::Test {
protected:
    void SetUp() override { keystead::SetLanguage(1033); }
    void TearDown() override { EndManager(app_); }

    // A token with an RSA and an SM2 certificate; with forced, one that
    // demands its PIN change.
    void Start(bool forced)
    {
        TestCertificate rsa;
        rsa.subject = {{"CN", "Alice RSA"}};
        TestCertificate sm2;
        sm2.keyType = "SM2";
        sm2.subject = {{"CN", "Alice SM2"}};
        // The token is scripted before the manager starts, so that its first scan finds it
        // complete.
        ASSERT_TRUE(fake_.Exec("token 1 T"));
        ASSERT_TRUE(fake_.Exec("cert 1 01 " + HexOf(rsa.Der())));
        ASSERT_TRUE(fake_.Exec("pubkey 1 01 0"));
        ASSERT_TRUE(fake_.Exec("cert 1 02 " + HexOf(sm2.Der())));
        if (forced) {
            ASSERT_TRUE(fake_.Exec("flags 1 80400"));
        }
        app_ = std::make_unique<QXAppDelegate>(ManagerSettings{FAKE_P11_PATH, "11223344"});
        app_->applicationDidFinishLaunching();
        // The rows arrive some time after the launch call returns. Open selects row 0, so the
        // tests may go on only when both certificates are listed.
        ASSERT_TRUE(Until([&] { return app_->tableModel()->rowCount() == 2; }));
    }

    // Opens the window as its button does; nullptr when it did not show.
    QWidget *Open(Window window, bool filled)
    {
        // Each branch sets w, or leaves it null when the controller does not exist; the shared
        // wait at the end then decides whether the window really showed.
        QWidget *w = nullptr;
        switch (window) {
        case Window::About:
            Click(app_->aboutButton());
            w = app_->aboutWindow();
            break;
        case Window::Label:
            app_->selectRow(0);
            Click(app_->changeTokenNameButton());
            w = app_->currentNameController();
            if (w && filled)
                QTest::keyClicks(app_->currentNameController()->entry(), "Renamed");
            break;
        case Window::OrdinaryPin:
        case Window::ForcedPin: {
            // The forced change comes up by itself after the start, so it gets no click. For the
            // ordinary one the row is selected and the button clicked, and pin is then replaced by
            // the other controller.
            QXChangePasswordController *pin = app_->getChangeWithOutPassword();
            if (window == Window::OrdinaryPin) {
                app_->selectRow(0);
                Click(app_->changePasswordButton());
                pin = app_->getChangeWithPassword();
            }
            // Typing must wait until the window is visible, or the entries could miss the keys.
            if (!Until([&] { return pin->isVisible(); }))
                return nullptr;
            // New and repeat differ: OK answers without asking the module.
            if (filled) {
                // The forced form may have no old PIN entry, hence the null test.
                if (pin->oldEntry())
                    QTest::keyClicks(pin->oldEntry(), "q1w2e3");
                QTest::keyClicks(pin->newEntry(), "z8x7c6");
                QTest::keyClicks(pin->repeatEntry(), "z8x7c7");
            }
            w = pin;
            break;
        }
        case Window::CertSheet:
        case Window::CertPanel:
            // Both windows hang on the same button; the second argument of the selection decides
            // which one appears, 1 giving the sheet and 0 the panel.
            app_->selectRow(0, window == Window::CertSheet ? 1 : 0);
            Click(app_->showCertButton());
            if (window == Window::CertSheet)
                w = app_->getCertInfoController();
            else if (!Until([&] { return app_->certPanel() != nullptr; }))
                return nullptr;
            else
                w = app_->certPanel();
            break;
        }
        // The null test comes first, so the wait never dereferences a controller that was not
        // made.
        return w && Until([&] { return w->isVisible(); }) ? w : nullptr;
    }

    // Declared before app_, so the fake module is destroyed after the manager that uses it.
    FakeModuleHandle fake_;
    std::unique_ptr<QXAppDelegate> app_;
};

// A class of its own carries the parameter, so that the plain TEST_F cases can share the
// KeysAndClose fixture.
class KeysAndCloseOfEachWindow : public KeysAndClose, public ::testing::WithParamInterface<Case> {};

TEST_P(KeysAndCloseOfEachWindow, AnswersAsItsButtonsDo)
{
    const Case &c = GetParam();
    // A failed ASSERT inside Start returns from Start alone; this wrapper ends the test as well.
    ASSERT_NO_FATAL_FAILURE(Start(c.window == Window::ForcedPin));
    QWidget *w = Open(c.window, c.filled);
    ASSERT_NE(w, nullptr);
    Send(w, c.input);
    switch (c.outcome) {
    case Outcome::Closed:
        EXPECT_TRUE(Until([&] { return !w->isVisible(); }));
        EXPECT_EQ(VisibleAlert(), nullptr);
        // The one-window semaphore is free again and the buttons are back.
        EXPECT_EQ(app_->oneWindowCount(), 1);
        EXPECT_TRUE(app_->changeTokenNameButton()->isEnabled());
        break;
    case Outcome::Prompt:
        ASSERT_TRUE(Until([&] { return VisibleAlert() != nullptr; }));
        // While the question is up, the main window's title carries the prompt's text.
        EXPECT_EQ(app_->window()->windowTitle(), keystead::Tr("Warm prompt"));
        EXPECT_TRUE(w->isVisible());
        break;
    case Outcome::OkRan:
        EXPECT_TRUE(Until([&] { return VisibleAlert() != nullptr; }));
        break;
    case Outcome::Stays:
        // There is no event to wait for when nothing should happen, so a short fixed wait gives a
        // wrong close or message time to appear.
        QTest::qWait(20);
        EXPECT_TRUE(w->isVisible());
        EXPECT_EQ(VisibleAlert(), nullptr);
        break;
    }
}

using enum Window;
using enum Input;
using enum Outcome;
// Return is tried twice on the windows with entries: unfilled, where OK is disabled and nothing
// happens, and filled, where OK answers with its message. Escape and the close do not depend on
// the entries, so the forced change asks its question even when filled. The lambda at the end
// turns each row into its test name.
INSTANTIATE_TEST_SUITE_P(Windows, KeysAndCloseOfEachWindow,
    ::testing::Values(
        Case{About, false, Escape, Closed},       Case{About, false, Return, Closed},
        Case{About, false, Close, Closed},
        Case{Label, false, Escape, Closed},       Case{Label, false, Close, Closed},
        Case{Label, false, Return, Stays},        Case{Label, true, Return, OkRan},
        Case{Label, true, Escape, Closed},
        Case{OrdinaryPin, false, Escape, Closed}, Case{OrdinaryPin, false, Close, Closed},
        Case{OrdinaryPin, false, Return, Stays},  Case{OrdinaryPin, true, Return, OkRan},
        Case{OrdinaryPin, true, Close, Closed},
        Case{ForcedPin, false, Escape, Prompt},   Case{ForcedPin, false, Close, Prompt},
        Case{ForcedPin, false, Return, Stays},    Case{ForcedPin, true, Return, OkRan},
        Case{ForcedPin, true, Escape, Prompt},
        Case{CertSheet, false, Escape, Closed},   Case{CertSheet, false, Return, Closed},
        Case{CertSheet, false, Close, Closed},
        Case{CertPanel, false, Escape, Closed},   Case{CertPanel, false, Return, Closed},
        Case{CertPanel, false, Close, Closed}),
    [](const ::testing::TestParamInfo<Case> &param) { return Name(param.param); });

// Goes through the question twice, dismissing it once by Escape and once by its close, and each
// time the PIN window must stay. A third round confirms the question and must let the window go.
TEST_F(KeysAndClose, ForcedChangesPromptAnswersEscapeAndCloseAsItsCancel)
{
    ASSERT_NO_FATAL_FAILURE(Start(true));
    QXChangePasswordController *w = app_->getChangeWithOutPassword();
    ASSERT_TRUE(Until([&] { return w->isVisible(); }));
    for (Input answer : {Input::Escape, Input::Close}) {
        Send(w, Input::Escape);
        // The pointer is kept to show below that the same prompt is still up after the second
        // close.
        QMessageBox *prompt = nullptr;
        ASSERT_TRUE(Until([&] { return (prompt = VisibleAlert()) != nullptr; }));
        // A second close of the window while it asks brings up no second prompt.
        CloseFromWindowManager(w);
        QTest::qWait(5);
        EXPECT_EQ(VisibleAlert(), prompt);
        Send(prompt, answer);
        ASSERT_TRUE(Until([&] { return VisibleAlert() == nullptr; }));
        EXPECT_TRUE(w->isVisible());
        // Dismissing the prompt must also put the ordinary title back.
        EXPECT_EQ(app_->window()->windowTitle(), keystead::Tr("App Title"));
    }
    // Only the prompt's second button lets the user go without a new PIN.
    Send(w, Input::Close);
    ASSERT_TRUE(Until([&] { return VisibleAlert() != nullptr; }));
    Click(ButtonNamed(VisibleAlert(), keystead::Tr("OK")));
    EXPECT_TRUE(Until([&] { return !w->isVisible(); }));
    // Leaving without a new PIN must release the semaphore too, or no other window could open
    // afterwards.
    EXPECT_EQ(app_->oneWindowCount(), 1);
}

TEST_F(KeysAndClose, TabWalksTheFieldsInReadingOrder)
{
    ASSERT_NO_FATAL_FAILURE(Start(false));
    // With the entries filled, so that OK takes the focus too.
    const auto walk = [](QWidget *w, const std::vector<QWidget *> &order) {
        // QApplication::focusWidget() is null while no window of the application is active, so the
        // window is activated before its first field takes the focus.
        QApplication::setActiveWindow(w);
        order.front()->setFocus();
        for (size_t i = 1; i < order.size(); ++i) {
            // The focus widget is read anew at each step, so Tab goes to where the focus really is
            // and not to where the list expects it.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            EXPECT_EQ(QApplication::focusWidget(), order[i]) << "step " << i;
        }
    };
    // The cast holds because Open returns this controller for OrdinaryPin; a null result passes
    // through it to the assertion.
    QXChangePasswordController *pin = static_cast<QXChangePasswordController *>(Open(Window::OrdinaryPin, true));
    ASSERT_NE(pin, nullptr);
    walk(pin, {pin->oldEntry(), pin->newEntry(), pin->repeatEntry(), pin->cancelButton(), pin->okButton()});
    // The first window must be gone before the next is opened, since one semaphore admits a single
    // window at a time.
    Click(pin->cancelButton());
    ASSERT_TRUE(Until([&] { return !pin->isVisible(); }));

    auto *label = static_cast<QXChangeTokenNameController *>(Open(Window::Label, true));
    ASSERT_NE(label, nullptr);
    walk(label, {label->entry(), label->cancelButton(), label->okButton()});
}

} // namespace
