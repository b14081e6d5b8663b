#pragma once

#include <QString>

#include <memory>

#include "MessageWindow.h"
#include "TransInfoLayout.h"

class QLabel;
class TextMeasurer;
namespace Ui {
class TransInfoController;
}

// The transaction details, one row of label and value each, above the
// warning text; modal until FrmCloseWindow.
class TransInfoController : public MessageWindow {
    Q_OBJECT
public:
    static constexpr size_t kMaxWarningBytes = 1023;

    static TransInfoController &getTransInfoController();
    ~TransInfoController() override;

    void presentDetails(const QString &details, long langId);
    void closeWindow() override;

    // Tests measure with fixed widths.
    void setMeasurer(std::unique_ptr<TextMeasurer> measurer);
    // The steps of presentDetails before the modal run.
    void prepare(const QString &details, long langId);
    void removeRows();

    const TransInfoLayout::Layout &layout() const { return layout_; }
    QString warningText() const;
    double infoFontSize() const { return m_infoFontSize; }
    QWidget *document() const;

private:
    TransInfoController();
    void setWarnMsg();
    void setScreenMsg();
    QLabel *makeField(const QString &text, const QRect &frame, bool bold, bool value, int lines);

    std::unique_ptr<Ui::TransInfoController> ui_;
    std::unique_ptr<TextMeasurer> measurer_;
    QString m_strTransInfo;
    QString m_strWarnMsg;
    double m_warnFontSize = 13.0;
    double m_infoFontSize = 13.0;
    TransInfoLayout::Layout layout_;
};
