/*
 * Tests two helpers without any session: a byte queue that is filled at the end, consumed from the
 * front and read in whole blocks, and a mechanism copy that owns its parameter bytes. The queue
 * tests put text in through Append and read it back with Unread, so lost or reordered bytes show
 * in the strings. Some also compare the pointers from Peek, to see whether bytes moved within one
 * buffer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "session/CMechanismCopy.h"
#include "session/DataSlicer.h"

namespace {

using CORVALENT_VANDREL_INTERNAL::DataSlicer;

std::string Unread(const DataSlicer &slicer)
{
    // Peek can return null, as it does after Clear, and a string must not be built from a null
    // pointer.
    const uint8_t *p = slicer.Peek(0, 0);
    return p ? std::string(reinterpret_cast<const char *>(p), slicer.GetSize()) : std::string();
}

void Append(DataSlicer &slicer, const char *text)
{
    ASSERT_EQ(slicer.Append(reinterpret_cast<const uint8_t *>(text), std::strlen(text)), CKR_OK);
}

TEST(DataSlicer, KeepsTheUnreadBytesInOrderThroughGrowthAndCompaction)
{
    DataSlicer slicer;
    EXPECT_EQ(slicer.GetSize(), 0u);
    EXPECT_EQ(slicer.Peek(0, 1), nullptr);
    Append(slicer, "abcdefghij");
    slicer.Consume(7);
    // Room at the front: the three unread bytes move there, no new buffer.
    const uint8_t *before = slicer.Peek(0, 0);
    Append(slicer, "klm");
    EXPECT_EQ(Unread(slicer), "hijklm");
    EXPECT_EQ(slicer.Peek(0, 0) + 7, before) << "moved to the front of the same buffer";
    Append(slicer, "nopqrstuvwxyz");
    EXPECT_EQ(Unread(slicer), "hijklmnopqrstuvwxyz");
    // The two arguments are added up and are no offset: 10 + 9 = 19 is just what is unread, so the
    // start comes back, while 10 + 10 = 20 gives null.
    EXPECT_EQ(slicer.Peek(10, 9), slicer.Peek(0, 0));
    EXPECT_EQ(slicer.Peek(10, 10), nullptr);
    slicer.Consume(100);
    EXPECT_EQ(slicer.GetSize(), 0u);
    slicer.Clear();
    EXPECT_EQ(slicer.Peek(0, 0), nullptr);
}

TEST(DataSlicer, GivesWholeBlocksAboveTheReserve)
{
    struct Case {
        uint64_t unread, block, reserve, count;
    };
    // The count is the largest multiple of the block within unread minus reserve: 23 - 8 = 15
    // gives 8, 24 - 8 = 16 gives 16.
    const Case cases[] = {
        {20, 8, 0, 16}, {7, 8, 0, 0}, {16, 8, 8, 8}, {15, 8, 8, 0}, {23, 8, 8, 8}, {24, 8, 8, 16}, {5, 1, 0, 5},
    };
    for (const Case &c : cases) {
        DataSlicer slicer;
        Append(slicer, std::string(c.unread, 'x').c_str());
        uint64_t count = 99;
        const uint8_t *blocks = slicer.GetBlocks(c.block, &count, c.reserve);
        EXPECT_EQ(count, c.count) << c.unread << "/" << c.block << "/" << c.reserve;
        EXPECT_EQ(blocks != nullptr, c.count != 0);
    }
}

TEST(DataSlicer, SwapExchangesContents)
{
    DataSlicer a, b;
    Append(a, "one");
    Append(b, "second");
    // Leaves b with a read position other than 0, which the swap has to carry over too.
    b.Consume(3);
    a.Swap(b);
    EXPECT_EQ(Unread(a), "ond");
    EXPECT_EQ(Unread(b), "one");
}

TEST(MechanismCopy, OwnsItsParameter)
{
    uint8_t iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    CK_MECHANISM source = {CKM_DES_CBC, iv, sizeof iv};
    CK_RV rv = CKR_GENERAL_ERROR;
    CMechanismCopy copy(&source, &rv);
    ASSERT_EQ(rv, CKR_OK);
    iv[0] = 9;
    EXPECT_EQ(copy.Type(), CKM_DES_CBC);
    ASSERT_EQ(copy.ParameterLength(), 8u);
    EXPECT_EQ(copy.Parameter()[0], 1);
    EXPECT_EQ(copy.Get()->pParameter, copy.Parameter());

    CMechanismCopy empty(nullptr, &rv);
    EXPECT_EQ(rv, CKR_OK);
    EXPECT_EQ(empty.Get()->pParameter, nullptr);

    // A length without bytes is refused and leaves the copy as it was.
    CK_MECHANISM broken = {CKM_AES_CBC, nullptr, 16};
    EXPECT_EQ(copy.Assign(&broken), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(copy.Type(), CKM_DES_CBC);
    EXPECT_EQ(copy.Assign(nullptr), CKR_OK);
    EXPECT_EQ(copy.ParameterLength(), 0u);
    EXPECT_EQ(copy.Parameter(), nullptr);
}

} // namespace
