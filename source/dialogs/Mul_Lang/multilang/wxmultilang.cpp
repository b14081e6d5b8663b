/*
 * Forwards the dialogs' global calls to the kelvo namespace; without the kelvo:: qualifier, __ and
 * ___ would call themselves, because the C text converts back to std::string.
 */
#include "multilang/wxmultilang.h"

#include "multilang/multilang.h"

void wx_ml_setPath(const std::string &path)
{
    kelvo::ml_setPath(path.c_str());
}

void wx_ml_setPrefix(const std::string &prefix)
{
    kelvo::ml_setPrefix(prefix.c_str());
}

bool wx_ml_setCodePage(unsigned long codePage)
{
    return kelvo::ml_setCodePage(codePage);
}

std::string __(unsigned long id, const std::string &defaultText)
{
    return kelvo::__(id, defaultText.c_str());
}

std::string ___(const std::string &key, const std::string &defaultText)
{
    return kelvo::___(key.c_str(), defaultText.c_str());
}
