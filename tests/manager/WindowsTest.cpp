// The manager's windows on the offscreen platform against the scripted fake
// module, clicked and typed into.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QContextMenuEvent>
#include <QTest>
#include <QTreeView>

#include "Certificates/CertificatePanel.h"
#include "Certificates/QXCertInfo.h"
#include "Certificates/QXCertInfoController.h"
#include "FakeModuleHandle.h"
#include "QXMgrCPKCS11.h"
#include "QXToken.h"
#include "Resources/Localization.h"
#include "TestCertificates.h"
#include "WindowTestSupport.h"
#include "Windows/QXAboutWindowController.h"
#include "Windows/QXAppDelegate.h"
#include "Windows/QXChangePasswordController.h"
#include "Windows/QXChangeTokenNameController.h"
#include "Windows/QXSecureTextField.h"

namespace {

// Drives the manager's windows as a user would and checks the table, the alerts and the calls that
// reached the fake module. The app tests script tokens through fake_, call Start, wait for the
// rows and then click and type. A script line that changes a token announces nothing by itself, so
// a pull or an insertion needs an event line after it. oneWindowCount is 1 while no guarded window
// is open and 0 while one is, and several tests end by checking that it came back to 1. The last
// two tests build their widgets directly, without the app delegate.
const QByteArray kDefaultPin = "11223344";

// Members are destroyed in reverse order, so fake_ has to stay declared before app_: the scripted
// module then outlives the delegate that uses it.
class WindowsTest : public ::testing::Test {
protected:
    // Alerts are compared with their exact English text, so the language is fixed before any
    // window exists.
    void SetUp() override { keystead::SetLanguage(1033); }
    void TearDown() override { EndManager(app_); }
    // Calls the launch handler by hand. The tests script their tokens first, so these are in place
    // at launch and need no insertion event.
    void Start()
    {
        app_ = std::make_unique<QXAppDelegate>(ManagerSettings{FAKE_P11_PATH, kDefaultPin});
        app_->applicationDidFinishLaunching();
    }
    // Counts certificate rows, not tokens: a token with two certificates gives 2, one without any
    // gives 1. It waits, because the table does not follow a script change at once.
    bool Rows(int n)
    {
        return Until([&] { return app_->tableModel()->rowCount() == n; });
    }
    // The item is used without a null check, so wait with Rows for the row to exist before calling
    // this.
    QString Cell(int row, int column) { return app_->tableModel()->item(row, column)->text(); }
    // The code goes out in decimal and the fake reads it with automatic base: Event(3, 0x104)
    // becomes "event 3 260", which is 0x104 again.
    QString Event(int slot, int code) { return QString("event %1 %2").arg(slot).arg(code); }
    // A refused script line fails the test, but ASSERT leaves just this helper; the calling test
    // goes on unless it checks for the failure itself.
    void Exec(const QString &line) { ASSERT_TRUE(fake_.Exec(line.toStdString())); }
    // Types into the PIN window's entries, old entry first when it has one.
    void TypePins(QXChangePasswordController *w, const char *oldPin, const char *newPin, const char *repeat)
    {
        // The forced-change window has no old entry; oldPin is then ignored.
        if (w->oldEntry())
            QTest::keyClicks(w->oldEntry(), oldPin);
        QTest::keyClicks(w->newEntry(), newPin);
        QTest::keyClicks(w->repeatEntry(), repeat);
    }

