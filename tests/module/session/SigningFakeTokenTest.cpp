// Which signing path a key takes, with a fake token of a chosen type that
// records what it is asked: only a token key of a banking token has the
// token hash, every other key is hashed in the module; raw signing with a
// banking token key is refused; SM2 signs Z || data over the signing key's
// own public point and returns the token's r || s as minimal DER.
#include <cstring>

#include "SessionTestSupport.h"
#include "drivers/banking/CBankingToken.h"
#include "drivers/DigestInfoPrefixes.h"
#include "objects/CP11Obj_RSAPrvKey.h"
#include "objects/CP11Obj_RSAPubKey.h"
#include "objects/CSHA256Obj.h"
#include "session/Sm2Signature.h"

using namespace sessiontest;

namespace {

using Bytes = std::vector<uint8_t>;
// In bytes, a 1024-bit RSA modulus. It is also the length of the fake's default signature and of
// the padded block it receives.
constexpr CK_ULONG kModulusLength = 128;

// Answers the signing commands with chosen bytes and keeps their input.
class SigningFakeToken : public fake::FakeToken {
public:
    using FakeToken::FakeToken;

    // Holds the input of the latest Sign only. A test that signs twice clears it in between, so
    // that an old record cannot satisfy the second check.
    Bytes signInput;
    CK_MECHANISM_TYPE signMechanism = 0;
    // What Sign returns. The RSA tests use this default of one modulus length; the SM2 test
    // replaces it with a 64-byte r || s.
    Bytes signAnswer = Bytes(kModulusLength, 0x42);
    Bytes rawInput;

