// The on-card SSF33 and SCB2 commands of all three drivers: the probes and
// the rows they add, the command loop's pieces, CBC chaining (on the host
// block by block for the first model, one on-card pass for the banking
// token), the failure words, and the key import with the stored-key
// encryption.
#include "AllModelsFixture.h"
#include "slots/CSlot.h"

namespace {

using namespace allmodels;

// Runs each case against the models named at the end of the file. The tests drive the card through
// token_ and then judge the driver by the emulator's log, so most of them clear the log just
// before the call they look at.
class OnCardCipherTest : public AllModelsFixture {
protected:
    // Picks the log lines whose instruction byte is 40 or 42. In "00 40 FD 01 Lc=32" the class is
    // at 0 and the instruction at 3, so a chained command with class C0 is kept as well.
    std::vector<std::string> CipherLines()
    {
        std::vector<std::string> out;
        for (const std::string &line : Lines())
            if (line.compare(3, 2, "40") == 0 || line.compare(3, 2, "42") == 0)
                out.push_back(line);
        return out;
    }
};

// The two key lengths matter below: the key travels inside the command data, so a 4080-byte
// command has room for 4064 bytes of text with this key but only 4048 with the 32-byte one.
const Bytes kSsf33Key = Pattern(16, 0x31);
const Bytes kScb2Key = Pattern(32, 0x52);

// Goes through both states of one token: before the probes the driver must refuse by itself, and
// after them the same token must list the mechanisms.
TEST_P(OnCardCipherTest, ProbesAddTheEightRowsAndWithoutThemNothingIsSent)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    CK_MECHANISM_INFO info{};
    EXPECT_EQ(token_->GetMechanismInfo(CKM_SSF33_ECB, &info), CKR_MECHANISM_INVALID);
    const Bytes block = Pattern(16, 1);
    Bytes out(16);
    EXPECT_EQ(token_->Ssf33EcbCrypt(10, kSsf33Key.data(), 16, block.data(), out.data(), 16, true, true),
              CKR_MECHANISM_INVALID);
    EXPECT_EQ(token_->Scb2EcbCrypt(11, kScb2Key.data(), 32, block.data(), out.data(), 16, true, true),
              CKR_MECHANISM_INVALID);
    // The unfiltered log is read here, so a command of any instruction would fail the check, not
    // only a 40 or 42.
    EXPECT_TRUE(Lines().empty());

    ProbeCiphers();
    const std::vector<std::string> probes = CipherLines();
    // One probe for each cipher, with no data and one answer byte requested.
    EXPECT_EQ(probes, (std::vector<std::string>{"00 40 00 00 Lc=0 Le=1 9000", "00 42 00 00 Lc=0 Le=1 9000"}));
    // The key generation rows give 128 for both ciphers, while the other rows give 16 or 32, the
    // byte lengths of the keys above.
    const struct {
        CK_MECHANISM_TYPE type;
        CK_ULONG min, max;
        CK_FLAGS flags;
    } rows[] = {
        {CKM_SSF33_KEY_GEN, 128, 128, 0x10001}, {CKM_SSF33_CBC, 16, 16, 0x60301}, {CKM_SSF33_ECB, 16, 16, 0x60301},
        {CKM_SSF33_CBC_PAD, 16, 16, 0x60301},   {CKM_SCB2_KEY_GEN, 128, 128, 0x10001}, {CKM_SCB2_CBC, 32, 32, 0x60301},
        {CKM_SCB2_ECB, 32, 32, 0x60301},        {CKM_SCB2_CBC_PAD, 32, 32, 0x60301},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.type);
        // An assertion rather than an expectation: if a row is missing, the comparisons below
        // would read what the previous row left in info.
        ASSERT_EQ(token_->GetMechanismInfo(row.type, &info), CKR_OK);
        EXPECT_EQ(info.ulMinKeySize, row.min);
        EXPECT_EQ(info.ulMaxKeySize, row.max);
        EXPECT_EQ(info.flags, row.flags);
    }
}

