// Transmit over a fake card: the challenge, the refusals before anything is
// sent, and the one transaction around challenge and command.
#include <gtest/gtest.h>

#include "drivers/SecureTransmit.h"
#include "support/FakeCard.h"
#include "support/FakeToken.h"

namespace {

using fake::Bytes;

// The tests pass this key with lengths 8, 16 and 24. The last one exceeds the array, so it may
// only appear where the call is refused before the key is read.
const uint8_t kKey16[16] = {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,
                            0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F};

// Joins a fake token, which supplies the lock and the transaction, with a fake card, which records
// what it receives.
class SecureTransmitTest : public ::testing::Test {
protected:
    // Connecting opens the device mutex that a protected command needs. The hook notes the
    // transaction depth during each exchange, which could not be seen once the call has returned.
    void SetUp() override
    {
        token.useDeviceLock = true;
        ASSERT_EQ(token.Connect(), CKR_OK);
        card.onExchange = [this] { depths.push_back(token.transactionDepth); };
    }

    // Fixes the token, card and timeout, so each test states only what it varies. Without an
    // answer buffer both answer pointers are null.
    uint16_t Send(DriverFamily family, const CApduCommand &command, const uint8_t *key, uint8_t keyLength,
                  uint8_t mode, uint8_t *answer = nullptr, uint64_t *answerLength = nullptr)
    {
        return SecureTransmit(family, token, card, &command, answer, answerLength, key, keyLength, mode, 10000);
    }

