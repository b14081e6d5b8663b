// The banking card's key-record write in its long protected form, built
// here with OpenSSL's DES as the host would.
#include <gtest/gtest.h>

#include "CardHost.h"
#include "card/BankingCommands.h"
#include "card/Card.h"
#include "card/EmulatorKeys.h"

using cardtest::Bytes;
using cardtest::CardHost;
using cardtest::Hex;
using cardtest::Sw;

namespace {

emucard::CardPersonality BankingPersonality() {
    emucard::CardPersonality p;
    p.model = "T9";
    p.dataFirstCryptogram = true;
    p.keys = emucard::EmulatorKeys::FromBuildSettings();
    return p;
}

class BankingCard : public testing::Test {
protected:
    void SetUp() override {
        card.Random().Seed(3);
        emucard::RegisterBankingCommands(card, data);
        emucard::PersonaliseBankingCard(card, 0x400, 0x400);
    }
    Bytes Stored(uint8_t type, uint8_t id) const {
        const emucard::KeyRecord* record = card.State().keys.Find(type, id);
        return record ? Bytes(record->value.begin(), record->value.end()) : Bytes{};
    }

    emucard::Card card{BankingPersonality()};
    emucard::BankingData data;
    CardHost host{card};
    Bytes sm{card.Personality().keys.smKey.begin(), card.Personality().keys.smKey.end()};
};

TEST_F(BankingCard, RecordsPast256BytesComeWithATwoByteLength) {
    // 300 bytes and their two length bytes: 302, padded to 304.
    Bytes record(300);
    for (size_t i = 0; i < record.size(); ++i) {
        record[i] = static_cast<uint8_t>(i * 7);
    }
    EXPECT_EQ(Sw(host.SendEncryptedLong(Hex("84F43005"), record, sm)), 0x9000);
    EXPECT_EQ(Stored(0x30, 0x05), record);

    // 302 bytes and the two fill a whole number of blocks: no padding.
    record.resize(302, 0xEE);
    EXPECT_EQ(Sw(host.SendEncryptedLong(Hex("84F43006"), record, sm)), 0x9000);
    EXPECT_EQ(Stored(0x30, 0x06), record);

    // A MAC under another key stores nothing.
    const Bytes other(16, 0x11);
    EXPECT_EQ(Sw(host.SendEncryptedLong(Hex("84F43007"), record, other)), 0x6988);
    EXPECT_TRUE(Stored(0x30, 0x07).empty());
}

}  // namespace