// Compares the number of mechanisms before and after probing. Passing a null list asks for the
// count alone.
TEST_P(OnCardCipherTest, AbsentCiphersAddNoRow)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    CK_ULONG before = 0, after = 0;
    ASSERT_EQ(token_->GetMechanismList(nullptr, &before), CKR_OK);
    Emulator({"option", "ciphers", "absent"});
    ProbeCiphers();
    ASSERT_EQ(token_->GetMechanismList(nullptr, &after), CKR_OK);
    EXPECT_EQ(after, before);
    if (Banking())
        return;
    // Answers that are not exactly 00 and 9000 say absent too.
    Emulator({"option", "ciphers", "present"});
    // Both faults end in the success word, so the status alone must not count as support. The
    // first answer has two data bytes where one is expected, the second has one byte of the wrong
    // value. The ciphers were switched back on above, so the faults are the only reason for a
    // refusal.
    Emulator({"fault", "answer", "40", "00009000"});
    Emulator({"fault", "answer", "42", "019000"});
    ProbeCiphers();
    ASSERT_EQ(token_->GetMechanismList(nullptr, &after), CKR_OK);
    EXPECT_EQ(after, before);
}

// Pins how a text is cut into commands. P2 is the number of 16-byte blocks in the command and Lc
// is the key plus those blocks. A full command is followed by another even when no text is left,
// and that last one then carries only the key with P2 00.
TEST_P(OnCardCipherTest, EcbPiecesCarryTheKeyAndEndWithTheKeyAlone)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    ProbeCiphers();
    struct Case {
        bool ssf33;
        size_t length;
        std::vector<std::string> commands;
    };
    // With the 16-byte key, 4064 bytes are 254 blocks (FE) and fill Lc=4080, so an empty piece of
    // Lc=16 follows. At 4080 bytes one block is left over, giving P2 01 and Lc=32. With the
    // 32-byte key a full piece is 253 blocks (FD), or 4048 bytes.
    const Case cases[] = {
        {true, 16, {"00 40 FD 01 Lc=32 Le=- 9000"}},
        {true, 4064, {"00 40 FD FE Lc=4080 Le=- 9000", "00 40 FD 00 Lc=16 Le=- 9000"}},
        {true, 4080, {"00 40 FD FE Lc=4080 Le=- 9000", "00 40 FD 01 Lc=32 Le=- 9000"}},
        {false, 4048, {"00 42 FD FD Lc=4080 Le=- 9000", "00 42 FD 00 Lc=32 Le=- 9000"}},
        {false, 48, {"00 42 FD 03 Lc=80 Le=- 9000"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        const Bytes &key = c.ssf33 ? kSsf33Key : kScb2Key;
        const Bytes plain = Pattern(c.length, static_cast<uint8_t>(c.length));
        Bytes cipher(c.length), back(c.length);
        ClearLog();
        // The two methods share one signature, so a member pointer lets the same body test either
        // cipher.
        const auto ecb = c.ssf33 ? &CTokenBase::Ssf33EcbCrypt : &CTokenBase::Scb2EcbCrypt;
        ASSERT_EQ(((*token_).*ecb)(10, key.data(), key.size(), plain.data(), cipher.data(), c.length, true, true),
                  CKR_OK);
        EXPECT_EQ(CipherLines(), c.commands);
        // The emulated card's result is compared with the fixture's Aes under the same key; its
        // second argument is false for ECB and true in the CBC test.
        EXPECT_EQ(cipher, Aes(key, false, true, plain));
        // Without this the first line read below would belong to the encryption, not to the
        // decryption.
        ClearLog();
        ASSERT_EQ(((*token_).*ecb)(10, key.data(), key.size(), cipher.data(), back.data(), c.length, false, true),
                  CKR_OK);
        EXPECT_EQ(back, plain);
        // Decryption asks with P1 FE.
        EXPECT_EQ(CipherLines().front().substr(6, 2), "FE");
    }
}

// Checks three things besides the ciphertext: the caller's input stays as it was, the IV is moved
// on to the last ciphertext block, and the commands have the shape expected of the model.
TEST_P(OnCardCipherTest, CbcChainsFromTheCallersIvAndLeavesTheInput)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    ProbeCiphers();
    // The banking token chains across its pieces; the first model sends one
    // block per command, so it is shown with a shorter text.
    const size_t length = Banking() ? 8128 : 48;
    const Bytes plain = Pattern(length, 5);
    const Bytes startIv = Pattern(16, 0x77);
    for (const bool ssf33 : {true, false}) {
        SCOPED_TRACE(ssf33);
        const Bytes &key = ssf33 ? kSsf33Key : kScb2Key;
        // The driver gets a copy of the text, so that chaining done in place in the caller's
        // buffer would show when it is compared with plain.
        Bytes iv = startIv, cipher(length), in = plain;
        ClearLog();
        const auto encrypt = ssf33 ? &CTokenBase::Ssf33CbcEncrypt : &CTokenBase::Scb2CbcEncrypt;
        const auto decrypt = ssf33 ? &CTokenBase::Ssf33CbcDecrypt : &CTokenBase::Scb2CbcDecrypt;
        ASSERT_EQ(((*token_).*encrypt)(10, key.data(), key.size(), iv.data(), in.data(), cipher.data(), length),
                  CKR_OK);
        EXPECT_EQ(cipher, Aes(key, true, true, plain, startIv));
        EXPECT_EQ(in, plain);
        // The IV comes back as the last 16 ciphertext bytes, which is what a caller needs to go on
        // with the next part of the same message.
        EXPECT_EQ(iv, Bytes(cipher.end() - 16, cipher.end()));
        const std::vector<std::string> lines = CipherLines();
        // The length takes three commands under either key, so the chain has to survive two
        // boundaries. The first command carries class C0 where the ECB commands carry 00.
        if (Banking()) {
            ASSERT_EQ(lines.size(), ssf33 ? 3u : 3u);
            EXPECT_EQ(lines[0].substr(0, 5), "C0 4" + std::string(ssf33 ? "0" : "2"));
        } else {
            ASSERT_EQ(lines.size(), 3u);
            // Each line looks like a one-block ECB command, since the XOR with the previous block
            // is done on the host. Lc is 16 + 16 = 32 for the short key and 32 + 16 = 48 for the
            // long one.
            for (const std::string &line : lines)
                EXPECT_EQ(line, ssf33 ? "00 40 FD 01 Lc=32 Le=- 9000" : "00 42 FD 01 Lc=48 Le=- 9000");
        }

        // Decryption starts from a fresh copy, because the encryption has already moved iv on.
        Bytes iv2 = startIv, back(length);
        ASSERT_EQ(((*token_).*decrypt)(10, key.data(), key.size(), iv2.data(), cipher.data(), back.data(), length),
                  CKR_OK);
        EXPECT_EQ(back, plain);
        // After decryption too the next IV is the last ciphertext block, not the last block of
        // plaintext.
        EXPECT_EQ(iv2, Bytes(cipher.end() - 16, cipher.end()));
    }
}