    fake::FakeToken token{nullptr, "0000c0de"};
    fake::FakeCard card;
    // One entry for each exchange with the card, in order.
    std::vector<int> depths;
};

// In plain mode no challenge is fetched, so the card sees one command. Its last byte 08 is the
// requested length, and answerLength goes in as the room of 8 and comes back as 3.
TEST_F(SecureTransmitTest, PlainCommandGoesOutAloneWithItsAnswer)
{
    card.script.push_back({{0xDE, 0xAD, 0xBE}, 0x9000});
    const CApduCommand command(0x80, 0xEA, 0x00, 0x00, 0, nullptr, 8);
    uint8_t answer[8] = {};
    uint64_t answerLength = sizeof answer;
    EXPECT_EQ(Send(DriverFamily::FirstModel, command, nullptr, 0, kSmPlain, answer, &answerLength), 0x9000);
    ASSERT_EQ(card.received.size(), 1u);
    EXPECT_EQ(card.received[0], (Bytes{0x80, 0xEA, 0x00, 0x00, 0x08}));
    EXPECT_EQ(Bytes(answer, answer + answerLength), (Bytes{0xDE, 0xAD, 0xBE}));
}

TEST_F(SecureTransmitTest, ProtectedCommandIsMacedUnderTheFreshChallenge)
{
    const Bytes data = {1, 2, 3, 4, 5};
    const CApduCommand command(0x84, 0xD6, 0x00, 0x00, data.size(), data.data(), 0);
    for (DriverFamily family : {DriverFamily::FirstModel, DriverFamily::Banking}) {
        // Card and depths live through both rounds, so they are emptied to keep the index 1 below
        // on this round's command.
        card.received.clear();
        depths.clear();
        // A different challenge in each round means that a MAC made with the previous one would
        // not open.
        card.challenge[0] = family == DriverFamily::Banking ? 0x99 : 0x11;
        EXPECT_EQ(Send(family, command, kKey16, 16, kSmMac), 0x9000);
        ASSERT_EQ(card.received.size(), 2u);
        EXPECT_EQ(card.received[0], (Bytes{0x00, 0x84, 0x00, 0x00, 0x08}));
        // The fake card's side opens the command with the key and the challenge it handed out, so
        // success proves that both were used.
        const fake::OpenedCommand opened = fake::OpenSecureCommand(kSmMac, kKey16, 16, card.challenge, card.received[1]);
        ASSERT_TRUE(opened.ok);
        EXPECT_EQ(opened.payload, data);
        // Both exchanges ran inside one transaction that ended afterwards.
        EXPECT_EQ(depths, (std::vector<int>{1, 1}));
        EXPECT_EQ(token.transactionDepth, 0);
    }
}

// Long mode puts a two-byte length in front of the data: 303 is 0x012F, hence the leading 01 2F in
// the payload.
TEST_F(SecureTransmitTest, EncryptedLongCommandOfBankingToken)
{
    const Bytes data(303, 0x5C);
    const CApduCommand command(0x84, 0xF4, 0x00, 0x00, data.size(), data.data(), 0);
    EXPECT_EQ(Send(DriverFamily::Banking, command, kKey16, 16, kSmEncryptedLong), 0x9000);
    ASSERT_EQ(card.received.size(), 2u);
    // The first exchange is the challenge, which on a banking token uses its own timeout and not
    // the one passed in.
    EXPECT_EQ(card.timeouts[0], kBankingChallengeTimeoutMs);
    const fake::OpenedCommand opened =
        fake::OpenSecureCommand(kSmEncryptedLong, kKey16, 16, card.challenge, card.received[1]);
    ASSERT_TRUE(opened.ok);
    Bytes expected = {0x01, 0x2F};
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(opened.payload, expected);
}

// In order: a key length of 24, no key, long mode on the first model, long mode with an 8-byte
// key, and 300 data bytes in the two ordinary modes. Each must be refused before the challenge,
// since even that would be traffic to the card.
TEST_F(SecureTransmitTest, RefusedRequestsSendNothing)
{
    const Bytes data(4, 0x01);
    const Bytes longData(300, 0x01);
    const CApduCommand command(0x84, 0xD6, 0, 0, data.size(), data.data(), 0);
    const CApduCommand tooLong(0x84, 0xD6, 0, 0, longData.size(), longData.data(), 0);
    EXPECT_EQ(Send(DriverFamily::FirstModel, command, kKey16, 24, kSmMac), kSwEncodingFailure);
    EXPECT_EQ(Send(DriverFamily::FirstModel, command, nullptr, 0, kSmMac), kSwEncodingFailure);
    EXPECT_EQ(Send(DriverFamily::FirstModel, command, kKey16, 16, kSmEncryptedLong), kSwEncodingFailure);
    EXPECT_EQ(Send(DriverFamily::Banking, command, kKey16, 8, kSmEncryptedLong), kSwEncodingFailure);
    EXPECT_EQ(Send(DriverFamily::Banking, tooLong, kKey16, 16, kSmEncrypted), kSwEncodingFailure);
    EXPECT_EQ(Send(DriverFamily::FirstModel, tooLong, kKey16, 8, kSmMac), kSwEncodingFailure);
    EXPECT_TRUE(card.received.empty());
    EXPECT_EQ(card.challengesSent, 0);
}

// The first model turns a failed challenge into a transport failure whatever the word was, while a
// banking token passes the timeout word on.
TEST_F(SecureTransmitTest, FailedChallengeStopsTheCommand)
{
    const Bytes data(4, 0x01);
    const CApduCommand command(0x84, 0xD6, 0, 0, data.size(), data.data(), 0);

    card.challengeStatus = 0x6A86;
    EXPECT_EQ(Send(DriverFamily::FirstModel, command, kKey16, 16, kSmMac), kSwTransportFailure);
    card.challengeStatus = kSwTokenTimeout;
    EXPECT_EQ(Send(DriverFamily::FirstModel, command, kKey16, 16, kSmMac), kSwTransportFailure);
    EXPECT_EQ(Send(DriverFamily::Banking, command, kKey16, 16, kSmMac), kSwTokenTimeout);
    // The status is set back to success so that the transport fault is the only cause left.
    card.challengeStatus = kSwSuccess;
    card.transportFails = true;
    EXPECT_EQ(Send(DriverFamily::Banking, command, kKey16, 16, kSmMac), kSwTransportFailure);

    EXPECT_EQ(card.received.size(), 4u); // four challenges, no command
    EXPECT_EQ(token.transactionDepth, 0);
}

// The 10-byte answer does not fit into 4 bytes. The caller gets an error and the length needed, so
// it can tell how large a buffer to bring.
TEST_F(SecureTransmitTest, AnswerLongerThanTheBufferIsReportedWithItsLength)
{
    card.script.push_back({Bytes(10, 0x42), 0x9000});
    const CApduCommand command(0x00, 0xB0, 0, 0, 0, nullptr, 10);
    uint8_t answer[4];
    uint64_t answerLength = sizeof answer;
    EXPECT_EQ(Send(DriverFamily::FirstModel, command, nullptr, 0, kSmPlain, answer, &answerLength), kSwBufferTooSmall);
    EXPECT_EQ(answerLength, 10u);
}

// Without the mutex no transaction can be started, so not even the challenge goes out and the
// result is a transport failure.
TEST(SecureTransmitNoLock, ProtectedCommandWithoutDeviceLockIsNotSent)
{
    fake::FakeToken token; // never connected: the device mutex is not open
    fake::FakeCard card;
    const uint8_t data[2] = {1, 2};
    const CApduCommand command(0x84, 0xD6, 0, 0, 2, data, 0);
    EXPECT_EQ(SecureTransmit(DriverFamily::FirstModel, token, card, &command, nullptr, nullptr, kKey16, 16, kSmMac,
                             10000),
              kSwTransportFailure);
    EXPECT_TRUE(card.received.empty());
}

} // namespace
