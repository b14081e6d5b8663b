#pragma once

#include <string>

#include "multilang/KelvoExport.h"

// The string-table calls the dialogs make. Texts are passed on as
// zero-terminated copies, so a text is cut at an embedded zero byte.
KELVO_API void wx_ml_setPath(const std::string &path);
KELVO_API void wx_ml_setPrefix(const std::string &prefix);
KELVO_API bool wx_ml_setCodePage(unsigned long codePage);
KELVO_API std::string __(unsigned long id, const std::string &defaultText);
KELVO_API std::string ___(const std::string &key, const std::string &defaultText);
