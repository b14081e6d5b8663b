// The manager takes its language from the dialog bridge's provider, as the
// module's windows do.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ManagerMain.h"

namespace {

TEST(ManagerLanguage, FollowsTheBridgesProvider)
{
    const struct {
        const char *language, *lang;
        int id;
    } rows[] = {
        {"zh_TW:en_US", "zh_CN.UTF-8", 1028},
        {nullptr, "zh_CN.UTF-8", 2052},
        {nullptr, "zh_HK", 1028},
        {nullptr, "en_GB.UTF-8", 1033},
        {nullptr, "de_DE", 1033},
        {nullptr, nullptr, 2052},  // nothing to read: the provider's default
    };
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.language ? row.language : "-") + " " + (row.lang ? row.lang : "-"));
        row.language ? setenv("LANGUAGE", row.language, 1) : unsetenv("LANGUAGE");
        row.lang ? setenv("LANG", row.lang, 1) : unsetenv("LANG");
        EXPECT_EQ(PreferredLanguageId(), row.id);
    }
}

} // namespace
