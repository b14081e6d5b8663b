// RSA and SM2 key objects: their signatures and verifications checked
// against OpenSSL, and token keys written to and read from a fake token.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "module/drivers/OpensslPeer.h"
#include "module/objects/FakeObjectSlot.h"
#include "module/objects/ObjectTestHelpers.h"
#include "objects/CP11Obj_RSAPrvKey.h"
#include "objects/CP11Obj_RSAPubKey.h"
#include "store/CStoreBase.h"
#include "support/FakeToken.h"

namespace {

using opensslpeer::Bytes;

constexpr CK_SLOT_ID kSlot = 3;

// What the token was handed, and a token RSA key that OpenSSL plays.
class KeyToken : public fake::FakeToken {
public:
    // Borrowed, not owned: the OpenSSL key must outlive every private operation on this token.
    EVP_PKEY *cardKey = nullptr;
    // What the read calls hand out; sm2Point has to be filled before a test loads an SM2 key.
    Bytes cardModulus, cardExponent, sm2Point;
    // The block exactly as the token got it, which shows what padding was done before the call.
    Bytes lastPrivateInput;
    // Owned copies of the last import's parts, so a test can compare them after the call, when the
    // key object has already dropped its private values.
    struct Import {
        uint8_t index;
        Bytes e, n, d, p, q, dp, dq, qinv;
        uint64_t bits;
    } imported{};
    int imports = 0;

    CK_RV RsaPrivateOperation(uint8_t, const uint8_t *in, uint64_t inLength, uint8_t *out,
                              uint64_t *outLength) override
    {
        Log("RsaPrivateOperation");
        lastPrivateInput.assign(in, in + inLength);
        const Bytes result = opensslpeer::RsaRawPrivate(cardKey, lastPrivateInput);
        // outLength comes in as the room in out and goes back as the bytes written, so the room is
        // checked before the copy.
        if (*outLength < result.size())
            return CKR_BUFFER_TOO_SMALL;
        std::memcpy(out, result.data(), result.size());
        *outLength = result.size();
        return CKR_OK;
    }
    CK_RV ImportRsaPrivateKey(uint8_t index, const uint8_t *e, uint64_t eLength, uint64_t bits, const uint8_t *n,
                              const uint8_t *d, const uint8_t *p, const uint8_t *q, const uint8_t *dp,
                              const uint8_t *dq, const uint8_t *qinv) override
    {
        Log("ImportRsaPrivateKey");
        ++imports;
        // Only e comes with a length; the other widths follow from bits. At 1024 bits n and d are
        // read as 128 bytes and the five CRT values as 64 each, so the caller must pass them at
        // full width.
        const size_t k = bits / 8, half = k / 2;
        auto copy = [](const uint8_t *v, size_t length) { return v ? Bytes(v, v + length) : Bytes(); };
        // Filled by position, so this list must keep the order in which Import declares its
        // members.
        imported = {index,          copy(e, eLength),    copy(n, k),       copy(d, k),           copy(p, half),
                    copy(q, half), copy(dp, half),      copy(dq, half),   copy(qinv, half),     bits};
        return CKR_OK;
    }
    CK_RV ReadRsaPublicKey(uint8_t, uint8_t *modulus, uint64_t *modulusLength, uint8_t *exponent,
                           uint64_t *exponentLength, uint8_t) override
    {
        std::memcpy(modulus, cardModulus.data(), cardModulus.size());
        *modulusLength = cardModulus.size();
        std::memcpy(exponent, cardExponent.data(), cardExponent.size());
        *exponentLength = cardExponent.size();
        return CKR_OK;
    }
    CK_RV ReadSm2PublicKey(uint8_t, uint8_t *point, uint64_t *pointLength, uint8_t *, uint64_t *) override
    {
        std::memcpy(point, sm2Point.data(), sm2Point.size());
        *pointLength = sm2Point.size();
        return CKR_OK;
    }
};

// A store that is only there: key loading asks for one.
class PresentStore : public CStoreBase {
public:
    // Each call here reports success and does nothing else; output arguments stay as the caller
    // left them.
    CK_RV Load() override { return CKR_OK; }
    CK_RV SyncObjects() override { return CKR_OK; }
    CK_RV Logout() override { return CKR_OK; }
    CK_RV Detach() override { return CKR_OK; }
    CK_RV ClearSegments() override { return CKR_OK; }
    bool IsInitialized() override { return true; }
    CK_RV GetTokenInfo(CK_TOKEN_INFO *) override { return CKR_OK; }
    CK_RV GetLoginCacheTimeout(CK_ULONG *) override { return CKR_OK; }
    CK_RV ReopenPrivateSegment() override { return CKR_OK; }
};

// Builds the structure that PKCS#1 v1.5 pads for a SHA-1 signature: a fixed 15-byte prefix and the
// 20-byte digest, 35 bytes in all. OpenSSL can then check the signature from the message alone.
Bytes Sha1DigestInfo(const std::string &message)
{
    Bytes info = Hex("3021300906052b0e03021a05000414");
    uint8_t digest[20];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(message.data(), message.size(), digest, &length, EVP_sha1(), nullptr), 1);
    info.insert(info.end(), digest, digest + length);
    return info;
}

