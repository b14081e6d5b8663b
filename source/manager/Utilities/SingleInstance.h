#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

#include <functional>

// One manager per user: the first holds a lock file in the per-user runtime
// directory and listens on a local socket there; a later start sends "raise"
// to it and ends.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // directory: where the lock and the socket live (made 0700 if missing).
    explicit SingleInstance(QString directory, QObject *parent = nullptr);
    ~SingleInstance() override;

    // True when this process is the first, or when the directory is not
    // ours alone (then it runs unguarded); otherwise the first was asked to
    // raise its window.
    bool claim(std::function<void()> onRaise);

    // The per-user runtime directory of the manager.
    static QString DefaultDirectory();

private:
    QString m_directory;
    int m_lockFd = -1;
    QLocalServer m_server;
    std::function<void()> m_onRaise;
};
