/*
 * Runs a PIN dialog from set-up to result. Typed text, on-screen keys and deletions change a
 * field's cache through addInput or removeLastInput, which then refresh the mirrored field and the
 * OK button, so that the three stay in step. bindFields must come before presentDialog, because a
 * run uses the first field and the OK button. The run blocks until endRun or closeWindow stops the
 * loop, and both empty the caches on the way.
 */
#include "PinDialog.h"

#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "CustomTextField.h"
#include "SoftKeyboardViewController.h"
#include "checkPassword.h"
#include "multilang/WindowTexts.h"

PinDialog::PinDialog(QWidget *parent) : ExpandableViewController(parent) {}

long PinDialog::presentDialog(long langId)
{
    setLanguage(langId);
    setTexts();
    // Reset before the loop starts: a run ended by closeWindow leaves this 0, while a cancel
    // overwrites it.
    m_lastErr = 0;
    m_flag = 0; // an alert of an earlier run must not end this one
    updateOk();
    focusFirstField();
    runModal();
    // Reached only after the loop has ended; an alert may still be open and the keyboard folded
    // out.
    closeAlert();
    closeSafeKB();
    return m_lastErr;
}

void PinDialog::closeWindow()
{
    closeAlert();
    clearFields();
    abortModal();
}

void PinDialog::endRun()
{
    clearFields();
    stopModal();
}

bool PinDialog::acceptNewPin(const PinCache &newPin, const PinCache &confirm, const QPixmap &image)
{
    // Two empty PINs are equal, so they need their own test to be refused; they get the same
    // message as differing ones.
    if ((newPin.empty() && confirm.empty()) || !(newPin == confirm)) {
        // Returns only after alertDidEnd has run. An override that clears the fields, as in
        // SetPinController, has then emptied the caches behind newPin and confirm too.
        waitForAlertResponse(text(kelvo::kTextNewPinsDiffer), image);
        return false;
    }
    if (IntensityCheck(newPin.data(), newPin.size()) != kPinAcceptable) {
        waitForAlertResponse(text(kelvo::kTextPinTooSimple), image);
        return false;
    }
    return true;
}

void PinDialog::bindFields(std::vector<CustomTextField *> fields, QPushButton *ok, QPushButton *cancel)
{
    okBtn_ = ok;
    cancelBtn_ = cancel;
    const bool handlesTab = fields.size() > 1;
    for (CustomTextField *f : fields) {
        // Each Field is allocated on its own because the handlers below keep its address, which
        // must hold while the vector grows.
        fields_.push_back(std::make_unique<Field>());
        Field *entry = fields_.back().get();
        entry->field = f;
        f->setHandlesTab(handlesTab);
        connect(f, &CustomTextField::textTyped, this, [this, entry](const QString &t) { takeTyped(*entry, t); });
        connect(f, &CustomTextField::deleteBackward, this, [this, entry] { removeLastInput(*entry); });
        connect(f, &CustomTextField::tabPressed, this, [this, entry] { tabFrom(*entry); });
        connect(f, &CustomTextField::newlinePressed, this, [this] {
            // Enter does not pass through the button, so its enabled state has to be checked here
            // to keep the length rule.
            if (okBtn_->isEnabled())
                okBtn();
        });
    }
    ok->setDefault(true);
    ok->setEnabled(false);
    connect(ok, &QPushButton::clicked, this, [this] { okBtn(); });
    connect(cancel, &QPushButton::clicked, this, [this] { cancelBtn(true); });

    auto *keys = new SoftKeyboardViewController(this);
    keys->setDelegate(this);
    addKeyboard(keys);
}

PinDialog::Field *PinDialog::focusedField()
{
    // A lone field takes on-screen keys whether it has the focus or not. With several fields and
    // none focused the result is null, and the callers drop the key.
    if (fields_.size() == 1)
        return fields_.front().get();
    for (auto &f : fields_) {
        if (f->field->beFocued())
            return f.get();
    }
    return nullptr;
}

void PinDialog::takeTyped(Field &field, const QString &text)
{
    // One character at a time through the same rule, so that several at
    // once (an input method's commit) leave field and cache alike.
    const bool shift = keyboard() && keyboard()->getShift();
    // The on-screen keyboard's shift state also raises letters typed on the computer's keyboard.
    // passValue needs no such step, since on-screen letters arrive already raised.
    for (QChar c : text) {
        if (shift && c >= QLatin1Char('a') && c <= QLatin1Char('z'))
            c = c.toUpper();
        addInput(field, c);
    }
}