class AsymKeyObjectsTest : public ::testing::Test {
protected:
    void SetUp() override { slot_.token = &token_; }

    // Makes a key as a caller would: defaults first, then the template over them. CK_ATTRIBUTE
    // only points at its value, so the values must live until this returns. A failed step marks
    // the test as failed but still returns the key.
    template <typename Key>
    std::shared_ptr<Key> Make(std::vector<CK_ATTRIBUTE> t = {})
    {
        auto key = std::make_shared<Key>(kSlot);
        EXPECT_EQ(key->InitDefaultAttributes(), CKR_OK);
        if (!t.empty()) {
            EXPECT_EQ(key->SetAttributes(t.data(), t.size()), CKR_OK);
        }
        // Comes last, so that the flags are taken from the template's values and not just from the
        // defaults.
        key->RefreshFlags();
        return key;
    }
    std::shared_ptr<CP11Obj_RSAPubKey> Public(const Bytes &n, const Bytes &e)
    {
        return Make<CP11Obj_RSAPubKey>({Attr(CKA_MODULUS, n.data(), n.size()), Attr(CKA_PUBLIC_EXPONENT, e.data(), e.size())});
    }
    // A session private key created from OpenSSL's parts.
    std::shared_ptr<CP11Obj_RSAPrvKey> Private(const opensslpeer::RsaKey &k, std::vector<CK_ATTRIBUTE> more = {})
    {
        // All CRT parts are given and CKA_TOKEN is not, so the key can sign without a key file on
        // the token.
        std::vector<CK_ATTRIBUTE> t = {
            Attr(CKA_MODULUS, k.n.data(), k.n.size()),       Attr(CKA_PUBLIC_EXPONENT, k.e.data(), k.e.size()),
            Attr(CKA_PRIVATE_EXPONENT, k.d.data(), k.d.size()), Attr(CKA_PRIME_1, k.p.data(), k.p.size()),
            Attr(CKA_PRIME_2, k.q.data(), k.q.size()),         Attr(CKA_EXPONENT_1, k.dp.data(), k.dp.size()),
            Attr(CKA_EXPONENT_2, k.dq.data(), k.dq.size()),    Attr(CKA_COEFFICIENT, k.qinv.data(), k.qinv.size())};
        t.insert(t.end(), more.begin(), more.end());
        return Make<CP11Obj_RSAPrvKey>(t);
    }
    // An absent attribute and one of length zero both give an empty result, so a check for empty
    // accepts either.
    static Bytes Value(const CP11ObjBase &object, CK_ATTRIBUTE_TYPE type)
    {
        const CP11ObjAttr *a = object.GetAttr(type);
        return a && a->GetValueLen() ? Bytes(a->GetValue(), a->GetValue() + a->GetValueLen()) : Bytes();
    }
    // Signs and checks that success or refusal is what the caller expects. The result is cut to
    // the length the key reported, and is empty where a refusal is expected.
    static Bytes Sign(CP11Obj_RSAPrvKey &key, const Bytes &data, bool expectOk = true)
    {
        Bytes signature(512);
        CK_ULONG length = signature.size();
        EXPECT_EQ(key.SignPkcs1(data.data(), data.size(), signature.data(), &length), expectOk);
        signature.resize(expectOk ? length : 0);
        return signature;
    }

    KeyToken token_;
    FakeObjectSlot slot_{kSlot};
};

