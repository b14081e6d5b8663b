#pragma once

#include <QString>

#include "Windows/QXAppDelegate.h"

// The manager's run inside an existing QApplication: single instance,
// language, main window, event loop. Returns the exit status.
int RunManager(const ManagerSettings &settings, const QString &instanceDirectory, int languageId);

// The language the user prefers, from LANGUAGE, LC_ALL, LC_MESSAGES, LANG.
int PreferredLanguageId();
