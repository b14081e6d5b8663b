/*
 * Tests the secret key classes, from setting CKA_VALUE through CryptInit to the cipher calls.
 * MakeKey builds a key, Mechanism wraps the mechanism type and parameter, and CryptInit checks
 * both before data is processed. DES, triple DES, AES, RC2 and RC4 are compared with fixed
 * answers; SCB2 and SSF33 hand their work to the token, so a recording token shows what reaches
 * the driver. The chaining value or stream position carries over between calls, and the tests
 * split data to prove it. Tables at the end pin the error codes and block sizes by class.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "module/objects/FakeObjectSlot.h"
#include "module/objects/ObjectTestHelpers.h"
#include "objects/SecretKeyClasses.h"
#include "support/FakeToken.h"

namespace {

constexpr CK_SLOT_ID kSlot = 7;

// Counts up from 0 and serves as plaintext, as IV and as key value. The answer tables depend on
// this pattern, so changing it invalidates them.
std::vector<uint8_t> Message(size_t n)
{
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i)
        data[i] = static_cast<uint8_t>(i);
    return data;
}

// Accepts a value of any length, because the classes check the key size in CryptInit and not when
// CKA_VALUE is set. The size tests rely on this.
template <typename Key>
std::unique_ptr<Key> MakeKey(const std::vector<uint8_t> &value)
{
    auto key = std::make_unique<Key>(kSlot);
    EXPECT_EQ(key->InitDefaultAttributes(), CKR_OK);
    EXPECT_EQ(key->SetAttributeValue(CKA_VALUE, value.data(), value.size()), CKR_OK);
    return key;
}

// Keeps a pointer into the caller's vector, which must stay alive and must not be resized while
// the mechanism is in use. Without a vector the parameter is null with length 0.
CK_MECHANISM Mechanism(CK_MECHANISM_TYPE type, std::vector<uint8_t> *parameter = nullptr)
{
    return CK_MECHANISM{type, parameter ? parameter->data() : nullptr,
                        parameter ? static_cast<CK_ULONG>(parameter->size()) : 0};
}

// Known answers over 48 bytes 00..2F; the CBC IV is 00..07 or 00..0F.
struct BlockCase {
    const char *name;
    const char *key;
    const char *ecb;
    const char *cbc;
};

// The DES test picks rows by index, 0 for DES and 1 for triple DES, so the order matters.
const BlockCase kDesCases[] = {
    {"DES", "133457799bbcdff1",
     "de605cc9f08f676f67d24af8bfcfa1f375570f8106e31d0ebe7925eb3953f7ec72d189f99c6e1810616e4dba1ee095b2",
     "948a43f98a834f7e643f3b354bd9947ac958e4971532848f34e6556c538a44d96ffd31abb2e976701465af2a2d4494a1"},
    {"DES3", "0123456789abcdef23456789abcdef01456789abcdef0123",
     "30329253bd2965402ea437be9266178c398c0e06c0096ae85d125f56b94184bb1707e4c496ccf3307eedaec2d84d4d25",
     "4eba739c998bcb602012c4745ee86610ec000eb19af5c78922286bd87cee430530cfb754a4ab8902bc2ac906a6d3cf9e"},
};

const BlockCase kAesCases[] = {
    {"AES128", "000102030405060708090a0b0c0d0e0f",
     "0a940bb5416ef045f1c39458c653ea5a07feef74e1d5036e900eee118e9492935be87e2e5b447c944b21c9af7756c0d8",
     "c6a13b37878f5b826f4f8162a1c8d87935d9dcdb829fec3352e7bf10b84be4a57b30464605f02a094c0af7ad984f61fc"},
    {"AES192", "000102030405060708090a0b0c0d0e0f1011121314151617",
     "0060bffe46834bb8da5cf9a61ff220ae93ae3b7f9fc2e8159d05a6a9f5e24f2d779fe44f29fffa2c25d3464fc3db3c49",
     "916251821c73a522c396d627380196071817db150e771c589ed080493de7338bb41eee4c09684adaa24290649087a027"},
    {"AES256", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "5a6e045708fb7196f02e553d02c3a692e9c3ef8ab23453e6f0749cd636e7a88e61a6936e4e8f101c1cc1f993b542a0d4",
     "f29000b62a499fd0a9f39a6add2e77809543b86fc046fa883a9446b82e47d12da144fc255aad45bf681d3a3773a325c2"},
};

// ECB and CBC both ways, and CBC over the two halves in two calls equal to
// one call over the whole, through any key class with these four calls.
template <typename Key>
void CheckBlockCipher(Key &key, const BlockCase &c, size_t block)
{
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> plain = Message(48);
    std::vector<uint8_t> out(48), back(48);
    ASSERT_TRUE(key.EncryptEcb(plain.data(), 48, out.data()));
    EXPECT_EQ(out, Hex(c.ecb));
    ASSERT_TRUE(key.DecryptEcb(out.data(), 48, back.data()));
    EXPECT_EQ(back, plain);
    // One byte over a block is refused: ECB adds no padding, so lengths must be whole blocks. The
    // output buffer is overwritten by the CBC call that follows.
    EXPECT_FALSE(key.EncryptEcb(plain.data(), block + 1, out.data()));

    // EncryptCbc changes the IV in place, so it is set afresh before each new message below.
    std::vector<uint8_t> iv = Message(block);
    ASSERT_TRUE(key.EncryptCbc(plain.data(), 48, out.data(), iv.data()));
    EXPECT_EQ(out, Hex(c.cbc));
    EXPECT_EQ(iv, Bytes(out.data() + 48 - block, block)) << "the IV is left at the last block";

    std::vector<uint8_t> halves(48);
    iv = Message(block);
    // Splits near the middle, but on a block boundary. Blocks of 8 give 24 + 24 bytes; blocks of
    // 16 give 16 + 32, because 24 % 16 = 8.
    ASSERT_TRUE(key.EncryptCbc(plain.data(), 24 - 24 % block, halves.data(), iv.data()));
    // The IV is deliberately not reset here: the value left by the first call is what joins the
    // two parts into one message.
    ASSERT_TRUE(key.EncryptCbc(plain.data() + 24 - 24 % block, 24 + 24 % block, halves.data() + 24 - 24 % block,
                               iv.data()));
    EXPECT_EQ(halves, out);

    iv = Message(block);
    // The split at 16 is a whole number of blocks for both sizes, and the IV carries over in the
    // decrypting direction as well.
    ASSERT_TRUE(key.DecryptCbc(out.data(), 16, back.data(), iv.data()));
    ASSERT_TRUE(key.DecryptCbc(out.data() + 16, 32, back.data() + 16, iv.data()));
    EXPECT_EQ(back, plain);
}

TEST(SecretKeyCipher, DesAndTripleDesEcbAndCbc)
{
    std::vector<uint8_t> iv = Message(8);
    auto des = MakeKey<CDESKeyObj>(Hex(kDesCases[0].key));
    // Initialises with CBC here and with ECB for triple DES, yet CheckBlockCipher runs both modes
    // on each key. The mechanism does not tie the key to one mode, and the CBC calls take their IV
    // as an argument.
    CK_MECHANISM cbc = Mechanism(CKM_DES_CBC, &iv);
    ASSERT_EQ(des->CryptInit(&cbc), CKR_OK);
    CheckBlockCipher(*des, kDesCases[0], 8);

    auto des3 = MakeKey<C3DESKeyObj>(Hex(kDesCases[1].key));
    CK_MECHANISM ecb = Mechanism(CKM_DES3_ECB);
    ASSERT_EQ(des3->CryptInit(&ecb), CKR_OK);
    CheckBlockCipher(*des3, kDesCases[1], 8);
}

TEST(SecretKeyCipher, AesEcbAndCbcForEachKeySize)
{
    for (const BlockCase &c : kAesCases) {
        // The key size follows from the length of CKA_VALUE alone; the mechanism is the same for
        // all three rows.
        auto aes = MakeKey<CAESKeyObj>(Hex(c.key));
        CK_MECHANISM ecb = Mechanism(CKM_AES_ECB);
        ASSERT_EQ(aes->CryptInit(&ecb), CKR_OK);
        CheckBlockCipher(*aes, c, 16);
    }
}

// RFC 2268's test vectors: key, effective bits, plaintext, ciphertext.
struct Rc2Case {
    const char *key;
    // Independent of the key length: the one-byte key 88 is used with 64 effective bits, and the
    // 33-byte key with 129.
    uint32_t bits;
    const char *plain;
    const char *cipher;
};

// The CBC test below refers to row 6 by index, so new rows belong at the end.
const Rc2Case kRc2Vectors[] = {
    {"0000000000000000", 63, "0000000000000000", "ebb773f993278eff"},
    {"ffffffffffffffff", 64, "ffffffffffffffff", "278b27e42e2f0d49"},
    {"3000000000000000", 64, "1000000000000001", "30649edf9be7d2c2"},
    {"88", 64, "0000000000000000", "61a8a244adacccf0"},
    {"88bca90e90875a", 64, "0000000000000000", "6ccf4308974c267f"},
    {"88bca90e90875a7f0f79c384627bafb2", 64, "0000000000000000", "1a807d272bbe5db1"},
    {"88bca90e90875a7f0f79c384627bafb2", 128, "0000000000000000", "2269552ab0f85ca6"},
    {"88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e", 129, "0000000000000000",
     "5b78d3a43dfff1f1"},
};

TEST(SecretKeyCipher, Rc2EcbGivesTheRfcVectors)
{
    for (const Rc2Case &c : kRc2Vectors) {
        SCOPED_TRACE(c.key + std::string(" / ") + std::to_string(c.bits));
        auto rc2 = MakeKey<CRC2KeyObj>(Hex(c.key));
        // The ECB parameter is eight bytes. Copying the four-byte count into a zeroed buffer gives
        // the right eight-byte integer on a little-endian machine.
        std::vector<uint8_t> parameter(8, 0);
        std::memcpy(parameter.data(), &c.bits, sizeof c.bits);
        CK_MECHANISM ecb = Mechanism(CKM_RC2_ECB, &parameter);
        ASSERT_EQ(rc2->CryptInit(&ecb), CKR_OK);
        std::vector<uint8_t> out(8), back(8);
        // The last argument selects the direction, true for encryption.
        ASSERT_TRUE(rc2->Ecb(Hex(c.plain).data(), 8, out.data(), true));
        EXPECT_EQ(out, Hex(c.cipher));
        ASSERT_TRUE(rc2->Ecb(out.data(), 8, back.data(), false));
        EXPECT_EQ(back, Hex(c.plain));
    }
}

TEST(SecretKeyCipher, Rc2CbcChainsTheRfcCipherAndTakesTheEffectiveBitsFromItsParameter)
{
    const Rc2Case &c = kRc2Vectors[6]; // 16-byte key, 128 effective bits
    auto rc2 = MakeKey<CRC2KeyObj>(Hex(c.key));
    // The CBC parameter is the eight-byte bit count followed by an eight-byte IV, here zero. Ecb
    // and Cbc need no further set-up after this.
    std::vector<uint8_t> parameter(16, 0);
    const uint64_t bits = c.bits;
    std::memcpy(parameter.data(), &bits, sizeof bits);
    CK_MECHANISM cbc = Mechanism(CKM_RC2_CBC, &parameter);
    ASSERT_EQ(rc2->CryptInit(&cbc), CKR_OK);

    // With a zero IV the first block is the ECB vector; the second is the
    // ECB of the plaintext XOR the first ciphertext block.
    const std::vector<uint8_t> plain = Message(16);
    std::vector<uint8_t> iv(8, 0), out(16), back(16);
    ASSERT_TRUE(rc2->Cbc(std::vector<uint8_t>(16, 0).data(), 16, out.data(), iv.data(), true));
    EXPECT_EQ(Bytes(out.data(), 8), Hex(c.cipher));
    // The second plaintext block is zero, so XOR with the first ciphertext block leaves that block
    // unchanged, and it can be encrypted as it is.
    std::vector<uint8_t> chained(8), expected(8);
    for (int i = 0; i < 8; ++i)
        chained[i] = out[i];
    ASSERT_TRUE(rc2->Ecb(chained.data(), 8, expected.data(), true));
    EXPECT_EQ(Bytes(out.data() + 8, 8), expected);
    // As with the other block ciphers, the IV ends up as the last ciphertext block, ready for a
    // further call.
    EXPECT_EQ(iv, Bytes(out.data() + 8, 8));

    iv.assign(8, 0);
    ASSERT_TRUE(rc2->Cbc(plain.data(), 16, out.data(), iv.data(), true));
    // Decryption must start from the IV the message began with, not from the one that encryption
    // left behind. The two calls after this share it without another reset.
    iv.assign(8, 0);
    ASSERT_TRUE(rc2->Cbc(out.data(), 8, back.data(), iv.data(), false));
    ASSERT_TRUE(rc2->Cbc(out.data() + 8, 8, back.data() + 8, iv.data(), false));
    EXPECT_EQ(back, plain);
}

TEST(SecretKeyCipher, Rc4CarriesItsStreamAcrossCallsAndRestartsAtCryptInit)
{
    // The three-byte key and "Plaintext" are a widely used RC4 example with a known result.
    auto rc4 = MakeKey<CRC4KeyObj>(Bytes("Key", 3));
    CK_MECHANISM mechanism = Mechanism(CKM_RC4);
    ASSERT_EQ(rc4->CryptInit(&mechanism), CKR_OK);
    std::vector<uint8_t> out(9);
    ASSERT_TRUE(rc4->Crypt(reinterpret_cast<const uint8_t *>("Plain"), 5, out.data()));
    // Continues at the sixth byte of the key stream. Starting again from the first byte would
    // spoil the last four bytes of the result.
    ASSERT_TRUE(rc4->Crypt(reinterpret_cast<const uint8_t *>("text"), 4, out.data() + 5));
    EXPECT_EQ(out, Hex("bbf316e8d940af0ad3"));

    // Sets the stream back to its beginning. Without it, decryption would go on from the tenth
    // byte and not match.
    ASSERT_EQ(rc4->CryptInit(&mechanism), CKR_OK);
    std::vector<uint8_t> back(9);
    // RC4 combines data and key stream by XOR, so the same call both encrypts and decrypts.
    ASSERT_TRUE(rc4->Crypt(out.data(), 9, back.data()));
    EXPECT_EQ(back, Bytes("Plaintext", 9));
}

// A token that lists the on-card ciphers and records what reaches it.
class CipherToken : public fake::FakeToken {
public:
    CK_RV Scb2EcbCrypt(CK_ULONG alg, const uint8_t *key, uint64_t keyLength, const uint8_t *in, uint8_t *out,
                       uint64_t length, bool encrypt, bool) override
    {
        Record("scb2-ecb", alg, key, keyLength, encrypt);
        // Copies the data unchanged: the test is about the arguments that arrive, not about a
        // cipher result.
        std::copy(in, in + length, out);
        return CKR_OK;
    }
    CK_RV Ssf33CbcEncrypt(CK_ULONG alg, const uint8_t *key, uint64_t keyLength, uint8_t *iv, const uint8_t *in,
                          uint8_t *out, uint64_t length) override
    {
        Record("ssf33-cbc", alg, key, keyLength, true);
        std::copy(in, in + length, out);
        // Leaves a visible mark, so the test can tell whether the driver got the caller's own IV
        // buffer or a copy.
        iv[0] ^= 1;
        return CKR_OK;
    }
    // Writes each call as one line of text with the key in hex, so that a whole sequence can be
    // compared at once and a difference is readable.
    void Record(const char *what, CK_ULONG alg, const uint8_t *key, uint64_t keyLength, bool encrypt)
    {
        seen.push_back(std::string(what) + " alg " + std::to_string(alg) + (encrypt ? " enc " : " dec ") +
                       [&] {
                           std::string hex;
                           for (uint64_t i = 0; i < keyLength; ++i)
                               hex += "0123456789abcdef"[key[i] >> 4], hex += "0123456789abcdef"[key[i] & 15];
                           return hex;
                       }());
    }
    // In order of arrival. A call refused before it reaches the driver leaves no entry.
    std::vector<std::string> seen;
};

TEST(SecretKeyCipher, OnCardCiphersSendTheKeyCopyToTheDriverUnderTheLoginRule)
{
    FakeObjectSlot slot(kSlot);
    CipherToken token;
    token.AddMechanism(CKM_SCB2_ECB, 32, 32, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT);
    // Only the ECB mechanism is listed for SSF33, and CryptInit with CBC still succeeds below, so
    // a listed ECB entry is enough for the CBC mode.
    token.AddMechanism(CKM_SSF33_ECB, 16, 16, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT);
    slot.token = &token;
    // The keys are private by default, and their cipher calls are refused unless the user is
    // logged in.
    slot.userLoggedIn = true;

    // Half of the 32 key bytes the driver receives; the other half is filled with zeros, as the
    // expected log shows.
    auto scb2 = MakeKey<CSCB2KeyObj>(Message(16));
    CK_MECHANISM ecb = Mechanism(CKM_SCB2_ECB);
    ASSERT_EQ(scb2->CryptInit(&ecb), CKR_OK);
    std::vector<uint8_t> out(32);
    const std::vector<uint8_t> data = Message(32);
    // Not a whole block of 16. It is refused before the driver is called, so the log has no entry
    // for it.
    EXPECT_EQ(scb2->EncryptEcb(data.data(), 15, out.data()), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(scb2->EncryptEcb(data.data(), 32, out.data()), CKR_OK);
    EXPECT_EQ(scb2->DecryptEcb(data.data(), 32, out.data()), CKR_OK);

    // Four bytes longer than the driver's key: only the first 16 bytes are sent.
    auto ssf33 = MakeKey<CSSF33KeyObj>(Message(20));
    std::vector<uint8_t> iv(16, 0);
    CK_MECHANISM cbc = Mechanism(CKM_SSF33_CBC, &iv);
    ASSERT_EQ(ssf33->CryptInit(&cbc), CKR_OK);
    EXPECT_EQ(ssf33->EncryptCbc(data.data(), 32, out.data(), iv.data()), CKR_OK);
    EXPECT_EQ(iv[0], 1) << "the driver's IV is the caller's";

    // Thirty-two hex digits stand for the 16 zero bytes that extend the SCB2 key.
    const std::string zeros(32, '0');
    // Comparing the complete list also shows that no further driver calls took place.
    EXPECT_EQ(token.seen, (std::vector<std::string>{
                              "scb2-ecb alg 11 enc 000102030405060708090a0b0c0d0e0f" + zeros,
                              "scb2-ecb alg 11 dec 000102030405060708090a0b0c0d0e0f" + zeros,
                              "ssf33-cbc alg 10 enc 000102030405060708090a0b0c0d0e0f",
                          }));

    // A private key (the template's default) needs the user; a removed token
    // is CKR_DEVICE_REMOVED.
    slot.userLoggedIn = false;
    // The key was initialised while the user was logged in, but the login is checked again at the
    // time of use.
    EXPECT_EQ(scb2->DecryptEcb(data.data(), 32, out.data()), CKR_USER_NOT_LOGGED_IN);
    slot.token = nullptr;
    // The user is still logged out here, yet the missing token is what is reported, so that check
    // comes first.
    EXPECT_EQ(scb2->DecryptEcb(data.data(), 32, out.data()), CKR_DEVICE_REMOVED);
    EXPECT_EQ(scb2->EncryptEcb(data.data(), 32, out.data()), CKR_DEVICE_REMOVED);
}

// One row of set-up: the key class, its value, the mechanism and its
// parameter, and the result.
struct InitCase {
    const char *name;
    std::function<std::unique_ptr<CSecretKeyObj>(const std::vector<uint8_t> &)> make;
    size_t valueLength; // SIZE_MAX: no CKA_VALUE at all
    CK_MECHANISM_TYPE mechanism;
    std::vector<uint8_t> parameter;
    CK_RV expected;
};

// Gives keys of different classes one common function type, so a table row can choose its class
// through the template argument.
template <typename Key>
std::function<std::unique_ptr<CSecretKeyObj>(const std::vector<uint8_t> &)> Maker()
{
    return [](const std::vector<uint8_t> &value) -> std::unique_ptr<CSecretKeyObj> { return MakeKey<Key>(value); };
}

// Copies at most eight bytes, so a length of 4 yields a parameter that is too short without
// writing past its end. With a length of 16 the last eight bytes stay zero and act as the IV.
std::vector<uint8_t> Rc2Bits(uint64_t bits, size_t length)
{
    std::vector<uint8_t> parameter(length, 0);
    std::memcpy(parameter.data(), &bits, std::min<size_t>(8, length));
    return parameter;
}

TEST(SecretKeyCipher, CryptInitTable)
{
    FakeObjectSlot slot(kSlot);
    // Lists SCB2 and nothing else, which is why the SSF33 row is refused while the SCB2 rows get
    // past the token's list.
    fake::FakeToken listsScb2;
    listsScb2.AddMechanism(CKM_SCB2_ECB, 32, 32, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT);
    slot.token = &listsScb2;
    const std::vector<uint8_t> iv8(8, 0), iv16(16, 0);

    // The codes differ between classes for similar mistakes, and callers see these differences. An
    // IV of the wrong size is CKR_MECHANISM_PARAM_INVALID for DES but CKR_MECHANISM_INVALID for
    // AES, and an SCB2 key of 24 bytes is reported as a parameter error, not as a key size. RC2
    // takes 1 to 1024 effective bits, so 0 and 1025 are the nearest refused values.
    const InitCase cases[] = {
        {"DES value of 7", Maker<CDESKeyObj>(), 7, CKM_DES_ECB, {}, CKR_KEY_SIZE_RANGE},
        {"DES value of 8", Maker<CDESKeyObj>(), 8, CKM_DES_ECB, {}, CKR_OK},
        {"DES without a value", Maker<CDESKeyObj>(), SIZE_MAX, CKM_DES_ECB, {}, CKR_TEMPLATE_INCOMPLETE},
        {"DES CBC without an IV", Maker<CDESKeyObj>(), 8, CKM_DES_CBC, {}, CKR_MECHANISM_PARAM_INVALID},
        {"DES CBC_PAD with an IV", Maker<CDESKeyObj>(), 8, CKM_DES_CBC_PAD, iv8, CKR_OK},
        {"3DES value of 16", Maker<C3DESKeyObj>(), 16, CKM_DES3_ECB, {}, CKR_KEY_SIZE_RANGE},
        {"3DES value of 24", Maker<C3DESKeyObj>(), 24, CKM_DES3_CBC, iv8, CKR_OK},
        {"3DES CBC with a 16-byte IV", Maker<C3DESKeyObj>(), 24, CKM_DES3_CBC, iv16, CKR_MECHANISM_PARAM_INVALID},
        {"AES of 16", Maker<CAESKeyObj>(), 16, CKM_AES_ECB, {}, CKR_OK},
        {"AES of 24", Maker<CAESKeyObj>(), 24, CKM_AES_CBC, iv16, CKR_OK},
        {"AES of 32", Maker<CAESKeyObj>(), 32, CKM_AES_CBC_PAD, iv16, CKR_OK},
        {"AES of 20", Maker<CAESKeyObj>(), 20, CKM_AES_ECB, {}, CKR_KEY_SIZE_RANGE},
        {"AES of 0", Maker<CAESKeyObj>(), 0, CKM_AES_ECB, {}, CKR_KEY_SIZE_RANGE},
        {"AES CBC with an 8-byte IV", Maker<CAESKeyObj>(), 16, CKM_AES_CBC, iv8, CKR_MECHANISM_INVALID},
        {"AES with a DES mechanism", Maker<CAESKeyObj>(), 16, CKM_DES_ECB, {}, CKR_MECHANISM_INVALID},
        {"RC2 without a parameter", Maker<CRC2KeyObj>(), 8, CKM_RC2_ECB, {}, CKR_MECHANISM_PARAM_INVALID},
        {"RC2 ECB of 4 bytes", Maker<CRC2KeyObj>(), 8, CKM_RC2_ECB, Rc2Bits(64, 4), CKR_MECHANISM_PARAM_INVALID},
        {"RC2 ECB", Maker<CRC2KeyObj>(), 8, CKM_RC2_ECB, Rc2Bits(64, 8), CKR_OK},
        {"RC2 CBC of 8 bytes", Maker<CRC2KeyObj>(), 8, CKM_RC2_CBC, Rc2Bits(64, 8), CKR_MECHANISM_PARAM_INVALID},
        {"RC2 CBC_PAD", Maker<CRC2KeyObj>(), 8, CKM_RC2_CBC_PAD, Rc2Bits(1024, 16), CKR_OK},
        {"RC2 of 0 effective bits", Maker<CRC2KeyObj>(), 8, CKM_RC2_CBC, Rc2Bits(0, 16), CKR_MECHANISM_PARAM_INVALID},
        {"RC2 of 1025 effective bits", Maker<CRC2KeyObj>(), 8, CKM_RC2_ECB, Rc2Bits(1025, 8),
         CKR_MECHANISM_PARAM_INVALID},
        {"RC2 with an AES mechanism", Maker<CRC2KeyObj>(), 8, CKM_AES_ECB, iv16, CKR_MECHANISM_INVALID},
        {"RC2 value of 0", Maker<CRC2KeyObj>(), 0, CKM_RC2_ECB, Rc2Bits(64, 8), CKR_KEY_SIZE_RANGE},
        {"RC4 value of 5", Maker<CRC4KeyObj>(), 5, CKM_RC4, {}, CKR_OK},
        {"RC4 value of 0", Maker<CRC4KeyObj>(), 0, CKM_RC4, {}, CKR_KEY_SIZE_RANGE},
        {"SCB2 value of 16", Maker<CSCB2KeyObj>(), 16, CKM_SCB2_ECB, {}, CKR_OK},
        {"SCB2 value of 24", Maker<CSCB2KeyObj>(), 24, CKM_SCB2_ECB, {}, CKR_MECHANISM_PARAM_INVALID},
        {"SCB2 value of 32", Maker<CSCB2KeyObj>(), 32, CKM_SCB2_CBC, iv16, CKR_OK},
        {"SCB2 CBC without an IV", Maker<CSCB2KeyObj>(), 32, CKM_SCB2_CBC_PAD, {}, CKR_MECHANISM_INVALID},
        {"SCB2 with an SSF33 mechanism", Maker<CSCB2KeyObj>(), 32, CKM_SSF33_ECB, {}, CKR_MECHANISM_INVALID},
        {"SSF33 on a token without it", Maker<CSSF33KeyObj>(), 16, CKM_SSF33_ECB, {}, CKR_MECHANISM_INVALID},
        {"generic secret", Maker<CGenericSKObj>(), 16, CKM_AES_ECB, {}, CKR_ARGUMENTS_BAD},
    };
    for (const InitCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CSecretKeyObj> key = c.make(Message(c.valueLength == SIZE_MAX ? 8 : c.valueLength));
        // MakeKey always sets a value, so it is removed afterwards. A missing value is an
        // incomplete template, while a value of length 0 is present and fails on its size.
        if (c.valueLength == SIZE_MAX)
            key->ClearAttributes();
        // The row is const but CK_MECHANISM holds a non-const pointer, so a local copy is used. An
        // empty vector becomes a null parameter.
        std::vector<uint8_t> parameter = c.parameter;
        CK_MECHANISM mechanism = Mechanism(c.mechanism, parameter.empty() ? nullptr : &parameter);
        EXPECT_EQ(key->CryptInit(&mechanism), c.expected);
        // Holds for every row, whether the first CryptInit succeeded or not.
        EXPECT_EQ(key->CryptInit(nullptr), CKR_ARGUMENTS_BAD);
    }

    // With the token gone an on-card key prepares nothing and says so later.
    slot.token = nullptr;
    auto ssf33 = MakeKey<CSSF33KeyObj>(Message(16));
    CK_MECHANISM ecb = Mechanism(CKM_SSF33_ECB);
    // The table shows the same mechanism refused by a token that does not list it. With no token
    // there is no list to consult, so set-up succeeds and the error appears at the first cipher
    // call.
    EXPECT_EQ(ssf33->CryptInit(&ecb), CKR_OK);
    std::vector<uint8_t> out(16);
    EXPECT_EQ(ssf33->EncryptEcb(Message(16).data(), 16, out.data()), CKR_DEVICE_REMOVED);
}

TEST(SecretKeyCipher, BlockSizes)
{
    struct Row {
        std::unique_ptr<CSecretKeyObj> key;
        CK_MECHANISM_TYPE mechanism;
        CK_RV rv;
        CK_ULONG size;
    };
    // The keys have no attributes, were never initialised and have no slot object behind them: the
    // answer depends only on the class and the mechanism type. A CBC mechanism needs no IV for
    // this question. Belonging to the right family is not enough, as the OFB64 row shows, and the
    // stream cipher reports 1.
    Row rows[] = {
        {std::make_unique<CDESKeyObj>(kSlot), CKM_DES_CBC_PAD, CKR_OK, 8},
        {std::make_unique<CDESKeyObj>(kSlot), CKM_DES_OFB64, CKR_MECHANISM_INVALID, 0},
        {std::make_unique<CDESKeyObj>(kSlot), CKM_AES_ECB, CKR_MECHANISM_INVALID, 0},
        {std::make_unique<C3DESKeyObj>(kSlot), CKM_DES3_CBC, CKR_OK, 8},
        {std::make_unique<CAESKeyObj>(kSlot), CKM_AES_ECB, CKR_OK, 16},
        {std::make_unique<CRC2KeyObj>(kSlot), CKM_RC2_ECB, CKR_OK, 8},
        {std::make_unique<CRC4KeyObj>(kSlot), CKM_RC4, CKR_OK, 1},
        {std::make_unique<CSCB2KeyObj>(kSlot), CKM_SCB2_ECB, CKR_OK, 16},
        {std::make_unique<CSSF33KeyObj>(kSlot), CKM_SSF33_CBC, CKR_OK, 16},
        {std::make_unique<CGenericSKObj>(kSlot), CKM_AES_ECB, CKR_GENERAL_ERROR, 0},
    };
    // Taken by reference because a row owns its key through a unique_ptr and cannot be copied.
    for (Row &row : rows) {
        SCOPED_TRACE(row.key->GetTypeName());
        CK_MECHANISM mechanism = Mechanism(row.mechanism);
        // Starts at 0 because the failing rows expect to find 0 afterwards.
        CK_ULONG size = 0;
        EXPECT_EQ(row.key->GetBlockSize(&mechanism, &size), row.rv);
        EXPECT_EQ(size, row.size);
    }
    CK_ULONG size = 0;
    // A key built without a slot id will do here, since the null mechanism is refused whatever the
    // key holds.
    EXPECT_EQ(CDESKeyObj().GetBlockSize(nullptr, &size), CKR_ARGUMENTS_BAD);
}

} // namespace