TEST_F(AsymKeyObjectsTest, GeneratedAndCreatedSessionKeysSignWhatOpenSslVerifies)
{
    const std::string message = "pay 100 to account 42";
    const Bytes digestInfo = Sha1DigestInfo(message);
    ASSERT_EQ(digestInfo.size(), 35u);

    auto generated = Make<CP11Obj_RSAPrvKey>();
    ASSERT_TRUE(generated->GenerateSoftKey(1024));
    SecureBytes n, e;
    ASSERT_TRUE(generated->GetModulusBytes(&n));
    ASSERT_TRUE(generated->GetExponentBytes(&e));
    EXPECT_EQ(n.size(), 128u);
    EXPECT_EQ(Bytes(e.begin(), e.end()), Hex("010001"));
    const Bytes generatedSignature = Sign(*generated, digestInfo);
    EXPECT_EQ(generatedSignature.size(), 128u);
    // OpenSSL hashes the message itself and uses a public key rebuilt from n and e, so this checks
    // the digest, the padding and the exported values together.
    EXPECT_TRUE(opensslpeer::RsaVerify(opensslpeer::RsaPublicKey(Bytes(n.begin(), n.end()), Bytes(e.begin(), e.end())).get(),
                                       "SHA1", Bytes(message.begin(), message.end()), generatedSignature));

    // A created key loads its context from its attributes, also on a token
    // that does RSA in hardware.
    const opensslpeer::RsaKey k = opensslpeer::GenerateRsa(1024);
    auto created = Private(k);
    const CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_TRUE(token_.IsMechanismInHardware(CKM_RSA_PKCS));
    EXPECT_EQ(created->CryptInit(&pkcs), CKR_OK);
    const Bytes signature = Sign(*created, digestInfo);
    EXPECT_TRUE(opensslpeer::RsaVerify(k.key.get(), "SHA1", Bytes(message.begin(), message.end()), signature));
    auto untouched = Private(k);
    // Signs without a CryptInit before it. PKCS#1 v1.5 signing has no random part, so the same key
    // and data must give the same bytes.
    EXPECT_EQ(Sign(*untouched, digestInfo), signature);

    auto verifier = Public(k.n, k.e);
    EXPECT_EQ(verifier->VerifyPkcs1(signature.data(), signature.size(), digestInfo.data(), digestInfo.size()), CKR_OK);
    Bytes other = digestInfo;
    other.back() ^= 1;
    EXPECT_EQ(verifier->VerifyPkcs1(signature.data(), signature.size(), other.data(), other.size()),
              CKR_SIGNATURE_INVALID);
    // No more than k - 11 bytes fit the block.
    EXPECT_TRUE(Sign(*created, Bytes(117, 0x5A)).size() == 128u);
    // The block is 128 bytes, so 128 - 11 = 117 is the longest data that fits and 118 is one too
    // many.
    Sign(*created, Bytes(118, 0x5A), false);
    // The signature stays where the caller has room for it.
    CK_ULONG tooSmall = 127;
    Bytes room(127);
    EXPECT_FALSE(created->SignPkcs1(digestInfo.data(), digestInfo.size(), room.data(), &tooSmall));
    // No signature with the key's slot gone.
    slot_.token = nullptr;
    // The private parts are still in the key object, yet signing is refused once its slot has no
    // token.
    Sign(*created, digestInfo, false);
}

