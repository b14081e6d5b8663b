/*
 * Holds the one string table of the process and wraps it in free functions. The setters and
 * loaders act on the table directly, so path, prefix and code page can be given before its
 * first-use set-up. The reading calls go through SetUpInstance, which runs that set-up if it is
 * still due.
 */
#include "multilang/multilang.h"

namespace kelvo {

namespace {
MultiLanguage &SetUpInstance()
{
    MultiLanguage &table = ml_getInstance();
    if (table.SetUpDue())
        table.Initialize();
    return table;
}
} // namespace

MultiLanguage &ml_getInstance()
{
    static MultiLanguage instance;
    return instance;
}

void ml_setPath(const std::string &path)
{
    ml_getInstance().SetPath(path);
}

void ml_setPrefix(const std::string &prefix)
{
    ml_getInstance().SetPrefix(prefix);
}

bool ml_setCodePage(unsigned long codePage)
{
    return ml_getInstance().SetCodePage(codePage);
}

unsigned long ml_getCodePage()
{
    return SetUpInstance().CodePage();
}

std::string ml_getLanguageName()
{
    return SetUpInstance().LanguageName();
}

std::string ml_getFontFaceName()
{
    return SetUpInstance().FontFace();
}

unsigned long ml_getFontHeight()
{
    return SetUpInstance().FontHeight();
}

bool ml_load(const std::string &fileName)
{
    return ml_getInstance().Load(fileName);
}

bool ml_loadData(const char *text)
{
    return ml_getInstance().LoadData(text);
}

std::string __(unsigned long id, const char *defaultText)
{
    MultiLanguage &table = SetUpInstance();
    // The default must not be null: a std::string is built from it while the defaults are in use.
    return table.UsingDefaults() ? std::string(defaultText) : table.GetString(id, defaultText);
}

std::string ___(const std::string &key, const char *defaultText)
{
    MultiLanguage &table = SetUpInstance();
    return table.UsingDefaults() ? std::string(defaultText) : table.GetString(key, defaultText);
}

} // namespace kelvo
