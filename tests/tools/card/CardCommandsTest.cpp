/*
 * Drives an emulated card with whole commands and checks its status words, its answers and the
 * state left behind, from PIN counting and protected writes to file access, split answers, erase
 * and the security environment. Tests on the fixture start from a card that has been through the
 * host's initialisation sequence; the others start from a blank one. Within a test the commands
 * share the card's state, so their order matters: a login, a selected file or a fetched challenge
 * from one step decides the status of a later one.
 */
#include <gtest/gtest.h>

#include "CardHost.h"
#include "card/Card.h"

using cardtest::Bytes;
using cardtest::CardHost;
using cardtest::Data;
using cardtest::Hex;
using cardtest::Sw;

namespace {

// PINs reach the card as 16-byte digests; reference 0 is the user PIN and reference 1 the SO PIN.
const Bytes kUserDigest = Hex("00112233445566778899AABBCCDDEEF0");
const Bytes kSoDigest = Hex("0F1E2D3C4B5A69788796A5B4C3D2E1F0");

class InitialisedCard : public testing::Test {
protected:
    void SetUp() override {
        card.Random().Seed(7);
        host.Initialise(3, kUserDigest, 5, kSoDigest, 0x200, 0x100);
    }
    // Sends 00 20 00 ref with a one-byte length, so the value must stay under 256 bytes.
    Bytes Verify(uint8_t ref, const Bytes& value) {
        Bytes apdu = Hex("00200000");
        apdu[3] = ref;
        apdu.push_back(static_cast<uint8_t>(value.size()));
        apdu.insert(apdu.end(), value.begin(), value.end());
        return host.Send(apdu);
    }
    // Returns the counter byte of a PIN: the high digit is the number of tries set at
    // initialisation, the low digit those left, so 0x33 turns into 0x32 after one wrong PIN. An
    // answer that is not one byte plus status gives 0xFF, which matches no counter expected here.
    uint8_t Tries(uint8_t ref) {
        Bytes apdu = Hex("80FC040001");
        apdu[3] = ref;
        const Bytes answer = host.Send(apdu);
        EXPECT_EQ(Sw(answer), 0x9000);
        return answer.size() == 3 ? answer[0] : 0xFF;
    }
    const Bytes& SmKey() const { return sm; }

