#pragma once

#include <string>

#include "multilang/KelvoExport.h"
#include "multilang/MultiLanguage.h"

// The process-wide string table and the calls around it. Used from the GUI
// thread only.
namespace kelvo {

KELVO_API MultiLanguage &ml_getInstance();

KELVO_API void ml_setPath(const std::string &path);
KELVO_API void ml_setPrefix(const std::string &prefix);
KELVO_API bool ml_setCodePage(unsigned long codePage);

KELVO_API unsigned long ml_getCodePage();
KELVO_API std::string ml_getLanguageName();
KELVO_API std::string ml_getFontFaceName();
KELVO_API unsigned long ml_getFontHeight();

KELVO_API bool ml_load(const std::string &fileName);
KELVO_API bool ml_loadData(const char *text);

// The text for a string id (or key), or the given default.
KELVO_API std::string __(unsigned long id, const char *defaultText);
KELVO_API std::string ___(const std::string &key, const char *defaultText);

} // namespace kelvo
