// SM2 keys, on-card SM3 and SM2 signing of the first-model driver against
// the emulated card, with OpenSSL checking every result.
#include <cstdlib>
#include <functional>

#include "K7KeyFixture.h"
#include "module/drivers/OpensslPeer.h"

namespace {

using namespace k7keys;
namespace ossl = opensslpeer;

Bytes Pattern(size_t n, uint8_t seed = 1)
{
    // The bytes run seed, seed + 7, seed + 14 and so on modulo 256. 7 is odd, so no value repeats
    // within 256 bytes, and a result shifted by a few bytes can't match. Seed 1 gives 1, 8, 15.
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(seed + 7 * i);
    return out;
}

class K7Sm2Test : public K7KeyFixture {
protected:
    // An OpenSSL-made pair written to key index `index`.
    ossl::Sm2Key ImportKey(uint8_t index)
    {
        ossl::Sm2Key key = ossl::GenerateSm2();
        EXPECT_EQ(token_->ImportSm2PrivateKey(index, key.privateValue.data(), key.privateValue.size()), CKR_OK);
        EXPECT_EQ(token_->ImportSm2PublicKey(index, key.point.data(), key.point.size()), CKR_OK);
        return key;
    }

    Bytes ReadPoint(uint8_t index)
    {
        Bytes point(256);
        // second takes the place where the RSA read reports the exponent's length. SM2 has none,
        // and the 99 makes sure the zero was written by the driver.
        uint64_t length = point.size(), second = 99;
        EXPECT_EQ(token_->ReadSm2PublicKey(index, point.data(), &length, nullptr, &second), CKR_OK);
        EXPECT_EQ(second, 0u);
        point.resize(length);
        return point;
    }

    Bytes Encrypt(uint8_t index, const Bytes &plain, const Bytes &point)
    {
        // SM2 ciphertext is longer than its plaintext by 96 bytes: a 64-byte point without its 04
        // prefix and a 32-byte SM3 hash. 100 bytes of plaintext give 196.
        Bytes out(plain.size() + 96);
        uint64_t length = out.size();
        EXPECT_EQ(token_->Sm2Encrypt(index, point.data(), plain.data(), plain.size(), out.data(), &length), CKR_OK);
        out.resize(length);
        return out;
    }

    CK_RV Decrypt(uint8_t index, const Bytes &cipher, Bytes *plain)
    {
        // The size test keeps a cipher below 96 bytes from wrapping the unsigned subtraction to a
        // huge allocation; such input gets a capacity of 0.
        plain->assign(cipher.size() > 96 ? cipher.size() - 96 : 0, 0);
        uint64_t length = plain->size();
        const CK_RV rv = token_->Sm2Decrypt(index, cipher.data(), cipher.size(), plain->data(), &length);
        plain->resize(rv == CKR_OK ? length : 0);
        return rv;
    }

    CK_RV Sign(uint8_t index, const Bytes &data, Bytes *signature)
    {
        signature->assign(300, 0);
        uint64_t length = signature->size();
        const CK_RV rv =
            token_->Sign(nullptr, index, 0, data.data(), data.size(), signature->data(), &length, true);
        signature->resize(rv == CKR_OK ? length : 0);
        return rv;
    }

