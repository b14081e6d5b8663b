/*
 * Checks the CRC-32 against known values, then the System V key derived from it and the prefix,
 * user id and suffix that make up an IPC object name.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/CCRC32.h"
#include "ipc/IpcNames.h"
#include "core/ModuleConfig.h"

TEST(Crc32, StandardCheckValues)
{
    CCRC32 crc;
    EXPECT_EQ(crc.Calculate(""), 0u);
    EXPECT_EQ(crc.Calculate("123456789"), 0xCBF43926u);
    EXPECT_EQ(crc.Calculate("a"), 0xE8B7BE43u);
}

TEST(MakeIpcKey, SignedCrcAndNoKeyForEmptyName)
{
    EXPECT_EQ(MakeIpcKey(""), -1);
    // 0xCBF43926 is above INT32_MAX, so the expected key is negative.
    EXPECT_EQ(MakeIpcKey("123456789"), static_cast<key_t>(static_cast<int32_t>(0xCBF43926u)));
    EXPECT_EQ(MakeIpcKey("same"), MakeIpcKey("same"));
}

TEST(IpcNames, StartWithConfiguredPrefixAndCarryUserId)
{
    std::string name = IpcObjectName("_slotmgr");
    std::string prefix(g_ModuleConfig.IpcNamePrefix);
    // Asserted first because the comparison below takes exactly 36 characters.
    ASSERT_EQ(prefix.size(), 36u);
    EXPECT_EQ(name.compare(0, 36, prefix), 0);
    EXPECT_NE(name.find(".u" + std::to_string(getuid())), std::string::npos);
    EXPECT_EQ(name.substr(name.size() - 8), "_slotmgr");
}