TEST_F(AsymKeyObjectsTest, VerificationsAndRecoveryFollowTheRecoveredBlock)
{
    const opensslpeer::RsaKey k = opensslpeer::GenerateRsa(1024);
    auto key = Public(k.n, k.e);
    // A block with two leading zero bytes.
    Bytes block(128, 0x33);
    // A zero top byte keeps the block's value below the modulus, as raw RSA needs. It also leaves
    // 126 bytes once the leading zeros are stripped.
    block[0] = block[1] = 0;
    const Bytes signature = opensslpeer::RsaRawPrivate(k.key.get(), block);
    const Bytes stripped(block.begin() + 2, block.end());

    EXPECT_EQ(key->VerifyRaw(signature.data(), signature.size(), stripped.data(), stripped.size()), CKR_OK);
    EXPECT_EQ(key->VerifyRaw(signature.data(), signature.size(), block.data(), block.size()), CKR_OK);
    // A wrong data length has its own error: 125 bytes match neither the stripped 126 nor the full
    // 128. A changed byte at the right length is a bad signature instead.
    EXPECT_EQ(key->VerifyRaw(signature.data(), signature.size(), stripped.data(), stripped.size() - 1),
              CKR_DATA_LEN_RANGE);
    Bytes changed = stripped;
    changed[10] ^= 0x80;
    EXPECT_EQ(key->VerifyRaw(signature.data(), signature.size(), changed.data(), changed.size()),
              CKR_SIGNATURE_INVALID);
    EXPECT_EQ(key->VerifyRaw(signature.data(), signature.size() - 1, stripped.data(), stripped.size()),
              CKR_SIGNATURE_INVALID);

    CK_ULONG length = 0;
    // A null output only asks for the length.
    EXPECT_EQ(key->RecoverFullBlock(signature.data(), signature.size(), nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 128u);
    Bytes out(128);
    length = 127;
    EXPECT_EQ(key->RecoverFullBlock(signature.data(), signature.size(), out.data(), &length), CKR_BUFFER_TOO_SMALL);
    // The refused call reports the length it needs, so the next call can pass the same variable on
    // unchanged.
    EXPECT_EQ(length, 128u);
    EXPECT_EQ(key->RecoverFullBlock(signature.data(), signature.size(), out.data(), &length), CKR_OK);
    EXPECT_EQ(out, block);
    length = 0;
    EXPECT_EQ(key->RecoverStripped(signature.data(), signature.size(), nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 126u);
    // One byte less than the 126 that remain after stripping.
    length = 125;
    EXPECT_EQ(key->RecoverStripped(signature.data(), signature.size(), out.data(), &length), CKR_BUFFER_TOO_SMALL);
    length = out.size();
    EXPECT_EQ(key->RecoverStripped(signature.data(), signature.size(), out.data(), &length), CKR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + length), stripped);

    // The raw public operation undoes the raw private one.
    length = out.size();
    ASSERT_TRUE(key->PublicOperation(signature.data(), signature.size(), out.data(), &length));
    EXPECT_EQ(out, block);
    // PKCS#1 verification of data that leaves no room for the padding.
    const Bytes tooLong(126, 1);
    // 126 bytes are above the limit of 117, so this is reported as a general error and not as a
    // wrong signature.
    EXPECT_EQ(key->VerifyPkcs1(signature.data(), signature.size(), tooLong.data(), tooLong.size()), CKR_GENERAL_ERROR);
}

TEST_F(AsymKeyObjectsTest, ModulusAbove512BytesIsRefused)
{
    Bytes modulus(513, 0xFF);
    const Bytes e = Hex("010001");
    auto key = Public(modulus, e);
    const CK_MECHANISM mechanism{CKM_RSA_X_509, nullptr, 0};
    EXPECT_EQ(key->CryptInit(&mechanism), CKR_KEY_SIZE_RANGE);
    // A refused CryptInit leaves no usable modulus length behind.
    EXPECT_EQ(key->GetModulusLength(), 0u);

    const opensslpeer::RsaKey k = opensslpeer::GenerateRsa(1024);
    auto big = Private(k);
    // The key starts out valid and only its modulus is replaced, so the oversized modulus is what
    // both calls below have to refuse.
    ASSERT_EQ(big->SetAttributeValue(CKA_MODULUS, modulus.data(), modulus.size()), CKR_OK);
    // Larger than the 513-byte modulus, so a refusal cannot come from too little room.
    Bytes out(600);
    CK_ULONG length = out.size();
    EXPECT_FALSE(big->PrivateOperationPadded(e.data(), e.size(), out.data(), &length));
    EXPECT_FALSE(big->SignPkcs1(e.data(), e.size(), out.data(), &length));

    // 512 bytes still pass the size check.
    modulus.resize(512);
    auto largest = Public(modulus, e);
    EXPECT_EQ(largest->CryptInit(&mechanism), CKR_OK);
    EXPECT_EQ(largest->GetModulusLength(), 512u);
}

TEST_F(AsymKeyObjectsTest, TokenKeysSignOnTheTokenWithTheBlockPaddedHere)
{
    // The fake token lists CKM_RSA_PKCS in hardware and CKM_RSA_X_509 not.
    ASSERT_FALSE(token_.IsMechanismInHardware(CKM_RSA_X_509));
    const opensslpeer::RsaKey k = opensslpeer::GenerateRsa(1024);
    token_.cardKey = k.key.get();
    const CK_BBOOL yes = CK_TRUE;
    const uint8_t file = 1;
    // Carries only public values, so a valid signature can come only from the token's private
    // operation.
    auto key = Make<CP11Obj_RSAPrvKey>({Attr(CKA_TOKEN, &yes, 1), Attr(CKA_MODULUS, k.n.data(), k.n.size()),
                                        Attr(CKA_PUBLIC_EXPONENT, k.e.data(), k.e.size())});
    key->SetKeyFileIndex(file);
    const std::string message = "token signs";
    const Bytes digestInfo = Sha1DigestInfo(message);
    const Bytes signature = Sign(*key, digestInfo);
    EXPECT_TRUE(opensslpeer::RsaVerify(k.key.get(), "SHA1", Bytes(message.begin(), message.end()), signature));
    EXPECT_EQ(token_.lastPrivateInput.size(), 128u);
    // The token gets a full 128-byte block that already begins with the PKCS#1 signature padding,
    // so the padding was added before the call.
    EXPECT_EQ(Bytes(token_.lastPrivateInput.begin(), token_.lastPrivateInput.begin() + 3), Hex("0001FF"));
    // The token's own padding operation stays unused even though it lists CKM_RSA_PKCS in
    // hardware.
    EXPECT_EQ(std::count(token_.calls.begin(), token_.calls.end(), "RsaPkcsPrivateOperation"), 0);

    // The raw operation needs the token's raw mechanism; the padded one pads here.
    Bytes out(128);
    CK_ULONG length = out.size();
    EXPECT_FALSE(key->PrivateOperation(token_.lastPrivateInput.data(), 128, out.data(), &length));
    // With the raw mechanism now listed as hardware, the call that was just refused goes through.
    token_.AddMechanism(CKM_RSA_X_509, 512, 2048, CKF_HW | CKF_SIGN);
    EXPECT_TRUE(key->PrivateOperation(token_.lastPrivateInput.data(), 128, out.data(), &length));
    EXPECT_EQ(out, signature);
    const Bytes data = Hex("0102");
    length = out.size();
    EXPECT_TRUE(key->PrivateOperationPadded(data.data(), data.size(), out.data(), &length));
    EXPECT_EQ(Bytes(token_.lastPrivateInput.end() - 3, token_.lastPrivateInput.end()), Hex("000102"));
    // This padding is zeros on the left, not PKCS#1: two data bytes in a 128-byte block leave 126
    // zeros.
    EXPECT_EQ(std::count(token_.lastPrivateInput.begin(), token_.lastPrivateInput.end(), 0), 126);
}

TEST_F(AsymKeyObjectsTest, SessionKeysRefuseWhatOnlyATokenKeyDoes)
{
    const opensslpeer::RsaKey k = opensslpeer::GenerateRsa(1024);
    auto key = Private(k);
    const CK_MECHANISM mechanism{CKM_SM2_SIGN_VERIFY, nullptr, 0};
    const Bytes data(32, 7);
    Bytes out(128);
    CK_ULONG length = out.size();
    EXPECT_NE(key->SignWithTokenHash(&mechanism, data.data(), data.size(), out.data(), &length), CKR_OK);
    EXPECT_EQ(key->DecryptSm2(data.data(), data.size(), out.data(), &length), CKR_KEY_HANDLE_INVALID);
    const Bytes point(65, 4);
    // The point has its full 65 bytes but the key is not a token key, and that alone gets it
    // refused.
    auto publicKey = Make<CP11Obj_RSAPubKey>({Attr(CKA_MODULUS, point.data(), point.size())});
    EXPECT_EQ(publicKey->EncryptSm2(data.data(), data.size(), out.data(), &length), CKR_KEY_HANDLE_INVALID);
    const CK_BBOOL yes = CK_TRUE;
    // Now a token key, but with only 64 of the 65 point bytes.
    auto shortPoint = Make<CP11Obj_RSAPubKey>({Attr(CKA_TOKEN, &yes, 1), Attr(CKA_MODULUS, point.data(), 64)});
    EXPECT_EQ(shortPoint->EncryptSm2(data.data(), data.size(), out.data(), &length), CKR_DATA_INVALID);
    slot_.token = nullptr;
    // The same short point gives another error once the token is gone, so the token is looked for
    // before the point's length is checked.
    EXPECT_EQ(shortPoint->EncryptSm2(data.data(), data.size(), out.data(), &length), CKR_DEVICE_REMOVED);
}

TEST_F(AsymKeyObjectsTest, ImportedPrivateKeyReachesTheTokenAtItsWidthsAndLeavesNothingBehind)
{
    const opensslpeer::RsaKey k = opensslpeer::GenerateRsa(1024);
    const CK_BBOOL yes = CK_TRUE;
    const CK_KEY_TYPE rsa = CKK_RSA;
    // A coefficient the library's check refuses, given short: the key goes
    // over as it came, the short value widened.
    const Bytes shortCoefficient = Hex("05");
    // Two leading zeros make the exponent 130 bytes long. The token must still get it at 128,
    // equal to k.d, so the surplus zeros have to be dropped.
    const Bytes paddedD = [&] {
        Bytes d = k.d;
        d.insert(d.begin(), 2, 0);
        return d;
    }();
    auto key = Private(k);
    std::vector<CK_ATTRIBUTE> t = {Attr(CKA_TOKEN, &yes, 1), Attr(CKA_KEY_TYPE, &rsa, sizeof rsa),
                                   Attr(CKA_PRIVATE_EXPONENT, paddedD.data(), paddedD.size()),
                                   Attr(CKA_COEFFICIENT, shortCoefficient.data(), shortCoefficient.size())};
    ASSERT_EQ(key->SetAttributesAndStore(t.data(), t.size()), CKR_OK);
    ASSERT_EQ(token_.imports, 1);
    // The first import takes key file 0, and the key keeps that index both as a member and as a
    // one-byte attribute.
    EXPECT_EQ(token_.imported.index, 0);
    EXPECT_EQ(key->GetKeyFileIndex(), 0);
    EXPECT_EQ(Value(*key, CKA_KEY_FILE_INDEX), Hex("00"));
    EXPECT_EQ(token_.imported.bits, 1024u);
    EXPECT_EQ(token_.imported.n, k.n);
    EXPECT_EQ(token_.imported.e, Hex("010001"));
    EXPECT_EQ(token_.imported.d, k.d);
    EXPECT_EQ(token_.imported.p, k.p);
    EXPECT_EQ(token_.imported.dq, k.dq);
    // The coefficient's place is 64 bytes, half the modulus, and the number is big-endian: 05
    // becomes 63 zeros followed by 05.
    Bytes widened(64, 0);
    widened.back() = 5;
    EXPECT_EQ(token_.imported.qinv, widened);
    // Once the token has the key, the object must hold no private part any more.
    for (CK_ATTRIBUTE_TYPE type : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2,
                                   CKA_COEFFICIENT})
        EXPECT_TRUE(Value(*key, type).empty()) << type;
    ASSERT_EQ(key->SetHandle(0x8001), CKR_OK);
    const uint8_t *record = nullptr;
    CK_ULONG recordLength = 0;
    ASSERT_TRUE(key->Serialise(&record, &recordLength, 0));
    CK_ATTRIBUTE found{};
    // The record leaves out even the public values. It keeps the key file index, from which a
    // later load finds them on the token.
    for (CK_ATTRIBUTE_TYPE type : {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1})
        EXPECT_FALSE(CP11ObjBase::FindInRecord(record, recordLength, type, &found)) << type;
    EXPECT_TRUE(CP11ObjBase::FindInRecord(record, recordLength, CKA_KEY_FILE_INDEX, &found));

    // A key the library accepts gets its private exponent made again, at the
    // modulus length; a value wider than its place is refused.
    auto good = Private(k);
    // Passes only the first two entries, CKA_TOKEN and CKA_KEY_TYPE, so the key keeps the exponent
    // and coefficient that OpenSSL made.
    ASSERT_EQ(good->SetAttributesAndStore(t.data(), 2), CKR_OK);
    EXPECT_EQ(token_.imported.index, 1);
    // Only the length is compared, since an RSA key can have more than one valid private exponent
    // and a remade one may differ from k.d.
    EXPECT_EQ(token_.imported.d.size(), 128u);
    EXPECT_EQ(token_.imported.qinv, k.qinv);
    // One byte wider than the 64 a prime of a 1024-bit key may take, with no leading zero to drop.
    Bytes wide(65, 1);
    auto refused = Private(k);
    std::vector<CK_ATTRIBUTE> wideTemplate = {t[0], t[1], Attr(CKA_PRIME_1, wide.data(), wide.size())};
    EXPECT_EQ(refused->SetAttributesAndStore(wideTemplate.data(), wideTemplate.size()), CKR_TEMPLATE_INCONSISTENT);
    // Still 2, so the key was refused before anything reached the token.
    EXPECT_EQ(token_.imports, 2);
    // The refused key has lost its private parts too, not only the one that was too wide.
    EXPECT_TRUE(Value(*refused, CKA_PRIME_2).empty());
}