    // Signs Z || M on the card and checks it with OpenSSL over SM3(Z || M).
    void ExpectSignatureVerifies(uint8_t index, EVP_PKEY *publicKey)
    {
        // Z takes the first 32 bytes, the message the other 100. The contents don't matter,
        // because card and OpenSSL need only agree on the SM3 of all 132.
        const Bytes zm = Pattern(32 + 100, 9);
        Bytes signature;
        ASSERT_EQ(Sign(index, zm, &signature), CKR_OK);
        EXPECT_EQ(signature.size(), 64u);
        EXPECT_TRUE(ossl::Sm2VerifyHash(publicKey, ossl::Sm3(zm), signature));
    }
};

TEST_F(K7Sm2Test, AnImportedKeyAgreesWithOpensslAndSurvivesARePlug)
{
    const std::string state = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/sm2.state";
    PlugInitialised(state);
    Login();
    const ossl::Sm2Key key = ImportKey(0);
    EXPECT_EQ(ReadPoint(0), key.point);

    const Bytes plain = Pattern(100);
    const Bytes cipher = Encrypt(0, plain, key.point);
    ASSERT_EQ(cipher.size(), plain.size() + 96);
    // Card and OpenSSL each undo the other's encryption. A round trip on the card alone would also
    // pass if both directions shared one mistake, such as a swapped field order.
    EXPECT_EQ(ossl::Sm2Decrypt(key.key.get(), cipher), plain);
    Bytes decrypted;
    ASSERT_EQ(Decrypt(0, ossl::Sm2Encrypt(key.key.get(), plain), &decrypted), CKR_OK);
    EXPECT_EQ(decrypted, plain);

    const Bytes e = ossl::Sm3(Pattern(40, 3));
    Bytes signature = ossl::Sm2SignHash(key, e);
    EXPECT_EQ(token_->Sm2Verify(0, e.data(), e.size(), signature.data(), signature.size()), CKR_OK);
    // Byte 10 lies in the first of the signature's two 32-byte numbers. One flipped bit makes the
    // signature wrong but leaves its length right, so the length check can't catch it, and the
    // mismatch is reported as CKR_DEVICE_ERROR.
    signature[10] ^= 0x01;
    EXPECT_EQ(token_->Sm2Verify(0, e.data(), e.size(), signature.data(), signature.size()), CKR_DEVICE_ERROR);
    ExpectSignatureVerifies(0, key.key.get());

    Replug(state);
    // Reading the point needs no login, so it comes before it; signing needs a new one after the
    // re-plug.
    EXPECT_EQ(ReadPoint(0), key.point);
    Login();
    ExpectSignatureVerifies(0, key.key.get());
}

TEST_F(K7Sm2Test, ACardGeneratedPairServesDecryptionAndSigning)
{
    PlugInitialised();
    Login();
    Bytes answer(300);
    uint64_t length = answer.size();
    ASSERT_EQ(token_->GenerateSm2KeyPair(1, 0, 0, answer.data(), &length), CKR_OK);
    ASSERT_EQ(length, 64u);
    const Bytes point = ReadPoint(1);
    ASSERT_EQ(point.size(), 65u);
    EXPECT_EQ(point[0], 0x04);
    // Generation answers the bare 64 coordinate bytes, while the read puts 04 in front, hence the
    // offset of one.
    EXPECT_TRUE(std::equal(answer.begin(), answer.begin() + 64, point.begin() + 1));

    // The test holds only the public point of this pair. OpenSSL encrypting to it and verifying
    // against it shows that the card's private half belongs to it.
    const ossl::Pkey publicKey = ossl::Sm2PublicKey(point);
    const Bytes plain = Pattern(33);
    Bytes decrypted;
    ASSERT_EQ(Decrypt(1, ossl::Sm2Encrypt(publicKey.get(), plain), &decrypted), CKR_OK);
    EXPECT_EQ(decrypted, plain);
    ExpectSignatureVerifies(1, publicKey.get());

    // The key-file counts come from the slot's store; a driver without a
    // slot knows none.
    EXPECT_EQ(token_->GetMaxKeyIndex(CKM_RSA_PKCS_KEY_PAIR_GEN), kRsaKeyFiles);
    EXPECT_EQ(token_->GetMaxKeyIndex(0x10009), kSm2KeyFiles);
    // A mechanism without key files gives 0, not an error code: the result is a count.
    EXPECT_EQ(token_->GetMaxKeyIndex(CKM_EC_KEY_PAIR_GEN), 0);
    EXPECT_EQ(CTokenK7(nullptr, location_, false).GetMaxKeyIndex(0x10009), 0);
}

TEST_F(K7Sm2Test, BoundsAndRefusals)
{
    PlugInitialised();
    const ossl::Sm2Key key = ImportKey(0);
    const Bytes cipher = ossl::Sm2Encrypt(key.key.get(), Pattern(20));
    Bytes plain;
    // Before the login the card keeps its private key to itself.
    EXPECT_EQ(Decrypt(0, cipher, &plain), CKR_USER_NOT_LOGGED_IN);
    Login();

    const Bytes e = ossl::Sm3(Pattern(5));
    const Bytes sig = ossl::Sm2SignHash(key, e);
    const Bytes sig256(256, 0x11);
    const Bytes p = key.point;
    const Bytes d = key.privateValue;
    Bytes out(1024);
    uint64_t outLength = 0;
    // Two index limits are tried: 9, and one more than the SM2 key files the slot's store counts.
    // Both must fail in the driver, before any APDU.
    const uint8_t aboveMax = kSm2KeyFiles + 1;
    struct Row {
        const char *what;
        std::function<CK_RV()> call;
        CK_RV rv;
        bool sends;
    };
    // outLength is capacity on the way in and size on the way out, so each lambda sets it anew.
    // The buffer behind it holds 1024 bytes whatever the capacity claims, which lets a row
    // understate it freely.
    const auto encrypt = [&](uint8_t index, size_t n, uint64_t capacity) {
        const Bytes in = Pattern(n);
        outLength = capacity;
        return token_->Sm2Encrypt(index, p.data(), in.data(), in.size(), out.data(), &outLength);
    };
    const auto decrypt = [&](uint8_t index, const Bytes &in, uint64_t capacity) {
        outLength = capacity;
        return token_->Sm2Decrypt(index, in.data(), in.size(), out.data(), &outLength);
    };
    const auto read = [&](uint8_t index, uint64_t capacity) {
        outLength = capacity;
        return token_->ReadSm2PublicKey(index, out.data(), &outLength, nullptr, nullptr);
    };
    const auto sign = [&](uint8_t index) {
        outLength = out.size();
        return token_->Sign(nullptr, index, 0, e.data(), e.size(), out.data(), &outLength, true);
    };
    Bytes garbled = ossl::Sm2Encrypt(key.key.get(), Pattern(50));
    // Of 50 + 96 = 146 bytes, number 70 lies past the 64-byte point, so the point stays on the
    // curve and the card's hash check has to catch the change; hence the row expects an APDU.
    garbled[70] ^= 0x40;
    const Bytes cipher512 = ossl::Sm2Encrypt(key.key.get(), Pattern(512));
    const Bytes cipher609(609, 0x01);
    // The limits are 512 bytes of plaintext and 512 + 96 = 608 of ciphertext, each tried at the
    // edge and one above. The row named 607 encrypts 511 bytes, needs 607 and is given 606.
    // Ciphertext size can be worked out beforehand, so that refusal sends nothing; the read with
    // capacity 64 does go to the card before it fails.
    const Row rows[] = {
        {"encrypt 512, capacity 608", [&] { return encrypt(0, 512, 608); }, CKR_OK, true},
        {"encrypt 513", [&] { return encrypt(0, 513, 1024); }, CKR_DATA_LEN_RANGE, false},
        {"encrypt, capacity 607", [&] { return encrypt(0, 511, 606); }, CKR_BUFFER_TOO_SMALL, false},
        {"decrypt 608, capacity 512", [&] { return decrypt(0, cipher512, 512); }, CKR_OK, true},
        {"decrypt 609", [&] { return decrypt(0, cipher609, 1024); }, CKR_DATA_LEN_RANGE, false},
        {"decrypt, garbled", [&] { return decrypt(0, garbled, 1024); }, CKR_ARGUMENTS_BAD, true},
        {"generate, index 9", [&] { return token_->GenerateSm2KeyPair(9, 0, 0, nullptr, nullptr); },
         CKR_ARGUMENTS_BAD, false},
        {"read, index 9", [&] { return read(9, 256); }, CKR_ARGUMENTS_BAD, false},
        {"read, above the count", [&] { return read(aboveMax, 256); }, CKR_ARGUMENTS_BAD, false},
        {"import public, index 9", [&] { return token_->ImportSm2PublicKey(9, p.data(), p.size()); },
         CKR_ARGUMENTS_BAD, false},
        {"import private, index 9", [&] { return token_->ImportSm2PrivateKey(9, d.data(), d.size()); },
         CKR_ARGUMENTS_BAD, false},
        {"verify, index 9", [&] { return token_->Sm2Verify(9, e.data(), 32, sig.data(), sig.size()); },
         CKR_ARGUMENTS_BAD, false},
        {"verify, above the count",
         [&] { return token_->Sm2Verify(aboveMax, e.data(), 32, sig.data(), sig.size()); }, CKR_ARGUMENTS_BAD,
         false},
        {"encrypt, index 9", [&] { return encrypt(9, 10, 1024); }, CKR_ARGUMENTS_BAD, false},
        {"decrypt, index 9", [&] { return decrypt(9, cipher, 1024); }, CKR_ARGUMENTS_BAD, false},
        {"sign, index 9", [&] { return sign(9); }, CKR_ARGUMENTS_BAD, false},
        {"sign, above the count", [&] { return sign(aboveMax); }, CKR_ARGUMENTS_BAD, false},
        {"verify, 256-byte signature",
         [&] { return token_->Sm2Verify(0, e.data(), 32, sig256.data(), sig256.size()); },
         CKR_SIGNATURE_LEN_RANGE, false},
        {"import public of 74", [&] { return token_->ImportSm2PublicKey(2, Bytes(74, 4).data(), 74); },
         CKR_ARGUMENTS_BAD, false},
        {"import private of 39", [&] { return token_->ImportSm2PrivateKey(2, Bytes(39, 4).data(), 39); },
         CKR_ARGUMENTS_BAD, false},
        {"read, capacity 64", [&] { return read(0, 64); }, CKR_BUFFER_TOO_SMALL, true},
    };
    for (const Row &row : rows) {
        const uint64_t before = Total();
        EXPECT_EQ(row.call(), row.rv) << row.what;
        EXPECT_EQ(Total() != before, row.sends) << row.what;
    }
    // The table checked return codes alone; these repeats check lengths and contents at the
    // limits.
    EXPECT_EQ(encrypt(0, 512, 608), CKR_OK);
    EXPECT_EQ(outLength, 608u);
    EXPECT_EQ(ossl::Sm2Decrypt(key.key.get(), Bytes(out.begin(), out.begin() + 608)), Pattern(512));
    EXPECT_EQ(decrypt(0, cipher512, 512), CKR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 512), Pattern(512));
    // A short buffer reports the needed 65, and exactly 65 is then enough.
    EXPECT_EQ(read(0, 64), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(outLength, 65u);
    EXPECT_EQ(read(0, 65), CKR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 65), p);
    outLength = 63;
    EXPECT_EQ(token_->GenerateSm2KeyPair(2, 0, 0, out.data(), &outLength), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(outLength, 64u);
}

// Answers of the wrong size with 9000: none may pass as a point, a
// ciphertext, a plaintext or a signature.
TEST_F(K7Sm2Test, AnswersOfTheWrongSizeAreDeviceErrors)
{
    PlugInitialised();
    Login();
    const ossl::Sm2Key key = ImportKey(0);
    const Bytes plain = Pattern(20);
    const Bytes cipher = ossl::Sm2Encrypt(key.key.get(), plain);
    const Bytes e = ossl::Sm3(Pattern(5));
    const auto hex = [](size_t n, bool withPoint) {
        // n counts the whole answer, the 04 included: hex(116, true) is 04 and 115 filler bytes,
        // then the status word.
        std::string text = withPoint ? "04" : "";
        for (size_t i = withPoint ? 1 : 0; i < n; ++i)
            text += "5A";
        return text + "9000";
    };
    Bytes out(1024);
    uint64_t outLength = 0;
    // Row keeps a reference to one of these functions, so they are named objects that outlive the
    // table. Each resets outLength, which the call before it may have overwritten.
    const std::function<CK_RV()> read = [&] {
        outLength = 256;
        return token_->ReadSm2PublicKey(0, out.data(), &outLength, nullptr, nullptr);
    };
    const std::function<CK_RV()> encrypt = [&] {
        outLength = out.size();
        return token_->Sm2Encrypt(0, key.point.data(), plain.data(), plain.size(), out.data(), &outLength);
    };
    const std::function<CK_RV()> decrypt = [&] {
        outLength = out.size();
        return token_->Sm2Decrypt(0, cipher.data(), cipher.size(), out.data(), &outLength);
    };
    const std::function<CK_RV()> sign = [&] {
        outLength = out.size();
        return token_->Sign(nullptr, 0, 0, e.data(), e.size(), out.data(), &outLength, true);
    };
    struct Row {
        const char *what;
        std::vector<std::string> fault;
        const std::function<CK_RV()> &call;
    };
    // With 20 bytes of plaintext the card's full ciphertext answer is 1 + 96 + 20 = 117 bytes, the
    // 04 included, so 116 and 118 are one off. The signature is the second 2A answer of a Sign,
    // hence the 2 in its rows; the ciphertext and plaintext rows hit the first.
    const Row rows[] = {
        {"point of 32", {"answer", "E6", hex(32, false)}, read},
        {"point of 65", {"answer", "E6", hex(65, false)}, read},
        {"no point", {"answer", "E6", "9000"}, read},
        {"ciphertext one short", {"answer-at", "2A", "1", hex(plain.size() + 96, true)}, encrypt},
        {"ciphertext one long", {"answer-at", "2A", "1", hex(plain.size() + 98, true)}, encrypt},
        {"bare 04", {"answer-at", "2A", "1", "049000"}, encrypt},
        {"plaintext one short", {"answer-at", "2A", "1", hex(plain.size() - 1, false)}, decrypt},
        {"plaintext one long", {"answer-at", "2A", "1", hex(plain.size() + 1, false)}, decrypt},
        {"signature of 63", {"answer-at", "2A", "2", hex(63, false)}, sign},
        {"no signature", {"answer-at", "2A", "2", "9000"}, sign},
    };
    for (const Row &row : rows) {
        std::vector<std::string> args = {"fault", location_};
        args.insert(args.end(), row.fault.begin(), row.fault.end());
        Emulator(args);
        EXPECT_EQ(row.call(), CKR_DEVICE_ERROR) << row.what;
        // Clearing keeps a lasting fault, such as answer, out of the next row.
        Emulator({"fault", location_, "clear"});
    }
    // Without faults every call delivers its full answer.
    EXPECT_EQ(read(), CKR_OK);
    EXPECT_EQ(outLength, 65u);
    EXPECT_EQ(encrypt(), CKR_OK);
    EXPECT_EQ(outLength, plain.size() + 96);
    EXPECT_EQ(decrypt(), CKR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(outLength)), plain);
    EXPECT_EQ(sign(), CKR_OK);
    EXPECT_EQ(outLength, 64u);
}

