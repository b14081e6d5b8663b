// RSA encryption and decryption through the entry points on a slot whose
// driver is a fake token: empty data, and a banking token key whose driver
// hands back the plaintext of a PKCS#1 block itself.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "module/session/SessionTestSupport.h"

namespace {

using namespace sessiontest;
using Bytes = std::vector<uint8_t>;

// Runs RSA through the C_ entry points with keys generated by OpenSSL, so that a second
// implementation can make or check the blocks. RsaKey splits a key into numbers, MakeKey turns
// those numbers into an object on the slot, and Crypt runs one init and one single-part call with
// it. The first tests use session keys on the fixture's token. The banking tests install their own
// driver factory, plug a token later and decrypt with a token key, so that the token type must be
// chosen before the plug.
constexpr CK_ULONG kModulusLength = 128;

// A 1024-bit key from OpenSSL, its numbers at the widths the token reads.
struct RsaKey {
    // The order of the names below becomes the order of parts, which MakeKey pairs by index with
    // its attribute types. Changing one list without the other would store numbers under the wrong
    // attributes.
    RsaKey()
    {
        key.reset(EVP_RSA_gen(1024));
        for (const char *name : {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
                                 OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                                 OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                                 OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
            // A null pointer makes OpenSSL allocate the number, so each pass owns one and frees it
            // at its end.
            BIGNUM *bn = nullptr;
            EVP_PKEY_get_bn_param(key.get(), name, &bn);
            const bool full = std::strcmp(name, OSSL_PKEY_PARAM_RSA_N) == 0 || std::strcmp(name, OSSL_PKEY_PARAM_RSA_D) == 0;
            // The modulus and private exponent take 128 bytes, and the primes, CRT exponents and
            // coefficient take 64. The public exponent keeps its own length: 65537 takes 3 bytes.
            const int width = std::strcmp(name, OSSL_PKEY_PARAM_RSA_E) == 0 ? BN_num_bytes(bn)
                              : full                                         ? int(kModulusLength)
                                                                             : int(kModulusLength / 2);
            Bytes bytes(width);
            // Pads with leading zeros up to the width. A private exponent of 127 significant bytes
            // still fills 128, with one zero byte in front.
            BN_bn2binpad(bn, bytes.data(), width);
            parts.push_back(bytes);
            BN_free(bn);
        }
    }
    // OpenSSL's PKCS#1 v1.5 encryption of data under the key.
    Bytes Encrypt(const Bytes &data) const
    {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                         EVP_PKEY_CTX_free);
        EVP_PKEY_encrypt_init(ctx.get());
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
        // Goes in as the room in the buffer and comes back as the bytes written, hence the resize
        // after the call.
        size_t length = kModulusLength;
        Bytes out(length);
        EVP_PKEY_encrypt(ctx.get(), out.data(), &length, data.data(), data.size());
        out.resize(length);
        return out;
    }
    // OpenSSL's decryption of one block.
    Bytes Decrypt(const uint8_t *block) const
    {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                         EVP_PKEY_CTX_free);
        EVP_PKEY_decrypt_init(ctx.get());
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
        size_t length = kModulusLength;
        Bytes out(length);
        if (EVP_PKEY_decrypt(ctx.get(), out.data(), &length, block, kModulusLength) <= 0)
            return {};
        // The buffer held a whole block, but the plaintext is shorter by at least the 11 bytes of
        // padding, and has length 0 for an empty message.
        out.resize(length);
        return out;
    }
    // The deleter is set before the constructor body runs, so the key that reset() stores there is
    // released with EVP_PKEY_free.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
    std::vector<Bytes> parts; // N, E, D, P, Q, DP, DQ, QP
};

