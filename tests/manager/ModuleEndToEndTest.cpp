// The manager on the real module, with tokens played by the emulator on the
// virtual bus: its list follows what is plugged and pulled.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>

#include "Resources/Localization.h"
#include "Windows/QXAppDelegate.h"
#include "WindowTestSupport.h"
#include "support/TokenEmulator.h"

namespace {

class ModuleEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override { keystead::SetLanguage(1033); }
    void TearDown() override { EndManager(app_); }
    void Start()
    {
        app_ = std::make_unique<QXAppDelegate>(ManagerSettings{VARNEX_MODULE_PATH, "11223344"});
        app_->applicationDidFinishLaunching();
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

} // namespace
