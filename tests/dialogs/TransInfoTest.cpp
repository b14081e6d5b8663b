// The transaction-details window: rows laid out with fixed text widths, the
// bold mark, the warning file.
#include <gtest/gtest.h>

#include <QFile>
#include <QLabel>
#include <QTemporaryDir>

#include <map>

#include "TextMeasurer.h"
#include "TransInfoController.h"
#include "UiScript.h"
#include "UIWrap.h"
#include "WindowResources.h"
#include "multilang/WindowTexts.h"
#include "promptory/Frm.h"

namespace {

// 10 points a character, or a given width.
class FixedMeasurer : public TextMeasurer {
public:
    // With no map given, each text is 10 wide per character, so the expected frames below don't
    // depend on installed fonts.
    explicit FixedMeasurer(std::map<QString, double> widths = {}) : widths_(std::move(widths)) {}
    double width(const QString &text, const QFont &) const override
    {
        // Only an exact match of the whole text takes its width from the map.
        auto it = widths_.find(text);
        return it != widths_.end() ? it->second : 10.0 * text.size();
    }

private:
    std::map<QString, double> widths_;
};

// Row separator: a newline followed by the bell character. Neither alone is used as a separator
// here.
const char kSep[] = "\n\a";

class TransInfo : public ::testing::Test {
protected:
    // The controller is one instance shared by the tests, so the fixed measurer and the rows would
    // otherwise carry over into the next test.
    void TearDown() override
    {
        window.setMeasurer(std::make_unique<FontTextMeasurer>());
        window.removeRows();
    }
    // Direct children of the document in child order, which the tests index by: label then value
    // for each row, so row n has entries 2n and 2n+1.
    std::vector<QLabel *> labels() const
    {
        auto found = window.document()->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly);
        return {found.begin(), found.end()};
    }
    TransInfoController &window = TransInfoController::getTransInfoController();
};

TEST_F(TransInfo, ThreeOneLineRows)
{
    window.setMeasurer(std::make_unique<FixedMeasurer>());
    window.prepare(QString::fromUtf8("Payee:Anna%1Amount:12.00%1Account:1234").arg(QString::fromLatin1(kSep)), 1033);
    const auto &layout = window.layout();
    // Three one-line rows fit into the minimum height, the same 323 that the test without rows
    // expects.
    EXPECT_EQ(layout.documentHeight, 323);
    ASSERT_EQ(layout.rows.size(), 3u);
    EXPECT_EQ(layout.rows[0].labelFrame, QRect(0, 273, 220, 20));
    EXPECT_EQ(layout.rows[0].valueFrame, QRect(220, 273, 220, 20));
    // Layout frames count y from the bottom, so later rows have smaller values: 273 less 20 for
    // the line and 5 for the gap is 248.
    EXPECT_EQ(layout.rows[1].labelFrame.y(), 248);
    EXPECT_EQ(window.document()->height(), 323);
    EXPECT_EQ(labels().size(), 6u);
    EXPECT_EQ(labels()[0]->text(), QStringLiteral("Payee:"));
    EXPECT_EQ(labels()[0]->geometry().top(), 323 - 273 - 20); // counted from the top
    EXPECT_EQ(window.infoFontSize(), 13.0);
}

TEST_F(TransInfo, AWideValueWrapsAndPushesTheNextRowDown)
{
    // 500 in a column 220 wide needs three lines (500 / 220 is about 2.3), while the label "Memo"
    // stays on one.
    window.setMeasurer(std::make_unique<FixedMeasurer>(std::map<QString, double>{{QStringLiteral("wide"), 500}}));
    window.prepare(QStringLiteral("Memo:wide%1Next:row").arg(QString::fromLatin1(kSep)), 2052);
    const auto &rows = window.layout().rows;
    ASSERT_EQ(rows.size(), 2u);
    const int top = rows[0].labelFrame.y();
    EXPECT_EQ(rows[0].valueLines, 3);
    // The value's first line stays level with the label and the other two go below it: the frame
    // is 3 * 20 = 60 high and its lower edge is 40 under the label's.
    EXPECT_EQ(rows[0].valueFrame, QRect(220, top - 40, 220, 60));
    // Next row: 40 for the extra lines, 20 for its own line and 5 for the gap, 65 in all.
    EXPECT_EQ(rows[1].labelFrame.y(), top - 65);
    EXPECT_EQ(window.infoFontSize(), 12.0);
}