// A banking token: its private operation on a PKCS#1 block answers the
// plaintext, as the banking driver's does; key imports are accepted.
class BankingToken : public fake::FakeToken {
public:
    BankingToken(CSlot *owner, std::string location) : FakeToken(owner, std::move(location))
    {
        // As both token families list it.
        AddMechanism(CKM_RSA_X_509, 1024, 2048, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY);
    }
    // The imports keep none of the numbers they are given. The private operation needs no key,
    // since its answer is set by the test.
    CK_RV ImportRsaPublicKey(uint8_t, const uint8_t *, uint64_t, const uint8_t *, uint64_t) override { return CKR_OK; }
    CK_RV ImportRsaPrivateKey(uint8_t, const uint8_t *, uint64_t, uint64_t, const uint8_t *, const uint8_t *,
                              const uint8_t *, const uint8_t *, const uint8_t *, const uint8_t *,
                              const uint8_t *) override
    {
        return CKR_OK;
    }
    // The input block is ignored. With a plaintext of five bytes the reported length is 5, not the
    // 128 of a full RSA result, and that difference is what the banking tests are about.
    CK_RV RsaPrivateOperation(uint8_t, const uint8_t *, uint64_t, uint8_t *out, uint64_t *outLength) override
    {
        // Recorded before the answer is given, so the call is counted even when the caller then
        // refuses the result.
        calls.push_back("RsaPrivateOperation");
        std::memcpy(out, plaintext.data(), plaintext.size());
        *outLength = plaintext.size();
        return CKR_OK;
    }
    // Must be set before the decryption starts; DecryptWithTokenKey does so once the token is
    // attached.
    Bytes plaintext;
};

class RsaCipherEntryPoints : public SessionFixture {
protected:
    CK_OBJECT_HANDLE MakeKey(CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls, bool token)
    {
        const CK_KEY_TYPE type = CKK_RSA;
        CK_BBOOL isToken = token ? CK_TRUE : CK_FALSE;
        // The entries point at locals of this function and at members of the fixture, all of which
        // outlive the C_CreateObject call below.
        std::vector<CK_ATTRIBUTE> attributes = {
            {CKA_CLASS, &cls, sizeof cls},
            {CKA_KEY_TYPE, const_cast<CK_KEY_TYPE *>(&type), sizeof type},
            {CKA_TOKEN, &isToken, sizeof isToken},
            {CKA_ID, id_, sizeof id_},
        };
        // Same order as RsaKey::parts: index 0 is the modulus and index 7 the coefficient.
        const CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                           CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT};
        // A public key takes only the first two parts, modulus and public exponent; a private key
        // takes all eight.
        for (size_t i = 0; i < (cls == CKO_PUBLIC_KEY ? 2 : 8); ++i)
            attributes.push_back({types[i], key_.parts[i].data(), key_.parts[i].size()});
        CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
        // EXPECT rather than ASSERT, because an ASSERT can only return from a function without a
        // result.
        EXPECT_EQ(p11_->C_CreateObject(session, attributes.data(), attributes.size(), &handle), CKR_OK);
        return handle;
    }
    // If the init fails, its code is returned and out is left as it was. Once the init has
    // succeeded, out holds either the result or nothing.
    CK_RV Crypt(CK_SESSION_HANDLE session, bool encrypt, CK_OBJECT_HANDLE key, const Bytes &data, Bytes *out)
    {
        CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
        CK_RV rv = encrypt ? p11_->C_EncryptInit(session, &mechanism, key) : p11_->C_DecryptInit(session, &mechanism, key);
        if (rv != CKR_OK)
            return rv;
        // 512 bytes for a result of at most 128, so a short buffer is never the reason for an
        // error.
        out->assign(4 * kModulusLength, 0);
        CK_ULONG length = out->size();
        // The entry points take a pointer to non-const data. For empty data this pointer may be
        // null, with a length of 0.
        auto *in = const_cast<uint8_t *>(data.data());
        rv = encrypt ? p11_->C_Encrypt(session, in, data.size(), out->data(), &length)
                     : p11_->C_Decrypt(session, in, data.size(), out->data(), &length);
        out->resize(rv == CKR_OK ? length : 0);
        return rv;
    }
    RsaKey key_;
    // Both halves of the pair get this same CKA_ID.
    uint8_t id_[3] = {1, 2, 3};
};

