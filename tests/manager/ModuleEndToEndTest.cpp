// The manager on the real module, with tokens played by the emulator on the
// virtual bus: its list follows what is plugged and pulled, and what it
// changes on a token is what other client processes of the module see.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

#include "Certificates/CertificatePanel.h"
#include "Certificates/QXCertInfoController.h"
#include "Resources/Localization.h"
#include "TestCertificates.h"
#include "Windows/QXAppDelegate.h"
#include "Windows/QXChangePasswordController.h"
#include "Windows/QXChangeTokenNameController.h"
#include "Windows/QXSecureTextField.h"
#include "WindowTestSupport.h"
#include "support/TokenEmulator.h"

namespace {

const QByteArray kDefaultPin = "11223344";

// A client program of the module in a process of its own, with the
// sanitizer runtime that the module needs loaded first.
int RunClient(const std::vector<std::string> &argv, std::string *out = nullptr)
{
    std::vector<std::string> full = {"/usr/bin/env"};
    if (*MANAGER_CLIENT_PRELOAD)
        full.insert(full.end(), {std::string("LD_PRELOAD=") + MANAGER_CLIENT_PRELOAD, "ASAN_OPTIONS=detect_leaks=0"});
    full.insert(full.end(), argv.begin(), argv.end());
    return RunProgram(full, out);
}

// A certificate for the token, with its public key under the same CKA_ID
// and this CKA_ENCRYPT, or without one.
struct TokenCertificate {
    TestCertificate cert;
    std::optional<bool> keyEncrypts;
};

// The certificate's public key as a token_setup.py object: RSA with its
// modulus and exponent, SM2 with its uncompressed point (04, x, y).
std::string PublicKeyArgument(const std::vector<unsigned char> &der, const std::string &id, bool encrypts)
{
    const unsigned char *p = der.data();
    X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    EVP_PKEY *key = cert ? X509_get0_pubkey(cert) : nullptr;
    std::string out = "key:" + id;
    const auto hexOf = [](const BIGNUM *bn) {
        std::vector<unsigned char> bytes(static_cast<size_t>(BN_num_bytes(bn)));
        BN_bn2bin(bn, bytes.data());
        return HexOf(bytes);
    };
    if (key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
        BIGNUM *n = nullptr, *e = nullptr;
        EVP_PKEY_get_bn_param(key, "n", &n);
        EVP_PKEY_get_bn_param(key, "e", &e);
        out += std::string(":rsa:") + (encrypts ? "1" : "0") + ":" + (n ? hexOf(n) : "") + ":" + (e ? hexOf(e) : "");
        BN_free(n);
        BN_free(e);
    } else if (key) {
        std::vector<unsigned char> point(65);
        size_t length = 0;
        EVP_PKEY_get_octet_string_param(key, "pub", point.data(), point.size(), &length);
        point.resize(length);
        out += std::string(":sm2:") + (encrypts ? "1" : "0") + ":" + HexOf(point);
    }
    X509_free(cert);
    return out;
}

int Pkcs11Tool(std::vector<std::string> args, std::string *out = nullptr)
{
    args.insert(args.begin(), {MANAGER_PKCS11_TOOL, "--module", VARNEX_MODULE_PATH});
    return RunClient(args, out);
}

class ModuleEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override { keystead::SetLanguage(1033); }
    void TearDown() override { EndManager(app_); }
    void Start()
    {
        app_ = std::make_unique<QXAppDelegate>(ManagerSettings{VARNEX_MODULE_PATH, kDefaultPin});
        app_->applicationDidFinishLaunching();
    }
    // Plugs a personalised token, whose user PIN another process then sets
    // to the default one through the SO (so the token demands its change)
    // and under which it writes the certificates.
    bool PlugWithDefaultPin(const std::string &location, const std::string &label,
                            const std::vector<TokenCertificate> &certs = {})
    {
        return !emulator_.PlugPersonalised(location, {}, Labelled(label)).empty() &&
               WriteCertificates(certs, {"--init-pin", VARNEX_TEST_SO_PIN});
    }
    // Another process logs in with the default PIN and writes the
    // certificates (and their keys) as token objects, CKA_ID 01, 02, ... (or
    // from firstId).
    bool WriteCertificates(const std::vector<TokenCertificate> &certs, std::vector<std::string> options = {},
                           int firstId = 1)
    {
        std::vector<std::string> argv = {MANAGER_PYTHON, MANAGER_TOKEN_SETUP, VARNEX_MODULE_PATH,
                                         kDefaultPin.toStdString()};
        argv.insert(argv.end(), options.begin(), options.end());
        for (size_t i = 0; i < certs.size(); ++i) {
            const int id = firstId + static_cast<int>(i);
            const QString path = files_.filePath(QString("cert%1.der").arg(id));
            const std::vector<unsigned char> der = certs[i].cert.Der();
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) ||
                file.write(reinterpret_cast<const char *>(der.data()), static_cast<qint64>(der.size())) !=
                    static_cast<qint64>(der.size()))
                return false;
            const std::string idHex = QString("%1").arg(id, 2, 16, QChar('0')).toStdString();
            argv.push_back("cert:" + idHex + ":" + path.toStdString());
            if (certs[i].keyEncrypts)
                argv.push_back(PublicKeyArgument(der, idHex, *certs[i].keyEncrypts));
        }
        std::string out;
        const int status = RunClient(argv, &out);
        EXPECT_EQ(status, 0) << out;
        return status == 0 && out.find("TOKEN READY") != std::string::npos;
    }
    QXChangePasswordController *Forced() { return app_->getChangeWithOutPassword(); }
    // Leaves the forced window that insertion opened, through its prompt.
    bool LeaveForcedWindow()
    {
        if (!Until([&] { return Forced()->isVisible(); }))
            return false;
        Click(Forced()->cancelButton());
        if (!Until([&] { return VisibleAlert() != nullptr; }))
            return false;
        Click(ButtonNamed(VisibleAlert(), "OK"));
        return Until([&] { return !Forced()->isVisible() && app_->oneWindowCount() == 1; });
    }
    // The outline row of the certificate whose title starts so, under the
    // first token.
    int CertRow(const QString &title)
    {
        QStandardItem *token = app_->outlineModel()->item(0);
        for (int r = 0; token && r < token->rowCount(); ++r)
            if (token->child(r)->text().startsWith(title))
                return r;
        return -1;
    }
    std::string TokenInfo()
    {
        std::string out;
        return Pkcs11Tool({"-T"}, &out) == 0 ? out : "<pkcs11-tool failed>";
    }
    // The table as sorted "label|certificate" lines.
    QStringList Table()
    {
        QStringList rows;
        QStandardItemModel *model = app_->tableModel();
        for (int r = 0; r < model->rowCount(); ++r)
            rows << model->item(r, 0)->text() + "|" + model->item(r, 1)->text();
        rows.sort();
        return rows;
    }
    static PersonalisedToken Labelled(const std::string &label)
    {
        PersonalisedToken token;
        token.label = label;
        return token;
    }
    bool TableIs(const QStringList &rows)
    {
        return Until([&] { return Table() == rows; });
    }

    TokenEmulator emulator_;
    QTemporaryDir files_;
    std::unique_ptr<QXAppDelegate> app_;
};

