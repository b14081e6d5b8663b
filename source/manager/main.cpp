#include <QApplication>

#include "ManagerMain.h"
#include "ManagerSettings.h"
#include "Utilities/SingleInstance.h"

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    // The dialog framework gives the focus back to the manager by this name.
    QApplication::setApplicationName(QStringLiteral(VARNEX_MANAGER_APP_ID));
    ManagerSettings settings{VARNEX_MODULE_INSTALL_PATH, QByteArrayLiteral(VARNEX_MANAGER_DEFAULT_USER_PIN)};
    return RunManager(settings, SingleInstance::DefaultDirectory(), PreferredLanguageId());
}