// The same status word can mean different things on a full command and on the last one, so each
// fault is aimed at a position.
TEST_P(OnCardCipherTest, FailuresOfFullAndLastCommands)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    ProbeCiphers();
    // 4080 bytes make exactly two commands, a full one of 4064 bytes and a last one of 16, so
    // fault number 1 hits the full command and number 2 the last.
    const Bytes plain = Pattern(4080, 1);
    Bytes out(4080);
    const auto run = [&] {
        return token_->Ssf33EcbCrypt(10, kSsf33Key.data(), 16, plain.data(), out.data(), plain.size(), true, true);
    };
    Emulator({"fault", "nth", "40", "1", "6A80"});
    EXPECT_EQ(run(), CKR_KEY_FUNCTION_NOT_PERMITTED);
    Emulator({"fault", "nth", "40", "2", "6A80"});
    EXPECT_EQ(run(), CKR_GENERAL_ERROR);
    // On the last command this word gives the not-permitted result, unlike 6A80 in the same place.
    Emulator({"fault", "nth", "40", "2", "9090"});
    EXPECT_EQ(run(), CKR_KEY_FUNCTION_NOT_PERMITTED);
    // Banking tokens report this word as a timeout in either position. Elsewhere it is an ordinary
    // failure and follows the position rule seen with 6A80.
    Emulator({"fault", "nth", "40", "1", "6F87"});
    EXPECT_EQ(run(), Banking() ? CKR_VENDOR_TOKEN_TIMEOUT : CKR_KEY_FUNCTION_NOT_PERMITTED);
    Emulator({"fault", "nth", "40", "2", "6F87"});
    EXPECT_EQ(run(), Banking() ? CKR_VENDOR_TOKEN_TIMEOUT : CKR_GENERAL_ERROR);
}

