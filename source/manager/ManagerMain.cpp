/*
 * Runs the manager from start to exit status: it claims the single instance, sets the language,
 * then builds the delegate and enters the event loop.
 */
#include "ManagerMain.h"

#include <QApplication>

#include "Resources/Localization.h"
#include "drivers/dialog/DialogLanguage.h"
#include "Utilities/SingleInstance.h"

int PreferredLanguageId()
{
    // The bridge's provider, so the manager and the module's windows agree.
    return static_cast<int>(DetectLanguageId());
}

int RunManager(const ManagerSettings &settings, const QString &instanceDirectory, int languageId)
{
    QXAppDelegate *delegate = nullptr;
    SingleInstance instance(instanceDirectory);
    // The callback is handed over before the delegate exists, so it captures the pointer by
    // reference and does nothing while that is null.
    if (!instance.claim([&delegate] {
            if (delegate && delegate->window()) {
                delegate->window()->show();
                delegate->window()->raise();
                delegate->window()->activateWindow();
            }
        }))
        return 0;
    keystead::SetLanguage(languageId);
    QXAppDelegate app(settings);
    delegate = &app;
    QObject::connect(qApp, &QApplication::lastWindowClosed, &app, [&app] {
        app.CloseWindows();
        QApplication::quit();
    });
    app.applicationDidFinishLaunching();
    const int status = QApplication::exec();
    // app is destroyed before instance, so the callback must not find it.
    delegate = nullptr;
    return status;
}