TEST_F(K7Sm2Test, OnCardSm3EqualsOpenssl)
{
    PlugInitialised();
    // Lengths around the 512-byte piece the driver sends: none, one byte, exactly one piece, one
    // byte over, and two pieces and a byte.
    for (size_t n : {0, 1, 512, 513, 1025}) {
        const Bytes data = Pattern(n, static_cast<uint8_t>(n));
        TakeLog();
        ASSERT_EQ(token_->HashInit(), CKR_OK);
        ASSERT_EQ(token_->HashUpdate(data.data(), data.size()), CKR_OK) << n;
        Bytes digest(32);
        ASSERT_EQ(token_->HashFinal(digest.data(), digest.size()), CKR_OK) << n;
        EXPECT_EQ(digest, ossl::Sm3(data)) << n;
        // 1025 is 512 + 512 + 1. The last piece has the same 10 class byte as the others; what
        // ends the data is the empty 2A command.
        if (n == 1025) {
            const std::vector<std::string> expected = {
                "00 22 01 AA Lc 3 Le 0 -> 9000",    "10 2D 83 86 Lc 512 Le 0 -> 9000",
                "10 2D 83 86 Lc 512 Le 0 -> 9000",  "10 2D 83 86 Lc 1 Le 0 -> 9000",
                "00 2A 90 80 Lc 0 Le 0 -> 9000",
            };
            EXPECT_EQ(TakeLog(), expected);
        }
    }
    Bytes digest(32);
    ASSERT_EQ(token_->HashInit(), CKR_OK);
    EXPECT_EQ(token_->HashFinal(digest.data(), 31), CKR_BUFFER_TOO_SMALL);
    // 9000 with no digest behind it: success by status, but the missing 32 bytes must make it an
    // error.
    Emulator({"fault", location_, "answer", "2A", "9000"});
    EXPECT_EQ(token_->HashFinal(digest.data(), digest.size()), CKR_DEVICE_ERROR);
}