// Bad arguments must be refused before anything is sent, and a key longer than needed must be cut
// rather than refused.
TEST_P(OnCardCipherTest, ArgumentsAndLongerKeys)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
    ProbeCiphers();
    ClearLog();
    const Bytes block = Pattern(32, 9);
    Bytes out(32), withShortKey(32);
    EXPECT_EQ(token_->Ssf33EcbCrypt(10, nullptr, 16, block.data(), out.data(), 32, true, true), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token_->Ssf33EcbCrypt(10, kSsf33Key.data(), 15, block.data(), out.data(), 32, true, true),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token_->Scb2EcbCrypt(11, kScb2Key.data(), 31, block.data(), out.data(), 32, true, true),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token_->Ssf33EcbCrypt(10, kSsf33Key.data(), 16, block.data(), nullptr, 32, true, true),
              CKR_ARGUMENTS_BAD);
    // 20 bytes are not a whole number of 16-byte blocks. This has its own result, separate from
    // the one for null pointers and short keys.
    EXPECT_EQ(token_->Ssf33EcbCrypt(10, kSsf33Key.data(), 16, block.data(), out.data(), 20, true, true),
              CKR_DATA_LEN_RANGE);
    EXPECT_TRUE(CipherLines().empty());

    // A 20-byte key sends its first 16 bytes: the tail is not data.
    ASSERT_EQ(token_->Ssf33EcbCrypt(10, kSsf33Key.data(), 16, block.data(), withShortKey.data(), 32, true, true),
              CKR_OK);
    ClearLog();
    const Bytes longKey = Cat(kSsf33Key, {0xDE, 0xAD, 0xBE, 0xEF});
    ASSERT_EQ(token_->Ssf33EcbCrypt(10, longKey.data(), 20, block.data(), out.data(), 32, true, true), CKR_OK);
    // Lc is 16 key bytes plus 32 of text. Had the four extra key bytes gone along, it would be 52
    // and the card would take them as text.
    EXPECT_EQ(CipherLines(), std::vector<std::string>{"00 40 FD 02 Lc=48 Le=- 9000"});
    EXPECT_EQ(out, withShortKey);
}

