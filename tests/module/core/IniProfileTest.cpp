#include <gtest/gtest.h>

#include <type_traits>

#include "core/IniProfile.h"

// The environment's profile is the framework's INI document, compiled in.
TEST(IniProfile, IsTheFrameworkDocumentAndStartsEmpty)
{
    static_assert(std::is_same_v<IniProfile, kelvo::IniFile>);
    IniProfile profile;
    EXPECT_TRUE(profile.Empty());
    EXPECT_EQ(profile.Output(nullptr), 0u);
    EXPECT_TRUE(kelvo::IsMissing(profile.CreateSection("s")->GetString("k")));
}
