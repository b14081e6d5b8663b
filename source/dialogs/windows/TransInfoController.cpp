/*
 * Shows a transaction's details as label and value rows above a warning text, in one shared modal
 * window. presentDetails prepares the contents, blocks in the modal run and then deletes the row
 * labels. prepare sets the language and font sizes first, because the warning and the rows are
 * built from them. TransInfoLayout computes the row frames through measurer_, and makeField turns
 * each frame into a QLabel on the scroll area's document.
 */
#include "TransInfoController.h"

#include <QCheckBox>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QStringDecoder>
#include <QTextEdit>

#include <cstdio>

#include "TextMeasurer.h"
#include "WindowRegistry.h"
#include "WindowResources.h"
#include "multilang/WindowTexts.h"
#include "ui_TransInfoController.h"

TransInfoController &TransInfoController::getTransInfoController()
{
    return WindowRegistry::instance<TransInfoController>([] { return new TransInfoController; });
}

TransInfoController::TransInfoController()
    : ui_(std::make_unique<Ui::TransInfoController>()), measurer_(std::make_unique<FontTextMeasurer>())
{
    ui_->setupUi(this);
    bindBase(ui_->_middleBoxView, ui_->m_key);
    setWarnMsg();
}

TransInfoController::~TransInfoController() = default;

void TransInfoController::setMeasurer(std::unique_ptr<TextMeasurer> measurer)
{
    measurer_ = std::move(measurer);
}

QWidget *TransInfoController::document() const
{
    return ui_->m_transInfoView->widget();
}

QString TransInfoController::warningText() const
{
    return ui_->m_alertScroll->toPlainText();
}

void TransInfoController::setWarnMsg()
{
    // At most kMaxWarningBytes are read; a longer file is cut there.
    char buffer[kMaxWarningBytes + 1] = {};
    size_t length = 0;
    const std::string path = WindowResources::Directory() + "warningMsg.txt";
    if (FILE *file = std::fopen(path.c_str(), "rb")) {
        length = std::fread(buffer, 1, kMaxWarningBytes, file);
        std::fclose(file);
    }
    // The text ends at the first NUL byte, or at the number of bytes read if there is none.
    const QByteArray bytes(buffer, static_cast<qsizetype>(strnlen(buffer, length)));
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString decoded = decoder.decode(bytes);
    // Invalid UTF-8 discards the file's whole text. Like a missing or empty file, it then leads to
    // the built-in warning below.
    m_strWarnMsg = decoder.hasError() ? QString() : decoded;

    ui_->m_alertScroll->setPlainText(m_strWarnMsg.isEmpty() ? text(kelvo::kTextTransactionWarning) : m_strWarnMsg);
    QFont warnFont = font();
    warnFont.setPointSizeF(m_warnFontSize);
    ui_->m_alertScroll->setFont(warnFont);
    setWindowTitle(text(kelvo::kTextVerifyTransaction));
}

QLabel *TransInfoController::makeField(const QString &content, const QRect &frame, bool bold, bool value, int lines)
{
    auto *field = new QLabel(content, document());
    QFont rowFont = font();
    rowFont.setPointSizeF(m_infoFontSize);
    rowFont.setBold(bold);
    field->setFont(rowFont);
    field->setAlignment((value ? Qt::AlignLeft : Qt::AlignRight) | Qt::AlignTop);
    field->setWordWrap(lines > 1);
    field->setTextInteractionFlags(Qt::NoTextInteraction);
    // The layout's origin is at the bottom left; widgets count from the top.
    const int height = document()->height();
    // For example, in a document 323 high, a one-line frame at y 273 lands at 323 - 273 - 20 = 30
    // from the top.
    field->setGeometry(frame.x(), height - frame.y() - frame.height(), frame.width(), frame.height());
    field->show();
    return field;
}

void TransInfoController::setScreenMsg()
{
    QFont rowFont = font();
    rowFont.setPointSizeF(m_infoFontSize);
    layout_ = TransInfoLayout::Arrange(TransInfoLayout::ParseRows(m_strTransInfo), *measurer_, rowFont, font());
    // The resize must precede makeField, which flips each frame against the document's current
    // height.
    document()->resize(document()->width(), layout_.documentHeight);
    for (const auto &placed : layout_.rows) {
        makeField(placed.row.label + QLatin1Char(':'), placed.labelFrame, placed.row.bold, false, placed.labelLines);
        makeField(placed.row.value, placed.valueFrame, placed.row.bold, true, placed.valueLines);
    }
    ui_->m_transInfoView->verticalScrollBar()->setValue(0);
}

void TransInfoController::removeRows()
{
    // findChildren returns its own list, so deleting labels while looping is sound. Only direct
    // children of the document are rows.
    for (QLabel *field : document()->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly))
        delete field;
}

void TransInfoController::prepare(const QString &details, long langId)
{
    setLanguage(langId);
    m_strTransInfo = details;
    m_infoFontSize = m_warnFontSize = langId == 2052 ? 12.0 : 13.0;
    // Old labels must go before setScreenMsg, which only adds new ones and would otherwise stack
    // them over the previous rows.
    removeRows();
    setWarnMsg();
    setScreenMsg();
}

void TransInfoController::presentDetails(const QString &details, long langId)
{
    prepare(details, langId);
    runModal();
    removeRows();
}

void TransInfoController::closeWindow()
{
    abortModal();
}