// Imports a key under number 10 on each model; on banking tokens it then encrypts with the stored
// key, which no longer travels with the data.
TEST_P(OnCardCipherTest, AnImportedKeyEncryptsOnTheCard)
{
    // This model needs a personalised token, so the test plugs one and builds the driver itself
    // instead of using the fixture's helper.
    if (GetParam() == "k7") {
        location_ = emulator_.PlugPersonalised("c3");
        ASSERT_FALSE(location_.empty());
        token_ = std::make_unique<CTokenK7>(nullptr, location_, false);
        ASSERT_EQ(token_->Connect(), CKR_OK);
    } else {
        ASSERT_NO_FATAL_FAILURE(PlugAndConnect());
        Emulator({"option", "record-9001", "on"});
    }
    // The second argument selects the kind of key. 0 and 17 are out of range, 10 refuses 15 bytes,
    // 11 refuses 16 bytes, and 12 is in range but not supported; each of these reasons has its own
    // result.
    EXPECT_EQ(token_->ImportSymmetricKey(0, 0, kSsf33Key.data(), 16), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token_->ImportSymmetricKey(0, 17, kSsf33Key.data(), 16), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token_->ImportSymmetricKey(0, 10, kSsf33Key.data(), 15), CKR_KEY_SIZE_RANGE);
    EXPECT_EQ(token_->ImportSymmetricKey(0, 11, kScb2Key.data(), 16), CKR_KEY_SIZE_RANGE);
    EXPECT_EQ(token_->ImportSymmetricKey(0, 12, kSsf33Key.data(), 16), CKR_MECHANISM_INVALID);
    ClearLog();
    ASSERT_EQ(token_->ImportSymmetricKey(0, 10, kSsf33Key.data(), 16), CKR_OK);
    const std::vector<std::string> lines = Lines();
    ASSERT_FALSE(lines.empty());
    // Only the last command is pinned, as others may come before it. The first 11 characters are
    // the four header bytes, and P2 0A is the number 10 passed in.
    EXPECT_EQ(lines.back().substr(0, 11), "84 F4 30 0A");
    if (!Banking())
        return;
    // The token asked for time to store it: the driver waited and counted it.
    EXPECT_EQ(pacing_.longPauses_, 1u);

    // Ssf33Crypt is called through the banking class. The pointer only borrows the token, which
    // token_ still owns.
    auto *banking = dynamic_cast<CBankingToken *>(token_.get());
    ASSERT_NE(banking, nullptr);
    const Bytes plain = Pattern(4096, 3);
    Bytes out(plain.size());
    ClearLog();
    ASSERT_EQ(banking->Ssf33Crypt(10, plain.data(), out.data(), plain.size()), CKR_OK);
    EXPECT_EQ(out, Aes(kSsf33Key, false, true, plain));
    // With no key in the data a command holds 4080 bytes of text, or 255 blocks (FF). 4096 bytes
    // therefore leave one block for the second command.
    EXPECT_EQ(CipherLines(), (std::vector<std::string>{"00 40 29 FF Lc=4080 Le=4080 9000",
                                                       "00 40 29 01 Lc=16 Le=16 9000"}));
    // A partial block gives the bad-arguments result here, while the calls that carry a key answer
    // with a data length error.
    EXPECT_EQ(banking->Ssf33Crypt(10, plain.data(), out.data(), 15), CKR_ARGUMENTS_BAD);
    // Number 9 was not imported, unlike 10.
    EXPECT_EQ(banking->Ssf33Crypt(9, plain.data(), out.data(), 16), CKR_KEY_FUNCTION_NOT_PERMITTED);
}

// The slot probes once, when the token's application is there: a blank
// card, which the slot does not recognise, is not asked.
TEST(OnCardCipherAttach, TheSlotProbesOnceAfterTheApplicationCheck)
{
    TokenEmulator emulator;
    const std::string blank = emulator.Plug("k7", "c5");
    ASSERT_FALSE(blank.empty());
    {
        // The inner scope ends this slot before its token is unplugged and a second slot with the
        // same number is made.
        CSlot slot(1, "QX SLOT 1", true);
        EXPECT_EQ(slot.AttachToken(blank, CTokenK7::kDeviceType), CKR_TOKEN_NOT_RECOGNIZED);
    }
    EXPECT_TRUE(emulator.LogOf(blank, "40").empty());
    ASSERT_TRUE(emulator.Unplug(blank));

    const std::string location = emulator.PlugPersonalised("c6");
    ASSERT_FALSE(location.empty());
    CSlot slot(1, "QX SLOT 1", true);
    ASSERT_EQ(slot.AttachToken(location, CTokenK7::kDeviceType), CKR_OK);
    // Exactly one probe of each kind: none would mean that attaching skipped them, two that it
    // asked again.
    EXPECT_EQ(emulator.LogOf(location, "40").size(), 1u);
    EXPECT_EQ(emulator.LogOf(location, "42").size(), 1u);
    CK_MECHANISM_INFO info{};
    // The test never calls the probes itself, so this row can only come from attaching.
    EXPECT_EQ(slot.GetToken()->GetMechanismInfo(CKM_SCB2_CBC, &info), CKR_OK);
}

// These strings are what GetParam returns; the import test compares it with "k7", so a renamed
// model has to change there too.
INSTANTIATE_TEST_SUITE_P(AllModels, OnCardCipherTest, ::testing::Values("k7", "mass", "hid"));

} // namespace