void PinDialog::passValue(const QString &character)
{
    // Only characters depend on the switch; backspaceLastInput works in either state.
    if (!keysWhileSwitchOff_ && !(keyboardSwitch() && keyboardSwitch()->isChecked()))
        return;
    Field *field = focusedField();
    if (!field)
        return;
    for (QChar c : character)
        addInput(*field, c);
}

void PinDialog::backspaceLastInput()
{
    if (Field *field = focusedField())
        removeLastInput(*field);
}

void PinDialog::addInput(Field &field, QChar character)
{
    // Characters outside ASCII become a zero byte, which the alphabet test below rejects, instead
    // of being cut down to some other character.
    const char c = character.unicode() < 0x80 ? static_cast<char>(character.unicode()) : '\0';
    // Adds first and takes back afterwards. With 12 characters stored, a 13th makes the size 13,
    // which is above maxLen, and is popped again. The push must succeed for this, or popLast would
    // remove an earlier character; 16 slots leave room for it.
    field.cache.push(c);
    if (!IsPinCharacter(c) || field.cache.size() > maxLen)
        field.cache.popLast();
    field.field->mirror(field.cache.size());
    updateOk();
}

void PinDialog::removeLastInput(Field &field)
{
    field.cache.popLast();
    field.field->mirror(field.cache.size());
    updateOk();
}

void PinDialog::clearFields()
{
    for (auto &f : fields_) {
        f->cache.clear();
        f->field->mirror(0);
    }
    updateOk();
}

void PinDialog::focusFirstField()
{
    fields_.front()->field->setFocus(Qt::OtherFocusReason);
}

void PinDialog::updateOk()
{
    bool enough = true;
    // Counts what the fields display, so mirror has to run before this. Every field needs at least
    // 6 characters: lengths 6 and 5 keep OK disabled.
    for (auto &f : fields_)
        enough = enough && static_cast<size_t>(f->field->text().size()) >= minLen;
    okBtn_->setEnabled(enough);
}

void PinDialog::tabFrom(Field &field)
{
    for (size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i].get() != &field)
            continue;
        if (i + 1 < fields_.size())
            fields_[i + 1]->field->setFocus(Qt::TabFocusReason);
        else
            okBtn_->setFocus(Qt::TabFocusReason);
        return;
    }
}

QMessageBox *PinDialog::makeAlert(const QString &message, const QPixmap &image, const QString &button)
{
    // Closing the previous alert first keeps at most one on screen, which m_alert tracks.
    closeAlert();
    auto *box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("m_alert"));
    box->setWindowModality(Qt::WindowModal);
    box->setFont(font());
    box->setText(message);
    if (!image.isNull())
        box->setIconPixmap(image.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    else
        box->setIcon(QMessageBox::Warning);
    box->addButton(button.isEmpty() ? text(kelvo::kTextOk) : button, QMessageBox::AcceptRole);
    m_alert = box;
    return box;
}

void PinDialog::queueAlert(const QString &message, const QPixmap &image, const QString &button)
{
    // The zero timer lets the caller return before the box opens. With the dialog as its context,
    // the call is dropped if the dialog is destroyed first.
    QTimer::singleShot(0, this, [this, message, image, button] {
        if (!isVisible())
            return; // closed meanwhile
        QMessageBox *box = makeAlert(message, image, button);
        connect(box, &QMessageBox::finished, this, [this, box](int) {
            const bool withButton = box->clickedButton() != nullptr;
            if (m_alert == box)
                m_alert = nullptr;
            alertDidEnd(withButton);
        });
        box->open();
    });
}

void PinDialog::waitForAlertResponse(const QString &message, const QPixmap &image)
{
    QMessageBox *box = makeAlert(message, image);
    // The box is still read after exec returns, so it must not delete itself on closing;
    // deleteLater below does that instead.
    box->setAttribute(Qt::WA_DeleteOnClose, false);
    box->exec();
    const bool withButton = box->clickedButton() != nullptr;
    if (m_alert == box)
        m_alert = nullptr;
    box->deleteLater();
    alertDidEnd(withButton);
}

void PinDialog::closeAlert()
{
    // Clearing m_alert and disconnecting before done keeps the finished handler of a queued alert
    // from calling alertDidEnd. For a box inside waitForAlertResponse, done ends exec, and
    // alertDidEnd still follows from there.
    if (QMessageBox *box = m_alert) {
        m_alert = nullptr;
        box->disconnect(this);
        box->done(0);
    }
}