TEST_F(ModuleEndToEndTest, ListFollowsPlugsAndPullsOfRecognisedTokens)
{
    // (The table is compared sorted: rows follow the order of the events.)
    ASSERT_FALSE(emulator_.PlugPersonalised("a1", {}, Labelled("First token")).empty());
    Start();
    ASSERT_TRUE(TableIs({"First token|<NULL>"}));
    EXPECT_TRUE(app_->refreshButton()->isEnabled());

    ASSERT_FALSE(emulator_.PlugPersonalised("b2", {}, Labelled("Second token")).empty());
    ASSERT_TRUE(TableIs({"First token|<NULL>", "Second token|<NULL>"}));

    // Tokens whose store the module does not recognise get no row; the
    // next recognised one shows that their events have passed.
    ASSERT_FALSE(emulator_.Plug("mass", "c3").empty());
    ASSERT_FALSE(emulator_.Plug("hid", "d4").empty());
    ASSERT_FALSE(emulator_.Plug("k7", "e5").empty());
    ASSERT_FALSE(emulator_.PlugPersonalised("f6", {}, Labelled("Third token")).empty());
    ASSERT_TRUE(TableIs({"First token|<NULL>", "Second token|<NULL>", "Third token|<NULL>"}));

    ASSERT_TRUE(emulator_.Unplug("a1"));
    ASSERT_TRUE(TableIs({"Second token|<NULL>", "Third token|<NULL>"}));
    // Refresh reads the same tokens again.
    app_->refresh();
    ASSERT_TRUE(TableIs({"Second token|<NULL>", "Third token|<NULL>"}));

    ASSERT_TRUE(emulator_.Unplug("b2"));
    ASSERT_TRUE(emulator_.Unplug("f6"));
    ASSERT_TRUE(TableIs({}));
    EXPECT_FALSE(app_->refreshButton()->isEnabled());

    // A token plugged again in the same place shows again.
    ASSERT_FALSE(emulator_.PlugPersonalised("a1", {}, Labelled("First token")).empty());
    ASSERT_TRUE(TableIs({"First token|<NULL>"}));
}

