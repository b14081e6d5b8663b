#pragma once

// Waiting and looking for windows in the manager's window tests.
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>

#include <cstdlib>
#include <functional>
#include <memory>

// Qt's threads without GLib's event loop: GLib hands memory between them
// under locks that ThreadSanitizer cannot see. Set before the test main
// makes its QApplication.
inline const bool kWithoutGlibEventLoop = ::setenv("QT_NO_GLIB", "1", 0) == 0;

// Runs the event loop until done, for at most about a minute.
inline bool Until(const std::function<bool()> &done)
{
    for (int i = 0; i < 30000 && !done(); ++i)
        QTest::qWait(2);
    return done();
}

inline void Click(QAbstractButton *button)
{
    QTest::mouseClick(button, Qt::LeftButton);
}

// Types any characters, one key event each.
inline void TypeText(QWidget *widget, const QString &text)
{
    for (QChar c : text)
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

inline QAbstractButton *ButtonNamed(QMessageBox *box, const QString &text)
{
    for (QAbstractButton *b : box->buttons())
        if (b->text() == text)
            return b;
    return nullptr;
}

inline QMessageBox *VisibleAlert()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible())
            return box;
    for (QWidget *w : QApplication::allWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible())
            return box;
    return nullptr;
}

// Clicks the button, then reads and closes (with its first button) the
// alert that the click brings up.
inline QString AlertAfterClick(QAbstractButton *button)
{
    Click(button);
    QMessageBox *box = nullptr;
    if (!Until([&] { return (box = VisibleAlert()) != nullptr; }))
        return QStringLiteral("<no alert>");
    const QString text = box->text();
    Click(box->buttons().first());
    return text;
}

// Ends a manager and every window left over from it.
template <typename Manager>
void EndManager(std::unique_ptr<Manager> &manager)
{
    manager.reset();
    for (QWidget *w : QApplication::topLevelWidgets())
        w->deleteLater();
    QTest::qWait(1);
}
