// Renders the manager's windows in each language to PNG files under the
// build tree (screenshots/manager/) for a reviewer, with the fake module's
// tokens and OpenSSL-made certificates.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTreeView>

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
#include "support/WindowCapture.h"

namespace {

// Drives a real manager against the fake module and captures its windows once per language id.
// Each test run sets the language first, then Start loads tokens into the fake module, launches
// the manager and waits for its table to fill. The test then opens one window at a time, waits
// until it is visible and hands it to Capture, calling Start again between groups so that each
// begins with a fresh manager.
const QString kDirectory = QStringLiteral(VARNEX_TEST_BINARY_DIR "/screenshots/manager");

class ManagerScreenshots : public ::testing::TestWithParam<long> {
protected:
    void SetUp() override { keystead::SetLanguage(static_cast<int>(GetParam())); }
    void TearDown() override { Stop(); }

    // A token with an RSA and an SM2 certificate in slot 3; with forced,
    // one that demands a PIN change in slot 2.
    void Start(bool forced = false)
    {
        // Ends the previous manager before its tokens are cleared. The assignment to app_ below
        // builds the new delegate before releasing an old one, so without this two could overlap.
        Stop();
        ASSERT_TRUE(fake_.Exec("clear"));
        TestCertificate rsa;
        rsa.subject = {{"C", "CN"}, {"O", "Bank"}, {"CN", "Alice RSA"}};
        TestCertificate sm2;
        sm2.keyType = "SM2";
        sm2.subject = {{"CN", "Alice SM2"}};
        fake_.Exec("token 3 Bank token");
        fake_.Exec("cert 3 01 " + HexOf(rsa.Der()));
        fake_.Exec("pubkey 3 01 0");
        fake_.Exec("cert 3 02 " + HexOf(sm2.Der()));
        if (forced) {
            fake_.Exec("token 2 New token");
            fake_.Exec("flags 2 80400");
        }
        app_ = std::make_unique<QXAppDelegate>(ManagerSettings{FAKE_P11_PATH, "11223344"});
        app_->applicationDidFinishLaunching();
        app_->window()->resize(640, 480);
        // One table row per certificate, and one for a token that has none: the two certificates
        // in slot 3 give 2, and the empty token in slot 2 makes it 3.
        ASSERT_TRUE(Until([&] { return app_->tableModel()->rowCount() == (forced ? 3 : 2); }));
    }
    void Stop() { EndManager(app_); }
    void Capture(QWidget *window, const char *name) { CaptureWindow(window, kDirectory, name, GetParam()); }

    // Declared before app_, so it is destroyed after it and outlives the manager that uses it.
    FakeModuleHandle fake_;
    std::unique_ptr<QXAppDelegate> app_;
};

TEST_P(ManagerScreenshots, EveryWindow)
{
    // An ASSERT that fails inside Start returns from Start alone; this wrapper stops the test too.
    ASSERT_NO_FATAL_FAILURE(Start());
    app_->outlineView()->expandAll();
    ASSERT_TRUE(app_->selectRow(0, 0));
    Capture(app_->window(), "main");

    // Child 1 is the SM2 certificate, which opens the sheet; child 0, the RSA one, opens the
    // panel.
    ASSERT_TRUE(app_->selectRow(0, 1));
    QTest::mouseClick(app_->showCertButton(), Qt::LeftButton);
    QXCertInfoController *sheet = app_->getCertInfoController();
    ASSERT_TRUE(Until([&] { return sheet->isVisible(); }));
    Capture(sheet, "certificate_sheet");
    QTest::mouseClick(sheet->closeButton(), Qt::LeftButton);

    ASSERT_TRUE(app_->selectRow(0, 0));
    QTest::mouseClick(app_->showCertButton(), Qt::LeftButton);
    ASSERT_TRUE(Until([&] { return app_->certPanel() && app_->certPanel()->isVisible(); }));
    app_->certPanel()->resize(640, 480);
    Capture(app_->certPanel(), "certificate_panel");

    // The certificate panel was left open, so the next capture starts from a new manager.
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(app_->selectRow(0));
    QTest::mouseClick(app_->changePasswordButton(), Qt::LeftButton);
    ASSERT_TRUE(Until([&] { return app_->getChangeWithPassword()->isVisible(); }));
    Capture(app_->getChangeWithPassword(), "pin_change");

    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(app_->selectRow(0));
    QTest::mouseClick(app_->changeTokenNameButton(), Qt::LeftButton);
    // The controller may still be null, so the pointer is tested before its visibility.
    ASSERT_TRUE(Until([&] { return app_->currentNameController() && app_->currentNameController()->isVisible(); }));
    Capture(app_->currentNameController(), "label");

    ASSERT_NO_FATAL_FAILURE(Start());
    QTest::mouseClick(app_->aboutButton(), Qt::LeftButton);
    ASSERT_TRUE(Until([&] { return app_->aboutWindow() && app_->aboutWindow()->isVisible(); }));
    Capture(app_->aboutWindow(), "about");

    ASSERT_NO_FATAL_FAILURE(Start(true));
    QXChangePasswordController *forced = app_->getChangeWithOutPassword();
    ASSERT_TRUE(Until([&] { return forced->isVisible(); }));
    Capture(forced, "pin_change_forced");
    // Cancel raises a prompt over the forced window. It is never answered, so this comes last and
    // TearDown ends the manager with both still up.
    QTest::mouseClick(forced->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(Until([&] { return VisibleAlert() != nullptr; }));
    Capture(VisibleAlert(), "pin_change_forced_cancel_prompt");
}

// Each value reaches both SetLanguage and CaptureWindow.
INSTANTIATE_TEST_SUITE_P(Languages, ManagerScreenshots, ::testing::Values(2052L, 1028L, 1033L));

} // namespace