    FakeModuleHandle fake_;
    std::unique_ptr<QXAppDelegate> app_;
};

TEST_F(WindowsTest, TokenWithoutCertificatesShowsOneNullRowAndRemovalClearsIt)
{
    Exec("token 1 Plain token");
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(Rows(1));
    EXPECT_EQ(Cell(0, 0), "Plain token");
    EXPECT_EQ(Cell(0, 1), "<NULL>");
    EXPECT_FALSE(app_->outlineModel()->item(0)->hasChildren());
    EXPECT_TRUE(app_->refreshButton()->isEnabled());
    Exec("remove 1");
    // The remove line merely changes what the module would answer. This event, with code 2 for a
    // pull, is what makes the manager look again.
    Exec(Event(1, 2));
    ASSERT_TRUE(Rows(0));
    for (QPushButton *b : app_->buttons())
        EXPECT_FALSE(b->isEnabled());
}

// The two key types open different viewers: the SM2 certificate goes to the sheet, which takes the
// window semaphore, and the RSA one to the panel, which leaves it alone.
TEST_F(WindowsTest, CertificatesShowAndOpenTheirViewers)
{
    TestCertificate rsa;
    rsa.subject = {{"CN", "Alice RSA"}};
    TestCertificate sm2;
    sm2.keyType = "SM2";
    sm2.subject = {{"CN", "Alice SM2"}};
    Exec("token 3 Bank token");
    Exec(QString::fromStdString("cert 3 01 " + HexOf(rsa.Der())));
    // The public key shares id 01 with the RSA certificate and has its encrypt attribute off,
    // which is what the "-sig" ending in the outline reflects.
    Exec("pubkey 3 01 0");
    Exec(QString::fromStdString("cert 3 02 " + HexOf(sm2.Der())));
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(Rows(2));
    EXPECT_EQ(Cell(0, 1), "Alice RSA[0A1B]");
    ASSERT_EQ(app_->outlineModel()->item(0)->rowCount(), 2);
    EXPECT_EQ(app_->outlineModel()->item(0)->child(0)->text(), "Alice RSA-sig");

    // Token 0, child 1: the SM2 certificate, the second one scripted.
    ASSERT_TRUE(app_->selectRow(0, 1));
    Click(app_->showCertButton());
    QXCertInfoController *sheet = app_->getCertInfoController();
    ASSERT_TRUE(Until([&] { return sheet->isVisible(); }));
    EXPECT_EQ(sheet->subjectValue()->text(), "Alice SM2");
    EXPECT_EQ(sheet->lifeValue()->text(), "2020-1-1 to 2049-12-31");
    EXPECT_EQ(app_->oneWindowCount(), 0);
    Click(sheet->closeButton());
    EXPECT_EQ(app_->oneWindowCount(), 1);

    ASSERT_TRUE(app_->selectRow(0, 0));
    Click(app_->showCertButton());
    ASSERT_TRUE(Until([&] { return app_->certPanel() && app_->certPanel()->isVisible(); }));
    EXPECT_TRUE(app_->certPanel()->text().contains("Alice RSA"));
    // Still 1 although the panel is open, unlike the 0 seen while the sheet was up.
    EXPECT_EQ(app_->oneWindowCount(), 1);
    // A certificate written to the token hides it until Refresh, which
    // stays on for it.
    Exec(Event(3, 3));
    ASSERT_TRUE(Rows(0));
    EXPECT_TRUE(Until([&] { return !app_->certPanel(); }));
    EXPECT_TRUE(app_->refreshButton()->isEnabled());
    EXPECT_FALSE(app_->showCertButton()->isEnabled());
    Click(app_->refreshButton());
    ASSERT_TRUE(Rows(2));
    EXPECT_EQ(Cell(0, 1), "Alice RSA[0A1B]");
    EXPECT_TRUE(app_->showCertButton()->isEnabled());
    // Hidden and then pulled out, it is gone for good.
    Exec(Event(3, 0x104));
    ASSERT_TRUE(Rows(0));
    Exec("remove 3");
    Exec(Event(3, 2));
    EXPECT_TRUE(Until([&] { return !app_->refreshButton()->isEnabled(); }));
    // The button is disabled by now, so the refresh is called directly to show that even this
    // brings no row back.
    app_->refresh();
    // That nothing happens cannot be waited for, so the event loop gets a short time in which a
    // wrong row could appear.
    QTest::qWait(20);
    EXPECT_EQ(app_->tableModel()->rowCount(), 0);
}

TEST_F(WindowsTest, PinWindowEntryRulesAndCheckOrder)
{
    Exec("token 1 T");
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(Rows(1));
    app_->selectRow(0);
    Click(app_->changePasswordButton());
    QXChangePasswordController *w = app_->getChangeWithPassword();
    ASSERT_TRUE(Until([&] { return w->isVisible(); }));
    EXPECT_EQ(app_->oneWindowCount(), 0);

    // Five characters in each entry keep OK disabled; the sixth in each enables it. The new
    // entries then hold "a1b2c3" and "a1b2c4", so a mismatch does not disable OK and is found on
    // the click.
    TypePins(w, "12345", "a1b2c", "a1b2c");
    EXPECT_FALSE(w->okButton()->isEnabled());
    QTest::keyClicks(w->oldEntry(), "6");
    QTest::keyClicks(w->newEntry(), "3");
    QTest::keyClicks(w->repeatEntry(), "4");
    EXPECT_TRUE(w->okButton()->isEnabled());
    QTest::keyClicks(w->newEntry(), "d4e5f6g");  // up to 12, the 13th refused
    EXPECT_EQ(w->newEntry()->text(), "a1b2c3d4e5f6");
    // A character that is not a letter or digit is refused.
    QTest::keyClicks(w->repeatEntry(), "!");
    EXPECT_EQ(w->repeatEntry()->text(), "a1b2c4");
    // Emptying an entry at once gives no notice: OK stays as it was.
    w->repeatEntry()->clear();
    EXPECT_TRUE(w->okButton()->isEnabled());
    // Both new entries now have 12 characters and differ in the last one, 6 against 7.
    QTest::keyClicks(w->repeatEntry(), "a1b2c3d4e5f7");
    EXPECT_EQ(AlertAfterClick(w->okButton()), "The two new passwords differ!");
    // A refused change closes the window as well and gives the semaphore back, which is why the
    // loop below opens it anew for each case.
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(app_->oneWindowCount(), 1);
    EXPECT_EQ(fake_.Count("C_SetPIN"), 0u);

    // The new PIN is typed the same twice, so the mismatch check passes and the later ones are
    // reached: first equality with the old PIN, then simplicity. Only the last row gets through to
    // the module.
    struct Case {
        const char *oldPin, *newPin, *message;
    } cases[] = {
        {"a1b2c3", "a1b2c3", "The new password must differ from the old one!"},
        {"q1w2e3", "112233", "The USB Key password is too simple"},
        {"q1w2e3", "123456", "The USB Key password is too simple"},
        {"q1w2e3", "aabbab", "The USB Key password is too simple"},
        {"q1w2e3", "z8x7c6", "The USB Key password was changed!"},
    };
    for (const Case &c : cases) {
        app_->selectRow(0);
        Click(app_->changePasswordButton());
        ASSERT_TRUE(Until([&] { return w->isVisible(); }));
        TypePins(w, c.oldPin, c.newPin, c.newPin);
        EXPECT_EQ(AlertAfterClick(w->okButton()), c.message) << c.newPin;
    }
    // One call after six clicks on OK: the mismatch and the four refused cases ended before
    // C_SetPIN.
    EXPECT_EQ(fake_.Count("C_SetPIN"), 1u);
    EXPECT_EQ(fake_.LastSetPin(), (std::pair<std::string, std::string>{"q1w2e3", "z8x7c6"}));
}

TEST_F(WindowsTest, WrongPinMessagesFollowTheTriesLeft)
{
    Exec("token 1 T");
    // a0 is CKR_PIN_INCORRECT, returned by each C_SetPIN from here on. The fake does not lower its
    // retry count on a failure, so each case scripts the count it wants to see reported.
    Exec("rv C_SetPIN a0");
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(Rows(1));
    QXChangePasswordController *w = app_->getChangeWithPassword();
    struct Case {
        const char *tries;
        const char *message;
    } cases[] = {{"3", "Wrong USB Key password; 3 tries left."},
                 {"1", "Incorrect password.\r\nThis is the last try.\r\nIf the password is wrong again, the token will be blocked."}};
    for (const Case &c : cases) {
        Exec(QString("retries ") + c.tries);
        app_->selectRow(0);
        Click(app_->changePasswordButton());
        ASSERT_TRUE(Until([&] { return w->isVisible(); }));
        TypePins(w, "q1w2e3", "z8x7c6", "z8x7c6");
        EXPECT_EQ(AlertAfterClick(w->okButton()), c.message);
    }
    // No tries left: the locked alert instead of the window.
    Exec("retries 0");
    app_->selectRow(0);
    EXPECT_EQ(AlertAfterClick(app_->changePasswordButton()), "The USB Key is locked.");
    EXPECT_FALSE(w->isVisible());
}

TEST_F(WindowsTest, ForcedChangeOnInsertionSendsTheDefaultPinAndItsPromptAsks)
{
    Exec("token 2 New token");
    // Hex 80400 is CKF_USER_PIN_TO_BE_CHANGED (80000) with CKF_TOKEN_INITIALIZED (400). The first
    // of them makes the window open without a click.
    Exec("flags 2 80400");
    ASSERT_NO_FATAL_FAILURE(Start());
    QXChangePasswordController *w = app_->getChangeWithOutPassword();
    ASSERT_TRUE(Until([&] { return w->isVisible(); }));
    EXPECT_EQ(w->oldEntry(), nullptr);
    // Cancel asks first; its first button keeps the window.
    Click(w->cancelButton());
    ASSERT_TRUE(Until([&] { return VisibleAlert() != nullptr; }));
    EXPECT_EQ(app_->window()->windowTitle(), "Reminder");
    Click(ButtonNamed(VisibleAlert(), "Cancel"));
    EXPECT_TRUE(w->isVisible());
    TypePins(w, "", "z8x7c6", "z8x7c6");
    EXPECT_EQ(AlertAfterClick(w->okButton()), "The USB Key password was changed!");
    // The user was not asked for an old PIN, so the one given in ManagerSettings was sent in its
    // place.
    EXPECT_EQ(fake_.LastSetPin(), (std::pair<std::string, std::string>{kDefaultPin.toStdString(), "z8x7c6"}));
    // Refresh never opens it again.
    Exec("flags 2 80400");
    // The flag had to be scripted again, since the successful C_SetPIN cleared it; without it the
    // refresh would meet a token that asks for no change.
    app_->refresh();
    ASSERT_TRUE(Rows(1));
    QTest::qWait(20);
    EXPECT_FALSE(w->isVisible());

    // Pulling the token while the window is open closes it and frees the semaphore.
    Exec("remove 2");
    Exec(Event(2, 2));
    Exec("token 2 New token");
    Exec("flags 2 80400");
    Exec(Event(2, 1));
    // The same flag on an insertion event, code 1, does open the window, in contrast to the
    // refresh above.
    ASSERT_TRUE(Until([&] { return w->isVisible(); }));
    Click(w->cancelButton());
    ASSERT_TRUE(Until([&] { return VisibleAlert() != nullptr; }));
    // OK confirms giving up the change and closes the window, where the prompt's Cancel kept it.
    // The ordinary window can still be opened afterwards.
    Click(ButtonNamed(VisibleAlert(), "OK"));
    EXPECT_FALSE(w->isVisible());
    app_->selectRow(0);
    Click(app_->changePasswordButton());
    QXChangePasswordController *ordinary = app_->getChangeWithPassword();
    ASSERT_TRUE(Until([&] { return ordinary->isVisible(); }));
    Exec("remove 2");
    Exec(Event(2, 2));
    ASSERT_TRUE(Rows(0));
    EXPECT_FALSE(ordinary->isVisible());
    EXPECT_EQ(app_->oneWindowCount(), 1);
    EXPECT_FALSE(app_->changePasswordButton()->isEnabled());
}

TEST_F(WindowsTest, LabelWindowRulesAndRefresh)
{
    Exec("token 1 Old");
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(Rows(1));
    // Fetches the controller anew after each click instead of keeping the old pointer. It uses
    // EXPECT because ASSERT cannot stand in a lambda that returns a value.
    const auto open = [&] {
        app_->selectRow(0);
        Click(app_->changeTokenNameButton());
        QXChangeTokenNameController *w = app_->currentNameController();
        EXPECT_TRUE(w && Until([&] { return w->isVisible(); }));
        return w;
    };
    QXChangeTokenNameController *w = open();
    QTest::keyClicks(w->entry(), QString(33, 'x'));
    EXPECT_EQ(w->entry()->text().size(), 32);
    EXPECT_TRUE(w->okButton()->isEnabled());
    w->entry()->clear();
    // The character takes three bytes in UTF-8, so 11 of them make 33, one over the 32 a token
    // label holds, and 10 make 30. The entry accepts them all, and OK alone shows the excess.
    TypeText(w->entry(), QString(11, QChar(0x4E2D)));
    EXPECT_FALSE(w->okButton()->isEnabled());  // 33 bytes
    QTest::keyClick(w->entry(), Qt::Key_Backspace);
    EXPECT_TRUE(w->okButton()->isEnabled());  // 30 bytes
    w->entry()->clear();
    QTest::keyClicks(w->entry(), "   ");
    EXPECT_FALSE(w->okButton()->isEnabled());
    // The entry already holds three blanks, so the name is typed with blanks on both sides; the
    // table must show it without them.
    QTest::keyClicks(w->entry(), "Renamed  ");
    EXPECT_EQ(AlertAfterClick(w->okButton()), "The USB Key name was changed!");
    // One row was there before the change too, so the new text has to be part of the wait.
    ASSERT_TRUE(Until([&] { return Rows(1) && Cell(0, 0) == "Renamed"; }));

    fake_.Exec("rv E_SetTokenLabel 5");
    const unsigned long reads = fake_.Count("C_GetTokenInfo");
    w = open();
    QTest::keyClicks(w->entry(), "Other");
    EXPECT_EQ(AlertAfterClick(w->okButton()), "Changing the USB Key name failed!");
    EXPECT_TRUE(Until([&] { return fake_.Count("C_GetTokenInfo") > reads; }));  // refreshed all the same

    ASSERT_TRUE(Rows(1));
    // Taken before the window opens, so the equality below covers opening as well as cancelling:
    // neither may read the token.
    const unsigned long before = fake_.Count("C_GetTokenInfo");
    w = open();
    Click(w->cancelButton());
    EXPECT_FALSE(w->isVisible());
    QTest::qWait(20);
    EXPECT_EQ(fake_.Count("C_GetTokenInfo"), before);
    EXPECT_EQ(app_->oneWindowCount(), 1);
}

TEST_F(WindowsTest, RemovalClosesAbout)
{
    Exec("token 1 T");
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(Rows(1));
    Click(app_->aboutButton());
    ASSERT_TRUE(Until([&] { return app_->aboutWindow() && app_->aboutWindow()->isVisible(); }));
    Exec("remove 1");
    Exec(Event(1, 2));
    ASSERT_TRUE(Rows(0));
    // The controller still exists after the pull; its window is just hidden.
    EXPECT_FALSE(app_->aboutWindow()->isVisible());
}

TEST_F(WindowsTest, RightClicksNeitherSelectNorOpenMenus)
{
    Exec("token 1 A");
    Exec("token 2 B");
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(Rows(2));
    QTreeView *outline = app_->outlineView();
    ASSERT_TRUE(app_->selectRow(0));
    // visualRect answers in viewport coordinates, so the clicks go to the viewport and not to the
    // view itself.
    const QPoint second = outline->visualRect(app_->outlineModel()->index(1, 0)).center();
    QTest::mouseClick(outline->viewport(), Qt::RightButton, Qt::NoModifier, second);
    EXPECT_EQ(outline->currentIndex().row(), 0);

    int menus = 0;
    // With this policy Qt emits the signal for a context menu request that reaches the view, so a
    // count of 0 shows that the request was stopped before that.
    outline->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(outline, &QWidget::customContextMenuRequested, outline, [&menus] { ++menus; });
    QContextMenuEvent menu(QContextMenuEvent::Mouse, second, outline->viewport()->mapToGlobal(second));
    QApplication::sendEvent(outline->viewport(), &menu);
    EXPECT_EQ(menus, 0);

    // The same click with the left button does select.
    QTest::mouseClick(outline->viewport(), Qt::LeftButton, Qt::NoModifier, second);
    // Proves that the point really lies on the second row, so that the right click's lack of
    // effect means something.
    EXPECT_EQ(outline->currentIndex().row(), 1);
}

// A banking token's C_SetPIN runs the module's own window, and with it the
// event loop: the token pulled meanwhile ends the PIN window, and the late
// answer brings no message and no crash.
TEST_F(WindowsTest, PullDuringTheModulesPinWindowEndsTheChangeQuietly)
{
    Exec("token 1 T");
    // The late answer is a wrong-PIN result, which brings an alert in the ordinary case; here it
    // must not.
    Exec("rv C_SetPIN a0");
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(Rows(1));
    app_->selectRow(0);
    Click(app_->changePasswordButton());
    QXChangePasswordController *w = app_->getChangeWithPassword();
    ASSERT_TRUE(Until([&] { return w->isVisible(); }));
    TypePins(w, "q1w2e3", "z8x7c6", "z8x7c6");
    bool closed = false;
    // The fake runs this inside C_SetPIN before taking its lock, so the script lines, which need
    // that lock, can run here.
    fake_.DuringNextSetPin([&] {
        Exec("remove 1");
        Exec(Event(1, 2));
        closed = Until([&] { return !w->isVisible() && app_->tableModel()->rowCount() == 0; });
    });
    Click(w->okButton());
    EXPECT_TRUE(closed);
    EXPECT_EQ(fake_.Count("C_SetPIN"), 1u);
    QTest::qWait(20);
    EXPECT_EQ(VisibleAlert(), nullptr);
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(app_->oneWindowCount(), 1);
}

// The entry's own characters are overwritten where they lie, as a copy that
// shares them shows.
TEST_F(WindowsTest, SecureEntryWipeOverwritesItsCharacters)
{
    QXSecureTextField entry;
    QTest::keyClicks(&entry, "a1b2c3");
    // QString copies share one buffer. Had wipe merely cleared the entry, or written to a detached
    // copy, this one would still read "a1b2c3" instead of six null characters.
    const QString shared = entry.text();
    entry.wipe();
    EXPECT_TRUE(entry.text().isEmpty());
    EXPECT_EQ(shared, QString(6, QChar(u'\0')));
}

// Names and dates come from the token: markup in them is shown as it
// stands, never rendered.
TEST_F(WindowsTest, CertificateSheetShowsTokenTextsAsPlainText)
{
    TestCertificate sm2;
    sm2.keyType = "SM2";
    sm2.subject = {{"CN", "<b>Bank</b><img src=\"/x\">"}};
    auto cert = std::make_shared<QXCertInfo>(sm2.Der(), "exh", 1);
    QWidget main;
    QObject delegate;
    QXCertInfoController sheet(&main);
    ASSERT_TRUE(sheet.showCertificate(cert, &delegate, [](long, const QString &) {}, "1"));
    EXPECT_EQ(sheet.subjectValue()->text(), "<b>Bank</b><img src=\"/x\">");
    // text() returns the same string whether or not a label renders it, so the format is checked
    // too: QLabel's default guesses from the content and could take this for rich text.
    for (QLabel *value : {sheet.issuerValue(), sheet.subjectValue(), sheet.lifeValue()})
        EXPECT_EQ(value->textFormat(), Qt::PlainText);
    sheet.stop();
}

} // namespace