TEST_F(RsaCipherEntryPoints, EmptyDataIsOneBlockOfPaddingAndComesBackEmpty)
{
    SetLogin(kLoginUser);
    const CK_SESSION_HANDLE session = Open(kRw);
    const CK_OBJECT_HANDLE publicKey = MakeKey(session, CKO_PUBLIC_KEY, false);
    const CK_OBJECT_HANDLE privateKey = MakeKey(session, CKO_PRIVATE_KEY, false);
    Bytes cipher, plain;
    ASSERT_EQ(Crypt(session, true, publicKey, {}, &cipher), CKR_OK);
    // Stops the test on a wrong size, because Decrypt reads 128 bytes from the pointer it is
    // given.
    ASSERT_EQ(cipher.size(), kModulusLength);
    EXPECT_EQ(key_.Decrypt(cipher.data()), Bytes{});
    // Starts out non-empty, so that the empty result has to come from the decryption.
    plain.assign(1, 0xAA);
    EXPECT_EQ(Crypt(session, false, privateKey, cipher, &plain), CKR_OK);
    EXPECT_EQ(plain, Bytes{});
}

TEST_F(RsaCipherEntryPoints, MultiPartEncryptionNeverSkipsThePkcs1Padding)
{
    SetLogin(kLoginUser);
    const CK_SESSION_HANDLE session = Open(kRw);
    const CK_OBJECT_HANDLE publicKey = MakeKey(session, CKO_PUBLIC_KEY, false);
    // A 128-byte block starting with 0x01 is below a 1024-bit modulus, whose first byte is at
    // least 0x80, so the raw encryption further down can accept it.
    Bytes data(kModulusLength, 0x01), out(kModulusLength, 0);
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(p11_->C_EncryptInit(session, &pkcs, publicKey), CKR_OK);
    CK_ULONG length = out.size();
    EXPECT_EQ(p11_->C_EncryptUpdate(session, data.data(), data.size(), out.data(), &length), CKR_MECHANISM_INVALID)
        << "an update would put the data through the bare public operation";
    // Raw RSA asks for the bare operation, block by block.
    CK_MECHANISM raw{CKM_RSA_X_509, nullptr, 0};
    // There is no finishing call in between, so this also requires the refused update to have
    // ended the first operation.
    ASSERT_EQ(p11_->C_EncryptInit(session, &raw, publicKey), CKR_OK);
    // Set again, since the refused update was free to change it.
    length = out.size();
    EXPECT_EQ(p11_->C_EncryptUpdate(session, data.data(), data.size(), out.data(), &length), CKR_OK);
    EXPECT_EQ(length, kModulusLength);
}

TEST_F(RsaCipherEntryPoints, RawValuesNotBelowTheModulusAreRefused)
{
    SetLogin(kLoginUser);
    const CK_SESSION_HANDLE session = Open(kRw);
    const CK_OBJECT_HANDLE publicKey = MakeKey(session, CKO_PUBLIC_KEY, false);
    const CK_OBJECT_HANDLE privateKey = MakeKey(session, CKO_PRIVATE_KEY, false);
    // The two ends of the refused range: the modulus itself is the smallest value that is too
    // large, and 128 bytes of 0xFF the largest that fits the block.
    Bytes modulus = key_.parts[0], above(kModulusLength, 0xFF), out(kModulusLength, 0);
    CK_MECHANISM raw{CKM_RSA_X_509, nullptr, 0};
    for (const Bytes &value : {modulus, above}) {
        for (bool encrypt : {true, false}) {
            CK_ULONG length = out.size();
            auto *in = const_cast<uint8_t *>(value.data());
            CK_RV rv = encrypt ? p11_->C_EncryptInit(session, &raw, publicKey)
                               : p11_->C_DecryptInit(session, &raw, privateKey);
            // The init has not seen the value yet, so it must succeed. In the second round this
            // also requires the failed calls of the first to have left no operation active.
            ASSERT_EQ(rv, CKR_OK);
            rv = encrypt ? p11_->C_Encrypt(session, in, value.size(), out.data(), &length)
                         : p11_->C_Decrypt(session, in, value.size(), out.data(), &length);
            EXPECT_NE(rv, CKR_OK) << (encrypt ? "encrypt" : "decrypt");
        }
    }
}

