#pragma once

#include <QDialog>
#include <QString>

#include <functional>

// A secondary window of the manager, shown as a sheet (window-modal) on the
// main window. It holds the callback to run once when it ends, with its
// result and the context it was opened with.
class QXWindowController : public QDialog {
    Q_OBJECT
public:
    using Callback = std::function<void(long result, const QString &context)>;

    explicit QXWindowController(QWidget *mainWindow);

    void setDelegate(QObject *delegate) { m_opDelegate = delegate; }
    void setContextInfo(const QString &context) { m_contextInfo = context; }
    void setOP(Callback callback) { m_op = std::move(callback); }
    bool isPending() const { return static_cast<bool>(m_op); }
    // Ends the window when a callback is pending; otherwise nothing.
    virtual void stop();

protected:
    // Stores delegate, callback and context; false while one is pending or
    // when either is missing.
    bool begin(QObject *delegate, Callback callback, const QString &context);
    void showSheet();
    void setMainTitle(const char *key);
    // Hides the sheet, clears the pending callback and runs it.
    void finish(long result);
    // The window's Cancel; Escape and the window manager's close run it too.
    virtual void cancelWindow() { stop(); }
    void reject() override { cancelWindow(); }

    QObject *m_opDelegate = nullptr;
    QString m_contextInfo;
    Callback m_op;
};