TEST_F(ModuleEndToEndTest, CertificatesWrittenByAClientOpenTheirViewers)
{
    TestCertificate rsa;
    rsa.subject = {{"CN", "Client RSA"}};
    TestCertificate sm2;
    sm2.keyType = "SM2";
    sm2.serial = 0x0C2D;
    sm2.subject = {{"CN", "Client SM2"}};
    // The RSA key signs only, the SM2 key encrypts too.
    ASSERT_TRUE(PlugWithDefaultPin("a1", "Cert token", {{rsa, false}, {sm2, true}}));
    Start();
    ASSERT_TRUE(LeaveForcedWindow());
    ASSERT_TRUE(TableIs({"Cert token|Client RSA[0A1B]", "Cert token|Client SM2[0C2D]"}));
    ASSERT_EQ(app_->outlineModel()->item(0)->rowCount(), 2);
    ASSERT_GE(CertRow("Client RSA-sig"), 0);
    ASSERT_GE(CertRow("Client SM2-exh"), 0);

    // SM2: the manager's own sheet.
    ASSERT_TRUE(app_->selectRow(0, CertRow("Client SM2")));
    Click(app_->showCertButton());
    QXCertInfoController *sheet = app_->getCertInfoController();
    ASSERT_TRUE(Until([&] { return sheet->isVisible(); }));
    EXPECT_EQ(sheet->subjectValue()->text(), "Client SM2");
    EXPECT_EQ(sheet->lifeValue()->text(), "2020-1-1 to 2049-12-31");
    Click(sheet->closeButton());
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(app_->oneWindowCount(), 1);

    // RSA: the certificate panel.
    ASSERT_TRUE(app_->selectRow(0, CertRow("Client RSA")));
    Click(app_->showCertButton());
    ASSERT_TRUE(Until([&] { return app_->certPanel() && app_->certPanel()->isVisible(); }));
    EXPECT_TRUE(app_->certPanel()->text().contains("CN=Client RSA") ||
                app_->certPanel()->text().contains("CN = Client RSA"))
        << app_->certPanel()->text().toStdString();
    EXPECT_TRUE(app_->certPanel()->text().contains("2048 bit"));
    EXPECT_FALSE(sheet->isVisible());

    // A certificate written by another process hides the token (and closes
    // its panel) until Refresh, which shows the new one too (without a key:
    // an exchange certificate).
    TestCertificate added;
    added.subject = {{"CN", "Added later"}};
    added.serial = 0x77;
    ASSERT_TRUE(WriteCertificates({{added}}, {}, 3));
    ASSERT_TRUE(TableIs({}));
    EXPECT_TRUE(Until([&] { return !app_->certPanel(); }));
    ASSERT_TRUE(app_->refreshButton()->isEnabled());
    Click(app_->refreshButton());
    ASSERT_TRUE(TableIs({"Cert token|Added later[77]", "Cert token|Client RSA[0A1B]", "Cert token|Client SM2[0C2D]"}));
    EXPECT_GE(CertRow("Added later-exh"), 0);
    EXPECT_GE(CertRow("Client RSA-sig"), 0);
    EXPECT_FALSE(Forced()->isVisible());
}