class BankingRsaDecryption : public RsaCipherEntryPoints {
protected:
    void SetUp() override
    {
        plugToken_ = false;
        RsaCipherEntryPoints::SetUp();
        // Ownership goes to the caller of the factory. banking_ keeps a plain pointer, usable only
        // while the slot holds the driver.
        TokenDriverFactory::Override([this](uint32_t, CSlot *slot, const std::string &name, bool) {
            auto token = std::make_unique<BankingToken>(slot, name);
            token->useDeviceLock = true;
            token->files[0xA001] = storetest::MakeIndex();
            token->tokenType = tokenType_.load();
            banking_ = token.get();
            return std::unique_ptr<CTokenBase>(std::move(token));
        });
    }
    void Plug()
    {
        ASSERT_EQ(emulator_.Plug("k7", "5b"), "0000005b");
        ASSERT_TRUE(WaitForDriver(true)) << "the slot never attached the plugged token";
        // The driver's lock orders what follows after the attach.
        static_cast<void>(Slot()->ShareToken());
    }
    // A token key created on the plugged token decrypts an OpenSSL block
    // of five bytes, which the token answers with those five bytes.
    CK_RV DecryptWithTokenKey(Bytes *plain)
    {
        Plug();
        // A failed ASSERT in Plug() returns only from Plug(), so the failure has to be looked for
        // here before banking_ is used.
        if (::testing::Test::HasFatalFailure())
            return CKR_GENERAL_ERROR;
        SetLogin(kLoginUser);
        const CK_SESSION_HANDLE session = Open(kRw);
        // The key is made with CKA_TOKEN true, unlike those of the tests above, so its decryption
        // goes to the token's RsaPrivateOperation.
        const CK_OBJECT_HANDLE privateKey = MakeKey(session, CKO_PRIVATE_KEY, true);
        banking_.load()->plaintext = {1, 2, 3, 4, 5};
        return Crypt(session, false, privateKey, key_.Encrypt({1, 2, 3, 4, 5}), plain);
    }
    // Under the slot lock, which the monitor takes before it lets the
    // token go at the end of the test.
    long PrivateOperations()
    {
        CSlot *slot = Slot();
        EXPECT_EQ(slot->Lock(), CKR_OK);
        SlotLockHolder hold(slot);
        const BankingToken *token = banking_.load();
        return std::count(token->calls.begin(), token->calls.end(), "RsaPrivateOperation");
    }
    // Read by the factory on the monitor thread when the token arrives.
    std::atomic<uint32_t> tokenType_ = 35;
    // Written by the factory on the monitor thread and read by the test thread, hence atomic.
    std::atomic<BankingToken *> banking_ = nullptr;
};

TEST_F(BankingRsaDecryption, ATokenKeyTakesTheDriversStrippedResultAsThePlaintext)
{
    Bytes plain;
    ASSERT_EQ(DecryptWithTokenKey(&plain), CKR_OK);
    EXPECT_EQ(plain, (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(PrivateOperations(), 1);
}

TEST_F(BankingRsaDecryption, AnotherTokenTypeMustAnswerAWholeBlock)
{
    // Set before the token is plugged, because the factory copies the type into the driver when it
    // creates it.
    tokenType_ = 4;
    Bytes plain;
    // Five bytes came back where a block of 128 was due. With the default type, 35, the same
    // answer is taken as the plaintext.
    EXPECT_EQ(DecryptWithTokenKey(&plain), CKR_GENERAL_ERROR);
    // Tells this refusal from an error raised before the token was reached, which would leave the
    // count at 0.
    EXPECT_EQ(PrivateOperations(), 1) << "the token was asked, and its short answer refused";
}

} // namespace
