#include "ManagerMain.h"

#include <QApplication>

#include "Resources/Localization.h"
#include "Utilities/SingleInstance.h"

int PreferredLanguageId()
{
    for (const char *name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const QString value = qEnvironmentVariable(name).section(':', 0, 0);
        if (value.isEmpty())
            continue;
        if (value.startsWith("zh_TW") || value.startsWith("zh_HK") || value.startsWith("zh-Hant"))
            return 1028;
        if (value.startsWith("zh"))
            return 2052;
        return 1033;
    }
    return 1033;
}

int RunManager(const ManagerSettings &settings, const QString &instanceDirectory, int languageId)
{
    QXAppDelegate *delegate = nullptr;
    SingleInstance instance(instanceDirectory);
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
    delegate = nullptr;
    return status;
}