    CK_RV Sign(const CK_MECHANISM *mechanism, uint8_t, uint64_t, const uint8_t *data, uint64_t length, uint8_t *out,
               uint64_t *outLength, bool) override
    {
        // The call and its input are recorded before the size check, so a call refused for a short
        // buffer shows up too.
        calls.push_back("Sign");
        signMechanism = mechanism->mechanism;
        signInput.assign(data, data + length);
        if (*outLength < signAnswer.size())
            return CKR_BUFFER_TOO_SMALL;
        std::memcpy(out, signAnswer.data(), signAnswer.size());
        *outLength = signAnswer.size();
        return CKR_OK;
    }
    CK_RV RsaPrivateOperation(uint8_t, const uint8_t *in, uint64_t length, uint8_t *out,
                              uint64_t *outLength) override
    {
        calls.push_back("RsaPrivateOperation");
        // Keeps the block as the module padded it, which lets a test look inside the padding.
        rawInput.assign(in, in + length);
        // The filler differs from the 0x42 of signAnswer, so the result shows which of the two
        // commands produced it.
        std::memset(out, 0x24, length);
        *outLength = length;
        return CKR_OK;
    }
};

// Builds private and public keys for RSA and SM2 alike. For an SM2 key the modulus attribute
// carries the public point.
template <typename Key>
std::shared_ptr<Key> MakeKey(CK_SLOT_ID slot, bool token, CK_KEY_TYPE type, const Bytes &modulus, const Bytes &id,
                             CK_OBJECT_HANDLE handle)
{
    // Only a token key gets a key file number; kNoKeyFile marks one that lives in the module.
    // CKA_TOKEN below is set from the same argument so that the two agree.
    auto key = std::make_shared<Key>(slot, token ? 1 : CP11AsymKeyObj::kNoKeyFile);
    EXPECT_EQ(key->InitDefaultAttributes(), CKR_OK);
    CK_BBOOL isToken = token ? CK_TRUE : CK_FALSE;
    const Bytes exponent = {0x01, 0x00, 0x01};
    CK_ATTRIBUTE attributes[] = {
        {CKA_TOKEN, &isToken, 1},
        {CKA_KEY_TYPE, &type, sizeof type},
        {CKA_MODULUS, const_cast<uint8_t *>(modulus.data()), modulus.size()},
        {CKA_PUBLIC_EXPONENT, const_cast<uint8_t *>(exponent.data()), exponent.size()},
        {CKA_ID, const_cast<uint8_t *>(id.data()), id.size()},
    };
    EXPECT_EQ(key->SetAttributes(attributes, 5), CKR_OK);
    key->RefreshFlags();
    // The handle is chosen by the caller because the SM2 test depends on the order of the handles.
    EXPECT_EQ(key->SetHandle(handle), CKR_OK);
    return key;
}

// SetUp stands in for the base version instead of extending it, since the factory must create a
// SigningFakeToken. TearDown is still the base's and undoes the override and the plugging.
class SigningPaths : public SessionFixture {
protected:
    void SetUp() override
    {
        // Must be installed before C_Initialize, because the monitor thread may call the factory
        // as soon as it sees the device.
        TokenDriverFactory::Override([this](uint32_t, CSlot *slot, const std::string &name, bool) {
            auto token = std::make_unique<SigningFakeToken>(slot, name);
            token->useDeviceLock = true;
            token->files[0xA001] = storetest::MakeIndex();
            // Plain pointers to a token that the returned unique_ptr owns. They are good only
            // while the slot keeps its driver.
            signer_ = token.get();
            token_ = token.get();
            return std::unique_ptr<CTokenBase>(std::move(token));
        });
        ASSERT_EQ(C_GetFunctionList(&p11_), CKR_OK);
        ASSERT_EQ(emulator_.Plug("k7", "5b"), "0000005b");
        ASSERT_EQ(p11_->C_Initialize(nullptr), CKR_OK);
        ASSERT_TRUE(WaitForDriver(true)) << "the slot never attached the plugged token";
        // Takes the driver's lock once, so that the test's use of signer_ is ordered after the
        // attach on the monitor's thread.
        static_cast<void>(Slot()->ShareToken());
        session_ = Open(kRw);
        // A real login keeps the PIN that C_SignFinal verifies again.
        CK_UTF8CHAR pin[] = {'1', '2', '3', '4', '5', '6'};
        ASSERT_EQ(p11_->C_Login(session_, CKU_USER, pin, sizeof pin), CKR_OK);
    }
    // A private key of the slot, its handle.
    CK_OBJECT_HANDLE AddKey(const std::shared_ptr<CP11ObjBase> &key)
    {
        // The object list is changed under the slot lock, which the monitor's thread and the entry
        // points also have to respect.
        CSlot *slot = Slot();
        EXPECT_EQ(slot->Lock(), CKR_OK);
        SlotLockHolder hold(slot);
        EXPECT_TRUE(slot->AddObject(key));
        return key->GetHandle();
    }
    CK_OBJECT_HANDLE AddRsaKey(bool token, CK_OBJECT_HANDLE handle)
    {
        // The modulus is 128 bytes of 0xC5 and not a real key. That is enough because the fake
        // answers the private operation without any arithmetic.
        return AddKey(MakeKey<CP11Obj_RSAPrvKey>(kSlot, token, CKK_RSA, Bytes(kModulusLength, 0xC5), {1}, handle));
    }
    CK_RV Sign(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const Bytes &data, Bytes *signature)
    {
        CK_MECHANISM mechanism{type, nullptr, 0};
        // A refused set-up is returned at once, so a test sees the code of C_SignInit and C_Sign
        // is not called.
        CK_RV rv = p11_->C_SignInit(session_, &mechanism, key);
        if (rv != CKR_OK)
            return rv;
        // Twice the longest signature used here, then cut to the length reported, so a test can
        // compare the whole vector.
        CK_ULONG length = 256;
        signature->resize(length);
        rv = p11_->C_Sign(session_, const_cast<uint8_t *>(data.data()), data.size(), signature->data(), &length);
        signature->resize(length);
        return rv;
    }