TEST_F(ModuleEndToEndTest, ForcedPinChangeLetsAnotherProcessLogInWithTheNewPin)
{
    ASSERT_TRUE(PlugWithDefaultPin("b2", "New token"));
    ASSERT_NE(TokenInfo().find("user PIN to be changed"), std::string::npos);
    Start();
    QXChangePasswordController *w = Forced();
    ASSERT_TRUE(Until([&] { return w->isVisible(); }));
    QTest::keyClicks(w->newEntry(), "z8x7c6");
    QTest::keyClicks(w->repeatEntry(), "z8x7c6");
    EXPECT_EQ(AlertAfterClick(w->okButton()), "The USB Key password was changed!");
    EXPECT_TRUE(Until([&] { return !w->isVisible() && app_->oneWindowCount() == 1; }));

    // The manager still holds its session while the others log in.
    std::string out;
    EXPECT_EQ(Pkcs11Tool({"--login", "--pin", "z8x7c6", "-O"}, &out), 0) << out;
    EXPECT_NE(Pkcs11Tool({"--login", "--pin", kDefaultPin.toStdString(), "-O"}, &out), 0) << out;
    const std::string info = TokenInfo();
    EXPECT_NE(info.find("PIN initialized"), std::string::npos) << info;
    EXPECT_EQ(info.find("user PIN to be changed"), std::string::npos) << info;
    // Neither Refresh nor plugging the changed card in again asks again.
    app_->refresh();
    ASSERT_TRUE(TableIs({"New token|<NULL>"}));
    const std::string card = files_.filePath("changed.state").toStdString();
    ASSERT_TRUE(emulator_.Save("b2", card));
    ASSERT_TRUE(emulator_.Unplug("b2"));
    ASSERT_TRUE(TableIs({}));
    ASSERT_FALSE(emulator_.Plug("k7", "b2", card).empty());
    ASSERT_TRUE(TableIs({"New token|<NULL>"}));
    QTest::qWait(20);
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(app_->oneWindowCount(), 1);
}

TEST_F(ModuleEndToEndTest, OrdinaryPinChangeCountsTheTokensTriesAndLocksOut)
{
    ASSERT_FALSE(emulator_.PlugPersonalised("e5", {}, Labelled("User token")).empty());
    Start();
    ASSERT_TRUE(LeaveForcedWindow());
    QXChangePasswordController *w = app_->getChangeWithPassword();
    const auto change = [&](const char *oldPin, const char *newPin) {
        app_->selectRow(0);
        Click(app_->changePasswordButton());
        if (!Until([&] { return w->isVisible(); }))
            return QString("<no window>");
        QTest::keyClicks(w->oldEntry(), oldPin);
        QTest::keyClicks(w->newEntry(), newPin);
        QTest::keyClicks(w->repeatEntry(), newPin);
        return AlertAfterClick(w->okButton());
    };
    ASSERT_EQ(VARNEX_TEST_USER_TRIES, 6);
    EXPECT_EQ(change("q1w2e3", "z8x7c6"), "Wrong USB Key password; 5 tries left.");
    EXPECT_EQ(change(VARNEX_TEST_USER_PIN, "z8x7c6"), "The USB Key password was changed!");
    std::string out;
    EXPECT_EQ(Pkcs11Tool({"--login", "--pin", "z8x7c6", "-O"}, &out), 0) << out;

    // Wrong PINs down to the lock; then no window opens.
    ASSERT_TRUE(emulator_.Unplug("e5"));
    PersonalisedToken twoTries = Labelled("Two tries");
    twoTries.userTries = 2;
    ASSERT_FALSE(emulator_.PlugPersonalised("e5", {}, twoTries).empty());
    ASSERT_TRUE(LeaveForcedWindow());
    ASSERT_TRUE(TableIs({"Two tries|<NULL>"}));
    EXPECT_EQ(change("q1w2e3", "z8x7c6"),
              "Incorrect password.\r\nThis is the last try.\r\nIf the password is wrong again, the token will be blocked.");
    EXPECT_EQ(change("q1w2e3", "z8x7c6"), "The USB Key password is locked.");
    app_->selectRow(0);
    EXPECT_EQ(AlertAfterClick(app_->changePasswordButton()), "The USB Key is locked.");
    EXPECT_FALSE(w->isVisible());
}

