// A host that exports an IntensityCheck of its own, which accepts anything:
// the framework's change window still applies its own rule. Exit code 0 when
// a PIN of digits only is refused with the strength alert.
#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#include "promptory/Frm.h"

// Default visibility lets the symbol be exported even if the build hides others, so it could stand
// in for one of the same name in the framework.
extern "C" __attribute__((visibility("default"))) int IntensityCheck(const char *, unsigned long)
{
    return 0;
}

namespace {

// Finds a top-level window by object name; null while it does not exist or is hidden, so the poll
// can simply try again.
QWidget *Window(const char *name)
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->objectName() == QLatin1String(name) && w->isVisible())
            return w;
    }
    return nullptr;
}

QMessageBox *Alert()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible())
            return box;
    }
    return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    QString alertText;
    // Only moves forward, 0 to 3, and is set before each action, so a tick arriving from a nested
    // loop cannot repeat a step.
    int stage = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget *dialog = Window("ChangeUserPinController");
        if (stage == 0 && dialog) {
            stage = 1;
            // Typed from a fresh event, so that an alert's nested loop opened by the click does
            // not run inside the timer's own handler and hold up later ticks.
            QTimer::singleShot(0, [dialog] {
                QTest::keyClicks(dialog->findChild<QLineEdit *>("m_oldPwd"), "abc123");
                // Both entries match, which leaves the digits-only PIN itself as the reason for
                // refusal.
                QTest::keyClicks(dialog->findChild<QLineEdit *>("m_newPwd"), "123456");
                QTest::keyClicks(dialog->findChild<QLineEdit *>("m_confirmPwd"), "123456");
                dialog->findChild<QPushButton *>("m_okBtn")->click();
            });
        } else if (stage == 1 && Alert()) {
            stage = 2;
            alertText = Alert()->text();
            Alert()->buttons().front()->click();
        } else if (stage == 2 && !Alert()) {
            // The dialog is closed only after the alert has gone, which ends the blocking call
            // below.
            stage = 3;
            FrmCloseWindow(1);
        }
    });
    // Has to run before FrmChangeUPin, whose event loop delivers the ticks.
    poll.start(1);
    char oldPin[31] = {};
    char newPin[31] = {};
    const int result = FrmChangeUPin(1, 1033, nullptr, nullptr, oldPin, newPin);
    // Refused means both that the strength alert was shown and that no new PIN reached the
    // caller's buffer.
    const bool refused = alertText.startsWith(QLatin1String("You set the password is simpler")) && newPin[0] == 0;
    std::fprintf(stderr, "result %d, alert \"%s\"\n", result, alertText.toUtf8().constData());
    return result == 0 && refused ? 0 : 1;
}