TEST_F(K7Sm2Test, SignDeliversByTheLengthRulesAndFailsOnAnyOtherWord)
{
    PlugInitialised();
    const ossl::Sm2Key key = ImportKey(0);
    const Bytes data = Pattern(50);
    uint64_t length = 0;
    // The card wants the user PIN (6982).
    EXPECT_EQ(token_->Sign(nullptr, 0, 0, data.data(), data.size(), nullptr, &length, true), CKR_DEVICE_ERROR);
    Login();
    const uint64_t before = Total();
    length = 0;
    // A null buffer asks for the length, yet the driver goes to the card for it: three commands
    // here, and before the login the same query failed.
    EXPECT_EQ(token_->Sign(nullptr, 0, 0, data.data(), data.size(), nullptr, &length, true), CKR_OK);
    EXPECT_EQ(length, 64u);
    EXPECT_EQ(Total() - before, 3u);
    Bytes signature(63);
    length = signature.size();
    EXPECT_EQ(token_->Sign(nullptr, 0, 0, data.data(), data.size(), signature.data(), &length, true),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 64u);
    // 9001 differs from success by one, and 6982 is the word for a missing PIN. Both end as
    // CKR_DEVICE_ERROR, so a caller can't tell from Sign that a login is missing, unlike
    // Sm2Decrypt, which gives CKR_USER_NOT_LOGGED_IN.
    for (const char *word : {"9001", "6982"}) {
        Emulator({"fault", location_, "status", "2A", word});
        length = 300;
        signature.assign(300, 0);
        EXPECT_EQ(token_->Sign(nullptr, 0, 0, data.data(), data.size(), signature.data(), &length, true),
                  CKR_DEVICE_ERROR)
            << word;
        Emulator({"fault", location_, "clear"});
    }
}

} // namespace