TEST_F(AsymKeyObjectsTest, TokenKeysLoadTheirPublicValuesFromTheKeyFile)
{
    // An SM2 public key's record: class, key type, key file.
    auto stored = Make<CP11Obj_RSAPubKey>();
    const CK_BBOOL yes = CK_TRUE;
    const CK_KEY_TYPE sm2 = CKK_SM2;
    const uint8_t file = 2;
    const Bytes id = Hex("010203");
    std::vector<CK_ATTRIBUTE> t = {Attr(CKA_TOKEN, &yes, 1), Attr(CKA_KEY_TYPE, &sm2, sizeof sm2),
                                   Attr(CKA_KEY_FILE_INDEX, &file, 1), Attr(CKA_ID, id.data(), id.size())};
    ASSERT_EQ(stored->SetAttributes(t.data(), t.size()), CKR_OK);
    stored->RefreshFlags();
    ASSERT_EQ(stored->SetHandle(5), CKR_OK);
    ASSERT_EQ(stored->MakeContainerName(), CKR_OK);
    const Bytes name = Value(*stored, CKA_CONTAINER_NAME);
    // 40 hex digits and a closing zero byte.
    ASSERT_EQ(name.size(), 41u);
    EXPECT_EQ(std::string(name.begin(), name.end() - 1), "7037807198C22A7D2B0807371D763779A84FDFCF");
    EXPECT_EQ(name.back(), 0);

    const uint8_t *bytes = nullptr;
    CK_ULONG length = 0;
    ASSERT_TRUE(stored->Serialise(&bytes, &length, 0));
    const Bytes record(bytes, bytes + length);

    token_.sm2Point = Bytes(65, 0xAB);
    token_.sm2Point[0] = 0x04;
    PresentStore store;
    // Load needs the slot to have a store; the same record is refused below once it is taken away.
    slot_.store = &store;
    auto loaded = Make<CP11Obj_RSAPubKey>();
    ASSERT_EQ(loaded->Load(true, record.data(), record.size()), CKR_OK);
    EXPECT_EQ(loaded->GetKeyFileIndex(), 2);
    // For an SM2 key CKA_MODULUS holds the public point. The record was made from a key without
    // one, so the value must have been read from the token.
    EXPECT_EQ(Value(*loaded, CKA_MODULUS), token_.sm2Point);
    // 65 bytes of point, times 8.
    EXPECT_EQ(loaded->GetAttr(CKA_MODULUS_BITS)->GetULong(), 520u);
    EXPECT_TRUE(loaded->GetAttr(CKA_TRUSTED)->GetBool());
    // The stored key had its container name before it was serialised, but the loaded key does not
    // get it from the record.
    EXPECT_TRUE(Value(*loaded, CKA_CONTAINER_NAME).empty());

    // No key file to read without a store.
    slot_.store = nullptr;
    auto orphan = Make<CP11Obj_RSAPubKey>();
    EXPECT_EQ(orphan->Load(true, record.data(), record.size()), CKR_DEVICE_REMOVED);
}

TEST_F(AsymKeyObjectsTest, KeySpecFollowsTheUsageFlag)
{
    const CK_BBOOL no = CK_FALSE;
    // With the default attributes the private key gives 2 and the public key 1; turning off
    // CKA_DECRYPT or CKA_ENCRYPT moves them to 5 and 4.
    EXPECT_EQ(Make<CP11Obj_RSAPrvKey>()->GetKeySpec(), 2u);
    EXPECT_EQ(Make<CP11Obj_RSAPrvKey>({Attr(CKA_DECRYPT, &no, 1)})->GetKeySpec(), 5u);
    EXPECT_EQ(Make<CP11Obj_RSAPubKey>()->GetKeySpec(), 1u);
    EXPECT_EQ(Make<CP11Obj_RSAPubKey>({Attr(CKA_ENCRYPT, &no, 1)})->GetKeySpec(), 4u);
}

} // namespace