// A banking token as the bank hands it out: a store, the default user PIN
// that the user must change first, no SO PIN.
TEST_F(ModuleEndToEndTest, PersonalisedBankingTokensShowTheirCertificatesAndChangeTheirPin)
{
    TestCertificate rsa;
    rsa.subject = {{"CN", "Bank RSA"}};
    TestCertificate sm2;
    sm2.keyType = "SM2";
    sm2.serial = 0x0C2D;
    sm2.subject = {{"CN", "Bank SM2"}};
    for (const auto &[model, location] : {std::pair{"mass", "c1"}, std::pair{"hid", "d2"}}) {
        SCOPED_TRACE(model);
        const QString label = QString("Bank %1").arg(model);
        ASSERT_FALSE(emulator_
                         .Plug(model, location, {},
                               {"--personalised", "--label", label.toStdString(), "--user-pin",
                                kDefaultPin.toStdString(), "--tries", "5"})
                         .empty());
        // Certificates alone: the bank writes them beside keys the token made.
        ASSERT_TRUE(WriteCertificates({{rsa}, {sm2}}));
        ASSERT_NE(TokenInfo().find("user PIN to be changed"), std::string::npos);
        Start();
        ASSERT_TRUE(TableIs({label + "|Bank RSA[0A1B]", label + "|Bank SM2[0C2D]"}));

        // The forced change from the default PIN; another process then logs
        // in with the new one and finds the certificates.
        QXChangePasswordController *forced = Forced();
        ASSERT_TRUE(Until([&] { return forced->isVisible(); }));
        QTest::keyClicks(forced->newEntry(), "z8x7c6");
        QTest::keyClicks(forced->repeatEntry(), "z8x7c6");
        EXPECT_EQ(AlertAfterClick(forced->okButton()), "The USB Key password was changed!");
        ASSERT_TRUE(Until([&] { return !forced->isVisible() && app_->oneWindowCount() == 1; }));
        std::string out;
        EXPECT_EQ(Pkcs11Tool({"--login", "--pin", "z8x7c6", "-O"}, &out), 0) << out;
        EXPECT_NE(out.find("Bank SM2"), std::string::npos) << out;

        ASSERT_TRUE(app_->selectRow(0, CertRow("Bank SM2")));
        Click(app_->showCertButton());
        QXCertInfoController *sheet = app_->getCertInfoController();
        ASSERT_TRUE(Until([&] { return sheet->isVisible(); }));
        EXPECT_EQ(sheet->subjectValue()->text(), "Bank SM2");
        Click(sheet->closeButton());
        ASSERT_TRUE(Until([&] { return app_->oneWindowCount() == 1; }));

        // A wrong old PIN counts down the token's own tries.
        QXChangePasswordController *w = app_->getChangeWithPassword();
        app_->selectRow(0);
        Click(app_->changePasswordButton());
        ASSERT_TRUE(Until([&] { return w->isVisible(); }));
        QTest::keyClicks(w->oldEntry(), "q1w2e3");
        QTest::keyClicks(w->newEntry(), "a9s8d7");
        QTest::keyClicks(w->repeatEntry(), "a9s8d7");
        EXPECT_EQ(AlertAfterClick(w->okButton()), "Wrong USB Key password; 4 tries left.");

        EndManager(app_);
        ASSERT_TRUE(emulator_.Unplug(location));
    }
}

