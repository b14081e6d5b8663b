#pragma once

#include <QString>

#include "Windows/QXAppDelegate.h"

// The manager's run inside an existing QApplication: single instance,
// language, main window, event loop. Returns the exit status.
int RunManager(const ManagerSettings &settings, const QString &instanceDirectory, int languageId);

// The language the user prefers, as the dialog bridge's provider reads it:
// 2052, 1028 or 1033, and 2052 when no preference is set.
int PreferredLanguageId();
