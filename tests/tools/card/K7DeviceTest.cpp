/*
 * Drives the emulated K7 device through its 64-byte control frames and checks both sides of the
 * framing. Exchange plays the host: it cuts a command into frames, polls for the answer and joins
 * the pieces. The fixture puts one card behind two routes, the framed device and a direct host
 * that skips the frames. Device options add delays and filler that the host must bear, device
 * faults add errors it must give up on, and the last two tests build frames by hand that the
 * device must refuse.
 */
#include <gtest/gtest.h>

#include <optional>

#include "CardHost.h"
#include "card/K7Device.h"

using cardtest::Bytes;
using cardtest::Hex;

namespace {

// The host's side of the control pipe, following the driver's rules: skip
// busy transfers, an echo before the first answer frame and empty frames
// (at most 20), accept pieces only in order, and fetch 61xx with GET
// RESPONSE. nullopt is a framing or transfer failure.
struct HostResult {
    std::optional<Bytes> answer;
    size_t busy = 0;
    size_t ignored = 0;
};

// Sends one command and collects its answer, calling itself for GET RESPONSE when the card splits
// it. maxBusy bounds the busy transfers of each round on its own, so an endlessly busy device
// cannot hang the test.
HostResult Exchange(emucard::K7Device& device, const Bytes& command, size_t maxBusy = 100) {
    HostResult result;
    Bytes lastFrame;
    for (size_t sent = 0; sent < command.size() || command.empty();) {
        // A 6-byte header (total, offset and chunk, two bytes each, high byte first) leaves 58 of
        // the 64 bytes for data. Byte 4 stays zero because a chunk never exceeds 58.
        const size_t chunk = std::min<size_t>(58, command.size() - sent);
        Bytes frame(64, 0);
        frame[0] = static_cast<uint8_t>(command.size() >> 8);
        frame[1] = static_cast<uint8_t>(command.size());
        frame[2] = static_cast<uint8_t>(sent >> 8);
        frame[3] = static_cast<uint8_t>(sent);
        frame[5] = static_cast<uint8_t>(chunk);
        std::copy_n(command.begin() + static_cast<std::ptrdiff_t>(sent), chunk, frame.begin() + 6);
        if (!device.ControlOut(frame.data())) {
            return result;
        }
        lastFrame = frame;
        sent += chunk;
    }
    Bytes answer;
    bool first = true;
    size_t ignored = 0;
    for (;;) {
        const auto in = device.ControlIn(64);
        if (!in) {
            return result;
        }
        if (in->size() == 2 && (*in)[0] == 0 && (*in)[1] == 0) {
            if (++result.busy > maxBusy) {
                return result;
            }
            continue;
        }
        if (in->size() != 64) {
            return result;
        }
        const Bytes& f = *in;
        // An echo counts only before any other frame; an empty frame ends that time too. It must
        // equal the last command frame, not an earlier one.
        if (first && f == lastFrame) {
            if (++ignored > 20) {
                return result;
            }
            continue;
        }
        first = false;
        const size_t total = f[0] << 8 | f[1];
        const size_t offset = f[2] << 8 | f[3];
        const size_t chunk = f[4] << 8 | f[5];
        if (chunk == 0 || total == 0) {
            if (++ignored > 20) {
                return result;
            }
            continue;
        }
        const size_t received = answer.size() + chunk;
        // The first condition amounts to offset == answer.size(): with 58 bytes in hand, only a
        // piece at offset 58 fits. The limit on the chunk keeps the copy below inside the frame.
        if (received != offset + chunk || received > total || chunk > 58) {
            return result;
        }
        answer.insert(answer.end(), f.begin() + 6, f.begin() + 6 + static_cast<std::ptrdiff_t>(chunk));
        if (offset + chunk == total) {
            break;
        }
    }
    result.ignored = ignored;
    // 61xx stands in place of the final status word while data remains, and xx becomes the Le of
    // the next fetch, with 00 fetched as 0x80. The two bytes are cut off before the next part is
    // appended, so the joined answer ends in one status word.
    if (answer.size() >= 2 && answer[answer.size() - 2] == 0x61) {
        const uint8_t le = answer.back() == 0 ? 0x80 : answer.back();
        answer.resize(answer.size() - 2);
        static thread_local int depth = 0;
        if (++depth > 8) {
            depth = 0;
            return result;
        }
        HostResult rest = Exchange(device, Bytes{0x00, 0xC0, 0x00, 0x00, le}, maxBusy);
        --depth;
        result.busy += rest.busy;
        if (!rest.answer) {
            return result;
        }
        answer.insert(answer.end(), rest.answer->begin(), rest.answer->end());
    }
    result.answer = answer;
    return result;
}

class K7DeviceTest : public testing::Test {
protected:
    emucard::Card card{emucard::CardPersonality::K7()};
    emucard::K7Device device{card};
    cardtest::CardHost direct{card};
};

TEST_F(K7DeviceTest, CarriesCommandsAndAnswersInFrames) {
    const auto atr = Exchange(device, Hex("5752535400"));
    ASSERT_TRUE(atr.answer);
    EXPECT_EQ(*atr.answer, card.Personality().atr);

    // A 130-byte command crosses two frame boundaries (58, 58, 14).
    direct.Initialise(3, Bytes(16, 1), 3, Bytes(16, 2));
    EXPECT_EQ(cardtest::Sw(direct.Send(Hex("00A4000002A001"))), 0x9000);
    Bytes update = Hex("80D60000 7D");
    for (int i = 0; i < 125; ++i) {
        // The values 3 to 127 all differ, so a piece joined in the wrong place shows in the
        // comparison.
        update.push_back(static_cast<uint8_t>(i + 3));
    }
    ASSERT_EQ(update.size(), 130u);
    const auto written = Exchange(device, update);
    ASSERT_TRUE(written.answer);
    EXPECT_EQ(*written.answer, Hex("9000"));
    // A 240-byte read answers 242 bytes: five frames.
    const auto read = Exchange(device, Hex("80B00000F0"));
    ASSERT_TRUE(read.answer);
    ASSERT_EQ(read.answer->size(), 242u);
    EXPECT_EQ(Bytes(read.answer->begin(), read.answer->begin() + 125), Bytes(update.begin() + 5, update.end()));

    // The whole 474-byte file, split after 10 bytes: 61 00 first (464 left),
    // then the host's 0x80-byte GET RESPONSE rounds.
    card.Options().splitAnswersAbove = 10;
    const size_t before = card.ApduCount(0xC0);
    const auto whole = Exchange(device, Hex("80B0000000"));
    ASSERT_TRUE(whole.answer);
    // 10 + 128 + 128 + 208 gives the 474 bytes of the file, and the final status word adds 2.
    ASSERT_EQ(whole.answer->size(), 476u);
    EXPECT_EQ(Bytes(whole.answer->begin(), whole.answer->begin() + 125), Bytes(update.begin() + 5, update.end()));
    EXPECT_EQ(cardtest::Sw(*whole.answer), 0x9000);
    EXPECT_EQ(card.ApduCount(0xC0) - before, 3u);  // 128, 128, then 61 D0: 208
}

struct Behaviour {
    const char* name;
    unsigned busy;
    bool echo;
    unsigned empty;
    size_t split;
    bool ok;
};

class K7DeviceBehaviours : public K7DeviceTest, public testing::WithParamInterface<Behaviour> {};

TEST_P(K7DeviceBehaviours, HostStillReadsTheAnswer) {
    const Behaviour& b = GetParam();
    device.Options().busyTransfers = b.busy;
    device.Options().echoOnce = b.echo;
    device.Options().emptyFrames = b.empty;
    card.Options().splitAnswersAbove = b.split;
    // Le is 0x16, so the joined answer is 22 bytes and a status word, 24 in all, split or not.
    const auto result = Exchange(device, Hex("80FC030016"));
    ASSERT_EQ(result.answer.has_value(), b.ok) << b.name;
    if (b.ok) {
        ASSERT_EQ(result.answer->size(), 24u) << b.name;
        EXPECT_EQ(cardtest::Sw(*result.answer), 0x9000) << b.name;
        // The device is busy anew for each command, and GET RESPONSE is a second one: busy 1 with
        // a split gives 2.
        EXPECT_EQ(result.busy, b.split == 0 ? b.busy : 2 * b.busy) << b.name;
    }
}

// The echo and the empty frames share the host's limit of 20, so an echo with 19 empty frames
// passes and one with 20 fails. A split at 10 leaves 12 of the 22 bytes for GET RESPONSE.
INSTANTIATE_TEST_SUITE_P(Frames, K7DeviceBehaviours,
                         testing::Values(Behaviour{"plain", 0, false, 0, 0, true},
                                         Behaviour{"busy", 3, false, 0, 0, true},
                                         Behaviour{"echo", 0, true, 0, 0, true},
                                         Behaviour{"empty", 0, false, 5, 0, true},
                                         Behaviour{"echo_and_19_empty", 0, true, 19, 0, true},
                                         Behaviour{"echo_and_20_empty", 0, true, 20, 0, false},
                                         Behaviour{"get_response", 1, true, 2, 10, true},
                                         Behaviour{"get_response_one_byte", 0, false, 0, 1, true}),
                         [](const testing::TestParamInfo<Behaviour>& param) { return std::string(param.param.name); });

struct Fault {
    const char* name;
    emucard::K7DeviceFaults faults;
};

class K7DeviceFaultsTest : public K7DeviceTest, public testing::WithParamInterface<Fault> {};

TEST_P(K7DeviceFaultsTest, HostSeesTheFault) {
    device.Faults() = GetParam().faults;
    // The limit of 50 ends the endless_busy case at its 51st busy transfer. Only the missing
    // answer is checked, not which of the host's rules refused it.
    EXPECT_FALSE(Exchange(device, Hex("80FC030016"), 50).answer) << GetParam().name;
    // Cleared, the next exchange works again.
    device.Faults() = {};
    EXPECT_TRUE(Exchange(device, Hex("80FC030016")).answer) << GetParam().name;
}

// Turns one changed field into a whole fault set within a single expression, as the parameter list
// below needs.
emucard::K7DeviceFaults Make(void (*set)(emucard::K7DeviceFaults&)) {
    emucard::K7DeviceFaults f;
    set(f);
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, K7DeviceFaultsTest,
    testing::Values(Fault{"out_of_order_offset", Make([](auto& f) { f.outOfOrderOffset = true; })},
                    Fault{"oversize_chunk", Make([](auto& f) { f.oversizeChunk = true; })},
                    Fault{"total_too_small", Make([](auto& f) { f.totalTooSmall = true; })},
                    Fault{"transfer_error", Make([](auto& f) { f.failTransfers = 1; })},
                    Fault{"endless_busy", Make([](auto& f) { f.endlessBusy = true; })},
                    Fault{"endless_61xx", Make([](auto& f) { f.endless61xx = true; })}),
    [](const testing::TestParamInfo<Fault>& param) { return std::string(param.param.name); });

TEST_F(K7DeviceTest, StallsOnUnknownControlRequests) {
    Bytes frame(64, 0);
    frame[1] = 5;
    frame[5] = 5;
    const Bytes wrst = Hex("5752535400");
    std::copy(wrst.begin(), wrst.end(), frame.begin() + 6);
    // The accepted calls further down differ from these three in the request number, the length
    // and the value respectively.
    EXPECT_FALSE(device.Control(0x21, 0x0A, 0, 0, frame, 64));
    EXPECT_FALSE(device.Control(0x21, 0x09, 0, 0, Bytes(63, 0), 63));
    EXPECT_FALSE(device.Control(0xA1, 0x01, 1, 0, {}, 64));
    ASSERT_TRUE(device.Control(0x21, 0x09, 0, 0, frame, 64));
    const auto in = device.Control(0xA1, 0x01, 0, 0, {}, 64);
    ASSERT_TRUE(in);
    ASSERT_EQ(in->size(), 64u);
    EXPECT_EQ(Bytes(in->begin() + 6, in->begin() + 6 + 17), card.Personality().atr);
}

TEST_F(K7DeviceTest, RefusesBrokenCommandFrames) {
    Bytes frame(64, 0);
    frame[1] = 100;  // total 100
    frame[3] = 58;   // offset 58 before anything was sent
    frame[5] = 42;
    // 58 + 42 makes 100, so this would be a correct second frame; it is refused because no first
    // one came before it.
    EXPECT_FALSE(device.ControlOut(frame.data()));
    frame[3] = 0;
    frame[5] = 59;  // chunk over 58
    EXPECT_FALSE(device.ControlOut(frame.data()));
    frame[5] = 58;
    // Accepted after two refusals: a refused frame does not block a start at offset 0.
    EXPECT_TRUE(device.ControlOut(frame.data()));
    frame[1] = 90;  // total changes mid-command
    frame[3] = 58;
    frame[5] = 32;
    // The frame adds up by itself, 58 + 32 = 90, but contradicts the total of 100 announced by the
    // accepted one.
    EXPECT_FALSE(device.ControlOut(frame.data()));
}

}  // namespace