    // The card must be declared first, since host keeps a reference to it and sm copies a key out
    // of it.
    emucard::Card card{emucard::CardPersonality::K7()};
    CardHost host{card};
    Bytes sm{card.Personality().keys.smKey.begin(), card.Personality().keys.smKey.end()};
};

TEST_F(InitialisedCard, CountsWrongPinsDownToTheLock) {
    const Bytes wrong(16, 0x55);
    EXPECT_EQ(Tries(0), 0x33);
    struct Step {
        uint16_t sw;
        uint8_t tries;
    };
    // The third wrong PIN still gets a 63Cx answer, with no tries left; from the fourth on the
    // card answers 6983 and the counter stays at 0x30.
    for (const Step step : {Step{0x63C2, 0x32}, Step{0x63C1, 0x31}, Step{0x63C0, 0x30}, Step{0x6983, 0x30}}) {
        EXPECT_EQ(Sw(Verify(0, wrong)), step.sw);
        EXPECT_EQ(Tries(0), step.tries);
    }
    // Locked: even the right digest is refused, and the SO PIN is untouched.
    EXPECT_EQ(Sw(Verify(0, kUserDigest)), 0x6983);
    EXPECT_FALSE(card.Security().IsVerified(0));
    EXPECT_EQ(Tries(1), 0x55);
}

TEST_F(InitialisedCard, RightPinRestoresTriesAndFailureClearsVerification) {
    EXPECT_EQ(Sw(Verify(0, Bytes(16, 0x01))), 0x63C2);
    EXPECT_EQ(Sw(Verify(0, kUserDigest)), 0x9000);
    EXPECT_EQ(Tries(0), 0x33);
    EXPECT_TRUE(card.Security().IsVerified(0));
    // A wrong PIN costs a try and also ends the login gained just before.
    EXPECT_EQ(Sw(Verify(0, Bytes(16, 0x01))), 0x63C2);
    EXPECT_FALSE(card.Security().IsVerified(0));
    // No PIN record has reference 7, so the answer is 6A88 and not a count of tries.
    EXPECT_EQ(Sw(Verify(7, kUserDigest)), 0x6A88);

    EXPECT_EQ(Sw(Verify(0, kUserDigest)), 0x9000);
    card.PowerUp();
    EXPECT_FALSE(card.Security().IsVerified(0));
}

TEST_F(InitialisedCard, TraceCarriesNoCommandData) {
    std::string log;
    card.SetTrace([&](const std::string& line) { log += line + "\n"; });
    EXPECT_EQ(Sw(Verify(0, kUserDigest)), 0x9000);
    // The 16 digest bytes show up in the trace as their count alone.
    EXPECT_EQ(log, "00 20 00 00 Lc 16 Le 0 -> 9000\n");
}

TEST_F(InitialisedCard, ChangesPinAfterCheckingTheOldOne) {
    const Bytes newDigest(16, 0x77);
    // The length byte 0x20 covers both halves: 16 bytes of the old digest, then 16 of the new one.
    Bytes change = Hex("0024000020");
    Bytes wrongOld = change;
    wrongOld.insert(wrongOld.end(), 16, 0x99);
    wrongOld.insert(wrongOld.end(), newDigest.begin(), newDigest.end());
    EXPECT_EQ(Sw(host.Send(wrongOld)), 0x63C2);
    change.insert(change.end(), kUserDigest.begin(), kUserDigest.end());
    change.insert(change.end(), newDigest.begin(), newDigest.end());
    EXPECT_EQ(Sw(host.Send(change)), 0x9000);
    // The wrong old digest had left two tries. That this failure again reports 63C2, not 63C1,
    // shows that the successful change set the counter back to three.
    EXPECT_EQ(Sw(Verify(0, kUserDigest)), 0x63C2);
    EXPECT_EQ(Sw(Verify(0, newDigest)), 0x9000);
}

TEST_F(InitialisedCard, PinRecordWriteUnderSecureMessaging) {
    // 84 F4 0B 00 with an 18-byte record: 19 bytes padded to 24, L2 = 28.
    Bytes record = Hex("6600");
    const Bytes digest(16, 0x42);
    record.insert(record.end(), digest.begin(), digest.end());
    EXPECT_EQ(Sw(host.SendEncrypted(Hex("84F40B00"), record, SmKey())), 0x9000);
    // The record's first byte, 0x66, has become the counter byte, replacing the 0x33 from
    // initialisation.
    EXPECT_EQ(Tries(0), 0x66);
    EXPECT_EQ(Sw(Verify(0, digest)), 0x9000);

    // An aligned record (Lc + 1 = 40, the SM2 private record) is followed
    // by a plain zero block.
    Bytes privateKey = Hex("260F00 64820020");
    privateKey.resize(39, 0x5C);
    EXPECT_EQ(Sw(host.SendEncrypted(Hex("84F41301"), privateKey, SmKey())), 0x9000);
    const emucard::KeyRecord* stored = card.State().keys.Find(0x13, 0x01);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(Bytes(stored->value.begin(), stored->value.end()), privateKey);

    // Eight leading bytes, the last of them 04, come before 64 bytes of point data. With its
    // length byte the record takes 73 bytes, which are padded to 80.
    Bytes point = Hex("470F00 51820041 04");
    for (int i = 0; i < 64; ++i) {
        point.push_back(static_cast<uint8_t>(i));
    }
    EXPECT_EQ(Sw(host.SendEncrypted(Hex("84F41B01"), point, SmKey())), 0x9000);
    const Bytes answer = host.Send(Hex("80E61B0100"));
    ASSERT_EQ(Sw(answer), 0x9000);
    // The read returns the 64 bytes after the 04, without the record's leading bytes.
    EXPECT_EQ(Data(answer), Bytes(point.begin() + 8, point.end()));
    EXPECT_EQ(Sw(host.Send(Hex("80E61B0200"))), 0x6A88);
    EXPECT_EQ(Sw(host.Send(Hex("80E62A0100"))), 0x6A88);
}

TEST_F(InitialisedCard, RefusesBadOrMissingMacs) {
    const auto& macKey = card.Personality().keys.macKey;
    const Bytes word = Hex("01020304");
    // No challenge fetched.
    EXPECT_EQ(Sw(host.Send(host.BuildMac(Hex("84EC0200"), word, macKey, Bytes(8, 0)))), 0x6988);
    // A wrong MAC consumes the challenge.
    const Bytes challenge = host.Challenge();
    Bytes bad = host.BuildMac(Hex("84EC0200"), word, macKey, challenge);
    // One flipped bit in the last of the four MAC bytes is enough for a refusal.
    bad.back() ^= 0x01;
    EXPECT_EQ(Sw(host.Send(bad)), 0x6988);
    // This MAC is right for the challenge that was fetched, so the refusal shows that the failed
    // attempt used the challenge up.
    EXPECT_EQ(Sw(host.Send(host.BuildMac(Hex("84EC0200"), word, macKey, challenge))), 0x6988);
    // Only an 8-byte answer is a challenge.
    const Bytes shortRandom = host.Send(Hex("0084000004"));
    ASSERT_EQ(Sw(shortRandom), 0x9000);
    EXPECT_EQ(Data(shortRandom).size(), 4u);
    EXPECT_EQ(Sw(host.Send(host.BuildMac(Hex("84EC0200"), word, macKey, Bytes(8, 0)))), 0x6988);
    // The wrong key (transport key instead of the MAC key).
    EXPECT_EQ(Sw(host.SendMac(Hex("84EC0200"), word, card.Personality().keys.transportKey)), 0x6988);
    // SendMac fetches its own challenge, so the refusals above do not affect this command.
    EXPECT_EQ(Sw(host.SendMac(Hex("84EC0200"), word, macKey)), 0x9000);
    EXPECT_EQ(Data(host.Send(Hex("80FC020004"))), word);
}

TEST_F(InitialisedCard, SelectsReadsAndWritesAcrossChunks) {
    Bytes name(16, 0);
    const char* app = "CORVALENT-QXPK";
    // The 14 characters and two zero bytes form the same 16-byte name that Initialise gives the
    // DF.
    std::copy(app, app + 14, name.begin());
    Bytes byName = Hex("00A4040010");
    byName.insert(byName.end(), name.begin(), name.end());
    EXPECT_EQ(host.Send(byName), Hex("9000"));
    // Changing just the last zero byte makes the select miss, so the padding is part of the name.
    byName.back() ^= 1;
    EXPECT_EQ(Sw(host.Send(byName)), 0x6A82);

    const Bytes fci = host.Send(Hex("00A4000002A001"));
    ASSERT_EQ(Sw(fci), 0x9000);
    ASSERT_EQ(Data(fci).size(), 8u);
    // Bytes 6 and 7 hold the file size, high byte first: 01 DA is 474, the size Initialise gives
    // A001.
    EXPECT_EQ(Data(fci)[6] << 8 | Data(fci)[7], 474);
    // The failed select leaves A001 selected, and the writes and reads below rely on that.
    EXPECT_EQ(Sw(host.Send(Hex("00A40000021234"))), 0x6A82);

    // 300 bytes at offset 100 with a three-byte Lc, read back in pieces that
    // straddle the 58-byte frame size.
    Bytes data(300);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    // P1 and P2 give the offset, 0x0064 = 100, and the length 00 01 2C stands for 300.
    Bytes update = Hex("80D60064 00012C");
    update.insert(update.end(), data.begin(), data.end());
    EXPECT_EQ(Sw(host.Send(update)), 0x9000);
    Bytes readBack;
    // The pieces join without a gap: 100 + 57 = 157, 157 + 59 = 216, and 216 + 184 = 400, the end
    // of the written data.
    for (const auto& [offset, length] : {std::pair{100, 57}, std::pair{157, 59}, std::pair{216, 184}}) {
        const Bytes answer =
            host.Send(Bytes{0x80, 0xB0, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset),
                            static_cast<uint8_t>(length)});
        ASSERT_EQ(Sw(answer), 0x9000);
        const Bytes piece = Data(answer);
        readBack.insert(readBack.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(readBack, data);

    // Past the end of A001 (474 bytes).
    EXPECT_EQ(Sw(host.Send(Hex("80B001D002"))), 0x9000);
    // Six bytes with 00 in fifth place fit no command form, so this gets a length error. The next
    // command is the well-formed read at the same offset.
    EXPECT_EQ(Sw(host.Send(Hex("80B001D90002"))), 0x6700);
    // Offset 0x1D9 is 473, so two bytes would end at 475, one past the file. A read reports this
    // as 6B00, a write as 6A84.
    EXPECT_EQ(Sw(host.Send(Hex("80B001D902"))), 0x6B00);
    EXPECT_EQ(Sw(host.Send(Hex("80D601D902AABB"))), 0x6A84);
    // The access bytes of A003 are kept but not enforced.
    EXPECT_EQ(Sw(host.Send(Hex("00A4000002A003"))), 0x9000);
    EXPECT_EQ(Sw(host.Send(Hex("80D6000002AABB"))), 0x9000);
}

TEST(Card, AnswersInformationAndDispatchErrors) {
    emucard::Card card{emucard::CardPersonality::K7()};
    CardHost host{card};
    // This command is answered with the bare ATR and no status word after it.
    EXPECT_EQ(host.Send(Hex("5752535400")), card.Personality().atr);
    EXPECT_EQ(Data(host.Send(Hex("80FC020004"))), Hex("03800000"));
    EXPECT_EQ(Data(host.Send(Hex("80FC030011"))).size(), 0x11u);
    EXPECT_EQ(Data(host.Send(Hex("80FC030016"))).size(), 0x16u);
    EXPECT_EQ(Data(host.Send(Hex("80EA000008"))).size(), 8u);
    // A Le of 00 asks for all there is, here five bytes.
    EXPECT_EQ(Data(host.Send(Hex("80EA000200"))).size(), 5u);
    card.Options().versionWrongLength = true;
    // With this option a Le that differs from the full length is no longer served short: the card
    // names the right length, 0x16, in the status.
    EXPECT_EQ(host.Send(Hex("80FC030011")), Hex("6C16"));

    EXPECT_EQ(Sw(host.Send(Hex("80EA000300"))), 0x6A86);
    EXPECT_EQ(Sw(host.Send(Hex("00FC020004"))), 0x6E00);
    EXPECT_EQ(Sw(host.Send(Hex("8012000000"))), 0x6D00);
    // A blank card has no file system and no PIN.
    EXPECT_EQ(Sw(host.Send(Hex("00A40000023F00"))), 0x6A82);
    EXPECT_EQ(Sw(host.Send(Hex("80B0000010"))), 0x6986);
    EXPECT_EQ(Sw(host.Send(Hex("80FC040001"))), 0x6A88);

    card.Faults().statusByIns[0xEA] = 0x6F00;
    EXPECT_EQ(host.Send(Hex("80EA000008")), Hex("6F00"));
    // Refused and faulted commands count too: two answered, one with 6A86 and one with 6F00.
    EXPECT_EQ(card.ApduCount(0xEA), 4u);
}

TEST(Card, SplitsLongAnswersWithGetResponse) {
    emucard::Card card{emucard::CardPersonality::K7()};
    card.Options().splitAnswersAbove = 4;
    CardHost host{card};
    // GET RESPONSE is refused while no answer is waiting.
    EXPECT_EQ(Sw(host.Send(Hex("00C0000010"))), 0x6985);
    const Bytes first = host.Send(Hex("80EA000008"));
    // The 8-byte serial is cut after four bytes, and 6104 says that four more wait. Fetching three
    // leaves one (6101); the last request asks for more than is left and simply gets that byte
    // with 9000.
    EXPECT_EQ(first.size(), 6u);
    EXPECT_EQ(Sw(first), 0x6104);
    const Bytes rest1 = host.Send(Hex("00C0000003"));
    EXPECT_EQ(Sw(rest1), 0x6101);
    const Bytes rest2 = host.Send(Hex("00C0000080"));
    EXPECT_EQ(Sw(rest2), 0x9000);
    Bytes serial(first.begin(), first.end() - 2);
    for (const Bytes* piece : {&rest1, &rest2}) {
        serial.insert(serial.end(), piece->begin(), piece->end() - 2);
    }
    EXPECT_EQ(Bytes(card.Personality().serial.begin(), card.Personality().serial.end()), serial);
}

TEST_F(InitialisedCard, EraseRemovesFilesKeysAndLogin) {
    EXPECT_EQ(Sw(Verify(0, kUserDigest)), 0x9000);
    EXPECT_EQ(Sw(host.SendMac(Hex("84EE0000"), Hex("3F00"), card.Personality().keys.macKey)), 0x9000);
    EXPECT_FALSE(card.Security().IsVerified(0));
    EXPECT_EQ(Sw(host.Send(Hex("00A4000002A001"))), 0x6A82);
    EXPECT_EQ(Sw(Verify(0, kUserDigest)), 0x6A88);
    // CREATE of an existing MF is refused; after erase it works again.
    host.Initialise(3, kUserDigest, 5, kSoDigest);
    // 41 bytes is the length of the MF record in Initialise (9 + 16 + 16), so the refusal is about
    // the MF that exists, not about the size.
    Bytes mf(41, 0);
    mf[0] = 0x3F;
    EXPECT_EQ(Sw(host.SendMac(Hex("84E00000"), mf, card.Personality().keys.macKey)), 0x6A89);
}

}  // namespace

namespace {

// The security environment: the PSO commands run only under the one they
// need, a refused MSE SET keeps the old one, a power-up drops it.
TEST_F(InitialisedCard, PsoCommandsNeedTheirSecurityEnvironment) {
    const Bytes encipher = Hex("002A868003010203");
    EXPECT_EQ(Sw(host.Send(encipher)), 0x6985);
    EXPECT_EQ(Sw(host.Send(Hex("0022010303800152"))), 0x6A86);   // unknown template
    EXPECT_EQ(Sw(host.Send(Hex("002241B803990100"))), 0x6A80);   // unknown tag
    EXPECT_EQ(Sw(host.Send(Hex("002241B8028005"))), 0x6A80);     // TLV past the data
    // Encryption for id 01, whose public key is missing.
    EXPECT_EQ(Sw(host.Send(Hex("002241B8078001C08302011B"))), 0x9000);
    // 6A88 in place of 6985 shows that the environment is now accepted and that the command got as
    // far as looking for the key.
    EXPECT_EQ(Sw(host.Send(encipher)), 0x6A88);
    EXPECT_EQ(Sw(host.Send(Hex("002241B803990100"))), 0x6A80);
    EXPECT_EQ(Sw(host.Send(encipher)), 0x6A88);                  // the refused MSE kept it
    EXPECT_EQ(Sw(host.Send(Hex("002201AA03800152"))), 0x9000);   // a new one replaces it
    EXPECT_EQ(Sw(host.Send(encipher)), 0x6985);
    EXPECT_EQ(Sw(host.Send(Hex("002201AA03800152"))), 0x9000);
    card.PowerUp();
    EXPECT_EQ(Sw(host.Send(Hex("102D838601AA"))), 0x6985);
}

}  // namespace
