#pragma once

#include <QString>

// The manager's texts, looked up by key in the table of the chosen language
// (2052, 1028 or 1033); a key the table lacks shows itself.
namespace keystead {

void SetLanguage(int languageId);
int Language();
QString Tr(const char *key);

} // namespace keystead