    SigningFakeToken *signer_ = nullptr;
    CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
    // 50 bytes, which the multi-part test splits into 20 and 30.
    const Bytes data_ = Bytes(50, 0x61);
};

Bytes Sha256DigestInfo(const Bytes &data)
{
    Bytes info(std::begin(kSha256DigestInfo), std::end(kSha256DigestInfo));
    CSHA256Obj sha;
    sha.Init();
    sha.Update(data.data(), static_cast<uint32_t>(data.size()));
    // Grown before Final takes a pointer into it, as a resize may move the buffer. The hash then
    // lands directly behind the prefix.
    info.resize(info.size() + 32);
    sha.Final(info.data() + sizeof kSha256DigestInfo);
    return info;
}

TEST_F(SigningPaths, OnlyABankingTokenKeyTakesTheTokensHash)
{
    signer_->tokenType = CBankingToken::kDeviceType;
    const CK_OBJECT_HANDLE tokenKey = AddRsaKey(true, 0x7001);
    Bytes signature;
    ASSERT_EQ(Sign(CKM_SHA256_RSA_PKCS, tokenKey, data_, &signature), CKR_OK);
    EXPECT_EQ(signer_->signMechanism, CKM_SHA256_RSA_PKCS);
    EXPECT_EQ(signer_->signInput, data_);
    // The token's answer must come through unchanged, with no padding or encoding added by the
    // module.
    EXPECT_EQ(signature, signer_->signAnswer);

    // Multi-part: the token gets all the parts' data.
    signer_->signInput.clear();
    CK_MECHANISM sha1{CKM_SHA1_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(p11_->C_SignInit(session_, &sha1, tokenKey), CKR_OK);
    ASSERT_EQ(p11_->C_SignUpdate(session_, const_cast<uint8_t *>(data_.data()), 20), CKR_OK);
    ASSERT_EQ(p11_->C_SignUpdate(session_, const_cast<uint8_t *>(data_.data()) + 20, 30), CKR_OK);
    // 128, left over from the signature above, which is exactly the room the fake's answer needs.
    CK_ULONG length = signature.size();
    ASSERT_EQ(p11_->C_SignFinal(session_, signature.data(), &length), CKR_OK);
    EXPECT_EQ(signer_->signMechanism, CKM_SHA1_RSA_PKCS);
    // The 20 and 30 bytes must arrive joined and unhashed in a single input, so the module has to
    // collect the parts until C_SignFinal.
    EXPECT_EQ(signer_->signInput, data_);

    // SHA-512 the token does not hash: the module builds the DigestInfo.
    signer_->calls.clear();
    ASSERT_EQ(Sign(CKM_SHA512_RSA_PKCS, tokenKey, data_, &signature), CKR_OK);
    // No Sign command was recorded although the call succeeded, so the hashing was not left to the
    // token.
    EXPECT_EQ(std::count(signer_->calls.begin(), signer_->calls.end(), "Sign"), 0);
}

TEST_F(SigningPaths, AFirstModelTokenKeyIsHashedInTheModule)
{
    // tokenType keeps the fake's default here; that is the only difference from the banking case
    // above, where the same key and mechanism reach Sign.
    const CK_OBJECT_HANDLE tokenKey = AddRsaKey(true, 0x7001);
    Bytes signature;
    ASSERT_EQ(Sign(CKM_SHA256_RSA_PKCS, tokenKey, data_, &signature), CKR_OK);
    EXPECT_EQ(std::count(signer_->calls.begin(), signer_->calls.end(), "Sign"), 0);
    // 00 01 FF..FF 00 DigestInfo, on the token's raw operation.
    const Bytes info = Sha256DigestInfo(data_);
    ASSERT_EQ(signer_->rawInput.size(), kModulusLength);
    // Compared from the end because the padding in front fills whatever is left: 128 - 51 - 3 = 74
    // bytes of FF for a 51-byte SHA-256 DigestInfo.
    EXPECT_EQ(Bytes(signer_->rawInput.end() - info.size(), signer_->rawInput.end()), info);
    EXPECT_EQ(signer_->rawInput[0], 0x00);
    EXPECT_EQ(signer_->rawInput[1], 0x01);
}

TEST_F(SigningPaths, RawSigningWithABankingTokenKeyIsRefusedAtBothSetUps)
{
    const CK_OBJECT_HANDLE tokenKey = AddRsaKey(true, 0x7001);
    CK_MECHANISM raw{CKM_RSA_X_509, nullptr, 0};
    signer_->tokenType = CBankingToken::kDeviceType;
    EXPECT_EQ(p11_->C_SignInit(session_, &raw, tokenKey), CKR_MECHANISM_INVALID);
    EXPECT_EQ(p11_->C_SignRecoverInit(session_, &raw, tokenKey), CKR_MECHANISM_INVALID);
    // The same key and mechanism are accepted once the type changes, so the refusal comes from the
    // token's type, and the refused set-ups left no operation active.
    signer_->tokenType = 4;
    EXPECT_EQ(p11_->C_SignInit(session_, &raw, tokenKey), CKR_OK);
}

Bytes Point(uint8_t fill)
{
    // The fill byte tells one key's point from another's: a Z computed over the wrong point gives
    // a different input to the token.
    Bytes point(kSm2PointLength, fill);
    point[0] = 0x04;
    return point;
}

TEST_F(SigningPaths, Sm2SignsOverItsOwnPairsPointAsMinimalDer)
{
    // An unpaired SM2 public key first in handle order, then the pair.
    AddKey(MakeKey<CP11Obj_RSAPubKey>(kSlot, true, CKK_SM2, Point(0x11), {9}, 0x7001));
    // The pair shares the CKA_ID {2} and the point. Taking the first SM2 public key instead would
    // pick ID {9} and hash the 0x11 point.
    AddKey(MakeKey<CP11Obj_RSAPubKey>(kSlot, true, CKK_SM2, Point(0x22), {2}, 0x7002));
    const CK_OBJECT_HANDLE key = AddKey(MakeKey<CP11Obj_RSAPrvKey>(kSlot, true, CKK_SM2, Point(0x22), {2}, 0x7003));
    const auto integer = [](Bytes head, size_t fill, uint8_t value) {
        head.insert(head.end(), fill, value);
        return head;
    };
    Bytes leadingZeros(64, 0x33);
    // r now begins with two zero bytes and s with one, so their minimal forms are 30 and 31 bytes
    // long.
    leadingZeros[0] = leadingZeros[1] = leadingZeros[32] = 0;
    // The sequence length is (2 + 30) + (2 + 31) = 65 = 0x41.
    Bytes zerosDer = {0x30, 0x41};
    for (const Bytes &part : {integer({0x02, 0x1E}, 30, 0x33), integer({0x02, 0x1F}, 31, 0x33)})
        zerosDer.insert(zerosDer.end(), part.begin(), part.end());
    // 0x9C has its top bit set, so each integer takes a leading 00 and is 33 (0x21) bytes long: 2
    // * (2 + 33) = 70 = 0x46.
    Bytes highDer = {0x30, 0x46};
    for (int i = 0; i < 2; ++i) {
        const Bytes part = integer({0x02, 0x21, 0x00}, 32, 0x9C);
        highDer.insert(highDer.end(), part.begin(), part.end());
    }
    const struct {
        const char *name;
        Bytes rs;
        Bytes der;
    } cases[] = {{"leading zeros", leadingZeros, zerosDer}, {"high bits", Bytes(64, 0x9C), highDer}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        signer_->signAnswer = c.rs;
        Bytes signature;
        ASSERT_EQ(Sign(CKM_SM2_SM3_SIGN_VERIFY, key, data_, &signature), CKR_OK);
        EXPECT_EQ(signature, c.der);
        Bytes z(32);
        ASSERT_TRUE(Sm2ComputeZ(Point(0x22).data(), kSm2PointLength, kSm2DefaultId, 16, z.data()));
        // The token must receive the 32 bytes of Z followed by the 50 bytes of data, 82 in all,
        // and not a finished hash.
        Bytes expected = z;
        expected.insert(expected.end(), data_.begin(), data_.end());
        EXPECT_EQ(signer_->signInput, expected);
    }
    // The length query answers 128.
    CK_MECHANISM sm2{CKM_SM2_SM3_SIGN_VERIFY, nullptr, 0};
    ASSERT_EQ(p11_->C_SignInit(session_, &sm2, key), CKR_OK);
    CK_ULONG length = 0;
    EXPECT_EQ(p11_->C_Sign(session_, const_cast<uint8_t *>(data_.data()), data_.size(), nullptr, &length), CKR_OK);
    // A fixed upper figure and not the real size, which is known only once r and s are: the DER
    // form takes at most 72 bytes.
    EXPECT_EQ(length, kSm2SignatureQueryLength);
}

} // namespace
