// Two processes with the same token: the second reads the store from the
// shared copies, and each sees the other's objects through the counters.
#include <gtest/gtest.h>

#include "support/peer/PeerProcess.h"

using Words = std::vector<std::string>;

TEST(StoreProcessTest, ChangesReachTheOtherProcessThroughTheSharedCopies)
{
    PeerProcess a, b;
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(b.Start());
    Words first = a.CallOk("store-attach");
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0], "0");
    EXPECT_NE(first[1], "0"); // the first process reads the token
    EXPECT_EQ(b.CallOk("store-attach"), (Words{"0", "0"})); // the second reads nothing

    EXPECT_EQ(a.CallOk("store-create hello"), (Words{"0", "1"}));
    EXPECT_EQ(b.CallOk("store-list"), (Words{"0", "1=hello"}));
    EXPECT_EQ(b.CallOk("store-create world"), (Words{"0", "2"}));
    EXPECT_EQ(a.CallOk("store-list"), (Words{"0", "1=hello", "2=world"}));

    EXPECT_EQ(a.CallOk("store-login"), Words{"0"});
    EXPECT_EQ(a.CallOk("store-create secret private"), (Words{"0", "32769"}));
    EXPECT_EQ(b.CallOk("store-list"), (Words{"0", "1=hello", "2=world"})); // not logged in
    EXPECT_EQ(b.CallOk("store-login"), Words{"0"});
    EXPECT_EQ(b.CallOk("store-list"), (Words{"0", "1=hello", "2=world", "32769=secret"}));
    EXPECT_EQ(b.CallOk("store-reads"), Words{"0"});

    EXPECT_EQ(a.CallOk("store-destroy 1"), Words{"0"});
    EXPECT_EQ(b.CallOk("store-list"), (Words{"0", "2=world", "32769=secret"}));
    EXPECT_EQ(b.CallOk("store-create again"), (Words{"0", "3"}));
    EXPECT_EQ(a.CallOk("store-list"), (Words{"0", "2=world", "3=again", "32769=secret"}));
}
