#pragma once

#include <QFont>
#include <QPixmap>
#include <QString>

#include <string>

// Where the windows find their language files, images and warning text, and
// how they read a text. Used on the GUI thread only.
namespace WindowResources {

// share/Promptory beside the framework's lib directory, ending in "/";
// tests that link the windows into their own program point it at the build
// tree.
std::string Directory();
void SetDirectory(const std::string &directory);

// One of the framework's images by its file name ("info.png", "locked.png",
// "DMBanklogo.ico", "DMBANKlogo"); a null pixmap when it is missing.
QPixmap Image(const char *name);

// The text of a string id in a language, read anew from its language file
// each time, with the English text standing in.
QString Text(unsigned long id, long langId);

// The window font of a language: the face its language file names, with a
// CJK face behind it.
QFont Font(long langId);

} // namespace WindowResources
