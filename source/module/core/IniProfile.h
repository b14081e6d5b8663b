#pragma once

#include "multilang/IniFile.h"

// The module's settings profile: the dialog framework's INI document class,
// compiled into the module. The environment makes it empty and destroys it;
// nothing loads or reads it, since the module has no settings source.
using IniProfile = kelvo::IniFile;
