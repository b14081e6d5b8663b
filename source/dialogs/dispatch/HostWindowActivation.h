#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

// Gives the focus back after the last dialog: the window of the host that
// was active when the first dialog opened, when the host is the manager.
// Only the host's own windows are followed.
class WindowActivation {
public:
    virtual ~WindowActivation() = default;
    // A dialog opens over an empty stack.
    virtual void noteActiveWindow() = 0;
    virtual void reactivate(bool stackEmpty) = 0;
};

class HostWindowActivation : public WindowActivation {
public:
    explicit HostWindowActivation(QString managerId) : managerId_(std::move(managerId)) {}
    void noteActiveWindow() override;
    void reactivate(bool stackEmpty) override;
    const QString &appToActivate() const { return m_strAppToActive; }

private:
    QString managerId_;
    QString m_strAppToActive;
    QPointer<QWidget> previous_;
};
