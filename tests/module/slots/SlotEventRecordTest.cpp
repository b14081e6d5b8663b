#include <gtest/gtest.h>

#include <cstring>

#include "slots/SlotEventRecord.h"

namespace {
SlotEventRecord Arrival()
{
    SlotEventRecord r;
    r.SlotId = 2;
    r.EventCode = 1;
    r.Parameter = 7;
    r.Extra = 4;
    r.DeviceName = "0a1b2c3d";
    r.SlotName = "QX SLOT 2";
    return r;
}

void PutU32(std::vector<uint8_t> &m, size_t at, uint32_t v) { std::memcpy(m.data() + at, &v, 4); }
} // namespace

TEST(NotifyMessage, RoundTripAndLayout)
{
    auto bytes = NotifyMessage::Encode(Arrival());
    ASSERT_TRUE(bytes);
    // 8 header bytes + 16 numbers + "0a1b2c3d\0" + "QX SLOT 2\0"
    ASSERT_EQ(bytes->size(), 8u + 16 + 9 + 10);
    uint32_t payload;
    std::memcpy(&payload, bytes->data() + 4, 4);
    EXPECT_EQ(payload, 16u + 9 + 10);

    auto back = NotifyMessage::Decode(bytes->data(), static_cast<uint32_t>(bytes->size()));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->SlotId, 2u);
    EXPECT_EQ(back->EventCode, 1u);
    EXPECT_EQ(back->Parameter, 7u);
    EXPECT_EQ(back->Extra, 4u);
    EXPECT_EQ(back->DeviceName, "0a1b2c3d");
    EXPECT_EQ(back->SlotName, "QX SLOT 2");
}

TEST(NotifyMessage, RefusesWhatDoesNotFitTheChannel)
{
    SlotEventRecord r = Arrival();
    r.DeviceName = std::string(2022 - r.SlotName.size(), 'x');
    EXPECT_TRUE(NotifyMessage::Encode(r));
    r.DeviceName.push_back('x');
    EXPECT_FALSE(NotifyMessage::Encode(r));
}

TEST(NotifyMessage, DecodeStaysInsideTheMessage)
{
    auto bytes = *NotifyMessage::Encode(Arrival());

    // A payload length of 11 is ignored.
    auto shortPayload = bytes;
    PutU32(shortPayload, 4, 11);
    EXPECT_FALSE(NotifyMessage::Decode(shortPayload.data(), static_cast<uint32_t>(shortPayload.size())));
    EXPECT_FALSE(NotifyMessage::Decode(bytes.data(), 7));

    // Payload length 12: the fourth number and the names are not there.
    auto twelve = bytes;
    PutU32(twelve, 4, 12);
    auto r = NotifyMessage::Decode(twelve.data(), static_cast<uint32_t>(twelve.size()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Parameter, 7u);
    EXPECT_EQ(r->Extra, 0u);
    EXPECT_TRUE(r->DeviceName.empty());

    // A claimed length beyond the bytes received is cut at the real end, and
    // a name without its terminator ends there too.
    auto cut = bytes;
    PutU32(cut, 4, 2000);
    cut.resize(8 + 16 + 4);
    r = NotifyMessage::Decode(cut.data(), static_cast<uint32_t>(cut.size()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->DeviceName, "0a1b");
    EXPECT_TRUE(r->SlotName.empty());
}