TEST_F(ModuleEndToEndTest, LabelChangeShowsInAnotherProcess)
{
    ASSERT_TRUE(PlugWithDefaultPin("c3", "Old label"));
    Start();
    ASSERT_TRUE(LeaveForcedWindow());
    ASSERT_TRUE(TableIs({"Old label|<NULL>"}));
    ASSERT_TRUE(app_->selectRow(0));
    Click(app_->changeTokenNameButton());
    QXChangeTokenNameController *w = app_->currentNameController();
    ASSERT_TRUE(w && Until([&] { return w->isVisible(); }));
    TypeText(w->entry(), QString::fromUtf8("  Renamed 令牌 "));
    EXPECT_EQ(AlertAfterClick(w->okButton()), "The USB Key name was changed!");
    // The refresh that follows reads the new label back from the token.
    ASSERT_TRUE(TableIs({QString::fromUtf8("Renamed 令牌|<NULL>")}));
    const std::string info = TokenInfo();
    EXPECT_NE(info.find("token label        : Renamed 令牌\n"), std::string::npos) << info;
}

TEST_F(ModuleEndToEndTest, PullWithThePinWindowOpenClosesItAndEmptiesTheList)
{
    ASSERT_TRUE(PlugWithDefaultPin("d4", "Pulled token"));
    Start();
    ASSERT_TRUE(LeaveForcedWindow());
    ASSERT_TRUE(TableIs({"Pulled token|<NULL>"}));
    ASSERT_TRUE(app_->selectRow(0));
    Click(app_->changePasswordButton());
    QXChangePasswordController *ordinary = app_->getChangeWithPassword();
    ASSERT_TRUE(Until([&] { return ordinary->isVisible(); }));
    QTest::keyClicks(ordinary->oldEntry(), "1122");
    ASSERT_TRUE(emulator_.Unplug("d4"));
    ASSERT_TRUE(TableIs({}));
    EXPECT_TRUE(Until([&] { return !ordinary->isVisible(); }));
    EXPECT_EQ(ordinary->oldEntry()->text(), "");
    EXPECT_EQ(app_->oneWindowCount(), 1);
    for (QPushButton *b : app_->buttons())
        EXPECT_FALSE(b->isEnabled());
}

TEST_F(ModuleEndToEndTest, PullWithTheForcedWindowsPromptUpClosesBoth)
{
    ASSERT_FALSE(emulator_.PlugPersonalised("d4", {}, Labelled("Pulled token")).empty());
    Start();
    ASSERT_TRUE(Until([&] { return Forced()->isVisible(); }));
    QTest::keyClicks(Forced()->newEntry(), "z8x7");
    Click(Forced()->cancelButton());
    ASSERT_TRUE(Until([&] { return VisibleAlert() != nullptr; }));
    EXPECT_EQ(app_->window()->windowTitle(), "Reminder");
    ASSERT_TRUE(emulator_.Unplug("d4"));
    ASSERT_TRUE(TableIs({}));
    EXPECT_TRUE(Until([&] { return !Forced()->isVisible() && !VisibleAlert(); }));
    EXPECT_EQ(Forced()->newEntry()->text(), "");
    EXPECT_EQ(app_->oneWindowCount(), 1);
    EXPECT_EQ(app_->window()->windowTitle(), "USB Key Manager");
    for (QPushButton *b : app_->buttons())
        EXPECT_FALSE(b->isEnabled());

    // Plugged again, it asks again.
    ASSERT_FALSE(emulator_.PlugPersonalised("d4", {}, Labelled("Pulled token")).empty());
    EXPECT_TRUE(Until([&] { return Forced()->isVisible(); }));
}

} // namespace