TEST_F(TransInfo, BoldMarkTrailingSeparatorAndLinesWithoutColon)
{
    window.setMeasurer(std::make_unique<FixedMeasurer>());
    // Covers four rules at once: a trailing "black" is cut from the value and makes the row bold,
    // a line without a colon is all label, a second colon ends the value, and the last separator
    // adds no fourth row.
    window.prepare(QStringLiteral("Amount:99.00black%1Note%1Extra:a:b%1").arg(QString::fromLatin1(kSep)), 1028);
    const auto &rows = window.layout().rows;
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[0].row.bold);
    EXPECT_EQ(rows[0].row.value, QStringLiteral("99.00"));
    EXPECT_EQ(rows[1].row.label, QStringLiteral("Note"));
    EXPECT_EQ(rows[1].row.value, QString());
    EXPECT_EQ(rows[2].row.value, QStringLiteral("a"));
    ASSERT_EQ(labels().size(), 6u);
    EXPECT_TRUE(labels()[0]->font().bold());
    EXPECT_TRUE(labels()[1]->font().bold());
    EXPECT_EQ(labels()[1]->text(), QStringLiteral("99.00"));
    EXPECT_FALSE(labels()[2]->font().bold());
    // The colon is not kept in the row's label but is put back for display, even where the input
    // had none.
    EXPECT_EQ(labels()[2]->text(), QStringLiteral("Note:"));
}

TEST_F(TransInfo, NoRowsGiveTheMinimumHeight)
{
    window.prepare(QString(), 1033);
    EXPECT_EQ(window.layout().documentHeight, 323);
    EXPECT_TRUE(labels().empty());
}

struct WarningCase {
    QByteArray file; // empty: no file
    QString shown;   // empty: the built-in text
};

// Takes the shared window and its clean-up from the fixture and adds the file contents as
// parameter.
class WarningFile : public TransInfo, public ::testing::WithParamInterface<WarningCase> {};

TEST_P(WarningFile, ReplacesTheBuiltInText)
{
    QTemporaryDir dir;
    if (!GetParam().file.isEmpty()) {
        // The file object ends with this block, which flushes and closes it before prepare() looks
        // for the file.
        QFile file(dir.filePath(QStringLiteral("warningMsg.txt")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(GetParam().file);
    }
    // The resource directory is global to the process. It is put back right after prepare(), as
    // the temporary one is deleted when the test ends.
    const std::string saved = WindowResources::Directory();
    WindowResources::SetDirectory(dir.path().toStdString());
    window.prepare(QString(), 1033);
    WindowResources::SetDirectory(saved);
    const QString expected = GetParam().shown.isEmpty()
                                 ? QString::fromUtf8(kelvo::EnglishWindowText(kelvo::kTextTransactionWarning))
                                 : GetParam().shown;
    EXPECT_EQ(window.warningText(), expected);
}

// In order: no file, a file shown with its line breaks, 2000 bytes cut to 1023 characters, and
// bytes that are not valid UTF-8, which fall back to the built-in text.
INSTANTIATE_TEST_SUITE_P(
    Files, WarningFile,
    ::testing::Values(WarningCase{QByteArray(), QString()},
                      WarningCase{QByteArray("First line\nsecond line\n"), QStringLiteral("First line\nsecond line\n")},
                      WarningCase{QByteArray(2000, 'x'), QString(1023, QLatin1Char('x'))},
                      WarningCase{QByteArray("\xff\xfe not text"), QString()}));

// Runs without the fixture, so the call itself has to remove its rows, which the last checks
// confirm.
TEST(TransInfoCall, ShowsModallyUntilClosed)
{
    auto &window = TransInfoController::getTransInfoController();
    size_t rowsWhileShown = 0;
    UiScript script;
    script.when(Shown(&window), [&] {
        // Counted while the window is up, since the rows are gone once the call returns.
        rowsWhileShown = window.layout().rows.size();
        FrmCloseWindow(9);
    });
    // Must start before the call, which blocks; the steps then run from its modal loop.
    script.start();
    EXPECT_EQ(FrmTransInfo(1, 2052, "Payee:Anna\n\aAmount:5black\n\a"), 0);
    EXPECT_EQ(rowsWhileShown, 2u);
    EXPECT_FALSE(window.isVisible());
    EXPECT_TRUE(window.document()->findChildren<QLabel *>().isEmpty());
    EXPECT_EQ(UIWrap::getUIWrap().depth(), 0u);
}

} // namespace
