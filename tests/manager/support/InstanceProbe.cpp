// The manager on the fake module with its single-instance lock in a given
// directory. Prints "shown" whenever the main window is shown and hides it
// once after the first showing ("hidden"), so that a later "shown" is the
// work of a second start.
#include <dlfcn.h>

#include <cstdio>

#include <QApplication>
#include <QEvent>
#include <QMainWindow>
#include <QTimer>

#include "FakeModuleControl.h"
#include "ManagerMain.h"

namespace {

class ShowWatcher : public QObject {
protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *window = qobject_cast<QMainWindow *>(watched);
        if (window && event->type() == QEvent::Show) {
            std::printf("shown\n");
            std::fflush(stdout);
            if (!m_hidden) {
                m_hidden = true;
                QTimer::singleShot(0, window, [window] {
                    window->hide();
                    std::printf("hidden\n");
                    std::fflush(stdout);
                });
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool m_hidden = false;
};

} // namespace

// argv: fake module, its script, instance directory.
int main(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    void *fake = dlopen(argv[1], RTLD_NOW);
    auto load = fake ? reinterpret_cast<decltype(&FakeP11_LoadScript)>(dlsym(fake, "FakeP11_LoadScript")) : nullptr;
    if (!load || load(argv[2]) != 0)
        return 2;
    QApplication application(argc, argv);
    ShowWatcher watcher;
    application.installEventFilter(&watcher);
    const int status = RunManager(ManagerSettings{argv[1], QByteArrayLiteral("11223344")}, argv[3], 1033);
    dlclose(fake);
    return status;
}
