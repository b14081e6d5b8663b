#pragma once

#include <QMessageBox>
#include <QPointer>

#include <memory>
#include <vector>

#include "ExpandableViewController.h"
#include "PassValueDelegate.h"
#include "PinCache.h"
#include "StackedWindow.h"

class CustomTextField;
class QPushButton;

// What the three PIN dialogs share: PIN fields that mirror their caches,
// input from the computer's keyboard and from the on-screen keyboard, the OK
// rule, the focus and Tab rules and the alerts.
class PinDialog : public ExpandableViewController, public PassValueDelegate, public StackedWindow {
    Q_OBJECT
public:
    static constexpr size_t minLen = 6;
    static constexpr size_t maxLen = 12;

    bool isPinDialog() const override { return true; }

    // Runs the dialog in a language until it ends; its result.
    long presentDialog(long langId);
    // For FrmCloseWindow: clears the fields and ends the run (result 0).
    void closeWindow() override;

    // PassValueDelegate: the on-screen keyboard types into the focused field.
    void passValue(const QString &character) override;
    void backspaceLastInput() override;

    size_t fieldCount() const { return fields_.size(); }
    CustomTextField *field(size_t i) const { return fields_[i]->field; }
    const PinCache &cache(size_t i) const { return fields_[i]->cache; }
    QPushButton *okButton() const { return okBtn_; }
    QPushButton *cancelButton() const { return cancelBtn_; }
    // The alert on screen, if any.
    QMessageBox *alert() const { return m_alert; }

protected:
    struct Field {
        CustomTextField *field = nullptr;
        PinCache cache;
    };

    explicit PinDialog(QWidget *parent = nullptr);

    // Set-up after the interface file: fields in focus order, OK, Cancel.
    void bindFields(std::vector<CustomTextField *> fields, QPushButton *ok, QPushButton *cancel);
    // The set-PIN dialog takes on-screen keys with the switch off as well.
    void setTakesKeysWhileSwitchOff(bool takes) { keysWhileSwitchOff_ = takes; }

    Field *focusedField();
    void addInput(Field &field, QChar character);
    void removeLastInput(Field &field);
    void clearFields();
    void focusFirstField();
    void updateOk();

    // Shows an alert after the current action has returned, as a sheet on
    // the dialog; alertDidEnd runs when it is dismissed.
    void queueAlert(const QString &message, const QPixmap &image, const QString &button = QString());
    // Shows an alert and waits for it in a nested loop.
    void waitForAlertResponse(const QString &message, const QPixmap &image);
    virtual void alertDidEnd(bool withButton) = 0;
    void closeAlert();

    // The run's texts, in the run's language.
    virtual void setTexts() = 0;
    // The checks both new-PIN dialogs make, in order (confirmation, then
    // strength); false once a refusal has been shown and dismissed.
    bool acceptNewPin(const PinCache &newPin, const PinCache &confirm, const QPixmap &image);
    // Cancel's last steps: empty fields, end of the run.
    void endRun();

    virtual void okBtn() = 0;
    // Cancel; the result becomes 15 only from the button (or always, where
    // the dialog says so).
    virtual void cancelBtn(bool fromButton) = 0;
    void reject() override { cancelBtn(true); }

    long m_flag = 0;
    bool m_bIntensity = false;

private:
    void takeTyped(Field &field, const QString &text);
    void tabFrom(Field &field);
    QMessageBox *makeAlert(const QString &message, const QPixmap &image, const QString &button = QString());

    std::vector<std::unique_ptr<Field>> fields_;
    QPushButton *okBtn_ = nullptr;
    QPushButton *cancelBtn_ = nullptr;
    bool keysWhileSwitchOff_ = false;
    QPointer<QMessageBox> m_alert;
};
