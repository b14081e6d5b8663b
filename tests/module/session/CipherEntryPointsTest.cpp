// The encryption and decryption entry points on a slot whose driver is a
// fake token: missing arguments, empty data and the login rule of the data
// calls, which a client library cannot pass or reach.
#include <cstring>
#include <vector>

#include "module/session/SessionTestSupport.h"

namespace {

using namespace sessiontest;
using Bytes = std::vector<uint8_t>;

// Every test starts with one read-write session, a user login and one 16-byte AES key. The
// template names no CKA_PRIVATE, yet the login tests below expect CKR_USER_NOT_LOGGED_IN with this
// key, so they rest on a secret key being private when the template is silent.
class CipherEntryPoints : public SessionFixture {
protected:
    void SetUp() override
    {
        // The base set-up has to run first, since p11_ and the login state used below are
        // inherited from it.
        SessionFixture::SetUp();
        SetLogin(kLoginUser);
        session_ = Open(kRw);
        const CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        const CK_KEY_TYPE type = CKK_AES;
        const Bytes value(16, 0x42);
        // CKA_TOKEN false makes the key a session object: it belongs to session_ and ends with it,
        // so no test has to destroy it.
        CK_BBOOL no = CK_FALSE;
        CK_ATTRIBUTE attributes[] = {
            {CKA_CLASS, const_cast<CK_OBJECT_CLASS *>(&cls), sizeof cls},
            {CKA_KEY_TYPE, const_cast<CK_KEY_TYPE *>(&type), sizeof type},
            {CKA_VALUE, const_cast<uint8_t *>(value.data()), value.size()},
            {CKA_TOKEN, &no, sizeof no},
        };
        ASSERT_EQ(p11_->C_CreateObject(session_, attributes, 4, &key_), CKR_OK);
    }
    // Sets up either direction with the shared key. ECB takes no parameter, so its length is 0 and
    // the pointer to iv_ does not count; the CBC mechanisms get the full 16 bytes.
    CK_RV Init(bool encrypt, CK_MECHANISM_TYPE type)
    {
        CK_MECHANISM mechanism{type, iv_, type == CKM_AES_ECB ? 0ul : sizeof iv_};
        return encrypt ? p11_->C_EncryptInit(session_, &mechanism, key_) : p11_->C_DecryptInit(session_, &mechanism, key_);
    }
    // Has to stay zero: CBC xors the first plaintext block with the IV, so only a zero IV makes
    // that block encrypt as it would under ECB. EmptyData relies on this.
    uint8_t iv_[16] = {};
    CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE key_ = CK_INVALID_HANDLE;
};

// A refused argument must cost the caller nothing: after each row of bad calls the same operation
// is completed with good arguments, without a new set-up.
TEST_F(CipherEntryPoints, NullPointersAreArgumentsBad)
{
    uint8_t data[32] = {}, out[48] = {};
    CK_ULONG length = sizeof out;
    EXPECT_EQ(p11_->C_EncryptInit(session_, nullptr, key_), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11_->C_DecryptInit(session_, nullptr, key_), CKR_ARGUMENTS_BAD);

    ASSERT_EQ(Init(true, CKM_AES_CBC_PAD), CKR_OK);
    // The length pointer is needed even with an output buffer, because it carries the buffer's
    // size in and the result's size out.
    EXPECT_EQ(p11_->C_Encrypt(session_, data, 16, out, nullptr), CKR_ARGUMENTS_BAD);
    // Null data is refused here because the length says 16 bytes. With a length of 0 the same
    // pointer is accepted, as EmptyData shows.
    EXPECT_EQ(p11_->C_Encrypt(session_, nullptr, 16, out, &length), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11_->C_EncryptUpdate(session_, data, 16, out, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11_->C_EncryptUpdate(session_, nullptr, 16, out, &length), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11_->C_EncryptFinal(session_, out, nullptr), CKR_ARGUMENTS_BAD);
    // None of them ended the operation.
    length = sizeof out;
    EXPECT_EQ(p11_->C_Encrypt(session_, data, 16, out, &length), CKR_OK);
    // The 16 data bytes fill one block exactly, so the padding adds a whole second one: 16 + 16 =
    // 32.
    EXPECT_EQ(length, 32u);

    ASSERT_EQ(Init(false, CKM_AES_CBC_PAD), CKR_OK);
    EXPECT_EQ(p11_->C_Decrypt(session_, out, 32, data, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11_->C_Decrypt(session_, nullptr, 32, data, &length), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11_->C_DecryptUpdate(session_, out, 32, data, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11_->C_DecryptUpdate(session_, nullptr, 32, data, &length), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11_->C_DecryptFinal(session_, data, nullptr), CKR_ARGUMENTS_BAD);
    // length is both input and output, so it is set to the real size of the buffer before the call
    // that must succeed.
    length = sizeof data;
    EXPECT_EQ(p11_->C_Decrypt(session_, out, 32, data, &length), CKR_OK);
    // Of the 32 decrypted bytes the last 16 are padding and are removed.
    EXPECT_EQ(length, 16u);
}

TEST_F(CipherEntryPoints, EmptyData)
{
    uint8_t out[16] = {};
    CK_ULONG length = sizeof out;
    // Padding alone: one whole block of 16 bytes of 0x10.
    ASSERT_EQ(Init(true, CKM_AES_CBC_PAD), CKR_OK);
    // A null pointer with length 0 is empty input, not a missing argument.
    ASSERT_EQ(p11_->C_Encrypt(session_, nullptr, 0, out, &length), CKR_OK);
    ASSERT_EQ(length, 16u);
    Bytes padBlock(out, out + 16);
    // Decrypting with CKM_AES_CBC_PAD would strip the padding and leave nothing to look at; ECB
    // returns the raw block.
    ASSERT_EQ(Init(false, CKM_AES_ECB), CKR_OK);
    uint8_t plain[16] = {};
    length = sizeof plain;
    ASSERT_EQ(p11_->C_Decrypt(session_, padBlock.data(), 16, plain, &length), CKR_OK);
    EXPECT_EQ(Bytes(plain, plain + 16), Bytes(16, 0x10)) << "with a zero IV the ECB decryption shows the pad";

    // Nothing to encrypt without padding gives nothing and keeps the
    // operation; updates of nothing give nothing.
    ASSERT_EQ(Init(true, CKM_AES_ECB), CKR_OK);
    length = sizeof out;
    EXPECT_EQ(p11_->C_Encrypt(session_, nullptr, 0, out, &length), CKR_OK);
    EXPECT_EQ(length, 0u);
    length = sizeof out;
    EXPECT_EQ(p11_->C_EncryptUpdate(session_, nullptr, 0, out, &length), CKR_OK);
    EXPECT_EQ(length, 0u);
    length = sizeof out;
    EXPECT_EQ(p11_->C_EncryptFinal(session_, out, &length), CKR_OK);
    // The first final call ended the operation although it gave no bytes, so a second one finds
    // none.
    EXPECT_EQ(p11_->C_EncryptFinal(session_, out, &length), CKR_OPERATION_NOT_INITIALIZED);
}

// Bad ciphertext must give an error and not a success with zero bytes. Padded data holds at least
// one block, so even 0 bytes are refused there, while ECB without padding accepts 0 as a multiple
// of 16.
TEST_F(CipherEntryPoints, ACiphertextShorterThanABlockIsNoEmptyPlaintext)
{
    uint8_t data[16] = {}, out[16] = {};
    struct Case {
        CK_MECHANISM_TYPE type;
        CK_ULONG length;
        CK_RV rv;
    } cases[] = {
        {CKM_AES_CBC_PAD, 5, CKR_DATA_LEN_RANGE},
        {CKM_AES_CBC_PAD, 0, CKR_DATA_LEN_RANGE},
        {CKM_AES_ECB, 5, CKR_DATA_LEN_RANGE},
        {CKM_AES_CBC, 15, CKR_DATA_LEN_RANGE},
        // Unpadded, nothing decrypts to nothing.
        {CKM_AES_ECB, 0, CKR_OK},
    };
    for (const Case &c : cases) {
        // The set-up has to succeed on each pass, so a refused decryption in the pass before must
        // not stay behind and block it.
        ASSERT_EQ(Init(false, c.type), CKR_OK);
        CK_ULONG length = sizeof out;
        EXPECT_EQ(p11_->C_Decrypt(session_, c.length ? data : nullptr, c.length, out, &length), c.rv)
            << c.type << " of " << c.length << " bytes";
        // The length goes from 16 to 0 on a refusal too, so a caller who overlooks the return code
        // is not told that plaintext was written.
        EXPECT_EQ(length, 0u);
    }
}

// The login is checked at each data call and not just at set-up: an operation begun as the user is
// refused in the public state and can be finished once the user is back.
TEST_F(CipherEntryPoints, APrivateKeyNeedsTheUserForEveryPart)
{
    uint8_t data[16] = {}, out[16] = {};
    CK_ULONG length = sizeof out;
    ASSERT_EQ(Init(true, CKM_AES_ECB), CKR_OK);
    SetLogin(kLoginPublic);
    EXPECT_EQ(p11_->C_Encrypt(session_, data, 16, out, &length), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(p11_->C_EncryptUpdate(session_, data, 16, out, &length), CKR_USER_NOT_LOGGED_IN);
    SetLogin(kLoginUser);
    EXPECT_EQ(p11_->C_Encrypt(session_, data, 16, out, &length), CKR_OK);
}

// With padding, a decryption holds its last block back until the final call, so plaintext is still
// pending when the login ends. The final calls of both directions must therefore check the login
// themselves.
TEST_F(CipherEntryPoints, ALogoutMidOperationStopsTheFinalPartToo)
{
    uint8_t cipher[32] = {}, plain[32] = {};
    CK_ULONG length = sizeof cipher;
    ASSERT_EQ(Init(true, CKM_AES_CBC_PAD), CKR_OK);
    ASSERT_EQ(p11_->C_Encrypt(session_, plain, 16, cipher, &length), CKR_OK);

    // The held-back last block must not be decrypted once the user is gone.
    ASSERT_EQ(Init(false, CKM_AES_CBC_PAD), CKR_OK);
    length = sizeof plain;
    ASSERT_EQ(p11_->C_DecryptUpdate(session_, cipher, 32, plain, &length), CKR_OK);
    // 32 bytes went in and 16 came out. The second block may carry the padding, which can be known
    // only when no more data follows.
    ASSERT_EQ(length, 16u);
    SetLogin(kLoginPublic);
    length = sizeof plain;
    EXPECT_EQ(p11_->C_DecryptFinal(session_, plain, &length), CKR_USER_NOT_LOGGED_IN);
    // The length query is refused as well, since its answer would depend on the held-back block.
    EXPECT_EQ(p11_->C_DecryptFinal(session_, nullptr, &length), CKR_USER_NOT_LOGGED_IN);
    SetLogin(kLoginUser);
    length = sizeof plain;
    EXPECT_EQ(p11_->C_DecryptFinal(session_, plain, &length), CKR_OK) << "the operation stayed active";
    // The held-back block was padding alone, because the 16 plaintext bytes had filled the first
    // block. Nothing is left after removing it.
    EXPECT_EQ(length, 0u);

    ASSERT_EQ(Init(true, CKM_AES_CBC_PAD), CKR_OK);
    length = sizeof cipher;
    // Five bytes fill no block, so they wait in the operation; the final call adds 11 bytes of
    // padding and gives the 16 checked below.
    ASSERT_EQ(p11_->C_EncryptUpdate(session_, plain, 5, cipher, &length), CKR_OK);
    SetLogin(kLoginPublic);
    length = sizeof cipher;
    EXPECT_EQ(p11_->C_EncryptFinal(session_, cipher, &length), CKR_USER_NOT_LOGGED_IN);
    SetLogin(kLoginUser);
    length = sizeof cipher;
    EXPECT_EQ(p11_->C_EncryptFinal(session_, cipher, &length), CKR_OK);
    EXPECT_EQ(length, 16u);
}

// Here the state changes through C_Login and C_Logout themselves, where the tests above use
// SetLogin. A context-specific login made during the decryption must not let its final call
// through after the logout.
TEST_F(CipherEntryPoints, AContextLoginEndsWithTheLogout)
{
    uint8_t cipher[32] = {}, plain[32] = {};
    CK_ULONG length = sizeof cipher;
    ASSERT_EQ(Init(true, CKM_AES_CBC_PAD), CKR_OK);
    ASSERT_EQ(p11_->C_Encrypt(session_, plain, 16, cipher, &length), CKR_OK);
    ASSERT_EQ(Init(false, CKM_AES_CBC_PAD), CKR_OK);
    length = sizeof plain;
    ASSERT_EQ(p11_->C_DecryptUpdate(session_, cipher, 32, plain, &length), CKR_OK);
    std::vector<uint8_t> pin = token_->userPin;
    ASSERT_EQ(p11_->C_Login(session_, CKU_CONTEXT_SPECIFIC, pin.data(), pin.size()), CKR_OK);
    ASSERT_EQ(p11_->C_Logout(session_), CKR_OK);
    // The held-back block stays with the user who logged out.
    length = sizeof plain;
    EXPECT_EQ(p11_->C_DecryptFinal(session_, plain, &length), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(CipherEntryPoints, ANewSetUpReplacesTheOtherDirection)
{
    uint8_t data[32] = {}, out[32] = {};
    CK_ULONG length = sizeof out;
    ASSERT_EQ(Init(true, CKM_AES_CBC), CKR_OK);
    // Of the 20 bytes one block is encrypted and 4 stay behind, so the encryption has pending data
    // when it is replaced.
    ASSERT_EQ(p11_->C_EncryptUpdate(session_, data, 20, out, &length), CKR_OK);
    // Its own direction waits for the running encryption.
    EXPECT_EQ(Init(true, CKM_AES_ECB), CKR_OPERATION_ACTIVE);
    // Setting up the other direction is not refused; it discards the running encryption, which is
    // why C_EncryptFinal then finds no operation.
    ASSERT_EQ(Init(false, CKM_AES_ECB), CKR_OK);
    length = sizeof out;
    EXPECT_EQ(p11_->C_EncryptFinal(session_, out, &length), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(p11_->C_DecryptUpdate(session_, data, 20, out, &length), CKR_OK);
    // ECB has no padding to look for and holds back no whole block: 20 bytes give 16 at once and
    // leave 4.
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(p11_->C_DecryptFinal(session_, out, &length), CKR_ENCRYPTED_DATA_LEN_RANGE)
        << "four bytes are left over";
}

} // namespace

namespace {

// Two sessions with one key whose set-up keeps an operation's state in the
// key: an RC4 stream, an RC2 schedule of the mechanism's effective bits.
class SharedKeyCipher : public CipherEntryPoints {
protected:
    // The key is a session object of session_, but the test's second session uses it by the same
    // handle. EXPECT is used because a fatal ASSERT cannot stand in a function that returns a
    // value.
    CK_OBJECT_HANDLE MakeKey(CK_KEY_TYPE type)
    {
        const CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        const Bytes value(16, 0x5A);
        CK_BBOOL no = CK_FALSE;
        CK_ATTRIBUTE attributes[] = {
            {CKA_CLASS, const_cast<CK_OBJECT_CLASS *>(&cls), sizeof cls},
            {CKA_KEY_TYPE, &type, sizeof type},
            {CKA_VALUE, const_cast<uint8_t *>(value.data()), value.size()},
            {CKA_TOKEN, &no, sizeof no},
        };
        CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
        EXPECT_EQ(p11_->C_CreateObject(session_, attributes, 4, &key), CKR_OK);
        return key;
    }
    // Encrypts one part into a buffer of the data's size, which suffices for a stream cipher and
    // for whole blocks. The buffer is not cut to the returned length, and the return code is left
    // for the caller to judge.
    CK_RV Part(CK_SESSION_HANDLE session, const Bytes &data, Bytes *out)
    {
        out->assign(data.size(), 0);
        CK_ULONG length = out->size();
        return p11_->C_EncryptUpdate(session, const_cast<uint8_t *>(data.data()), data.size(), out->data(), &length);
    }
};

TEST_F(SharedKeyCipher, AnotherSessionsSetUpNeverHandsOverItsState)
{
    struct Case {
        CK_KEY_TYPE type;
        CK_MECHANISM mine, theirs;
    };
    CK_ULONG bits64 = 64, bits128 = 128;
    uint8_t rc2Mine[16] = {}, rc2Theirs[16] = {};
    // The 16 parameter bytes follow CK_RC2_CBC_PARAMS: the effective bits as a CK_ULONG, here of 8
    // bytes, then the 8-byte IV, left zero. The two sessions thus differ in the bits alone.
    std::memcpy(rc2Mine, &bits64, sizeof bits64);
    std::memcpy(rc2Theirs, &bits128, sizeof bits128);
    const Case cases[] = {
        {CKK_RC4, {CKM_RC4, nullptr, 0}, {CKM_RC4, nullptr, 0}},
        {CKK_RC2, {CKM_RC2_CBC, rc2Mine, 16}, {CKM_RC2_CBC, rc2Theirs, 16}},
    };
    const CK_SESSION_HANDLE other = Open(kRw);
    const Bytes data(32, 0x11), first(data.begin(), data.begin() + 16), second(data.begin() + 16, data.end());
    for (const Case &c : cases) {
        const CK_OBJECT_HANDLE key = MakeKey(c.type);
        // What the whole data encrypts to in one operation.
        CK_MECHANISM mine = c.mine;
        ASSERT_EQ(p11_->C_EncryptInit(session_, &mine, key), CKR_OK);
        Bytes whole, part;
        ASSERT_EQ(Part(session_, data, &whole), CKR_OK);
        uint8_t rest[16];
        CK_ULONG restLength = sizeof rest;
        // Ends the reference operation, so that the same session can set up the same mechanism
        // again.
        ASSERT_EQ(p11_->C_EncryptFinal(session_, rest, &restLength), CKR_OK);

        mine = c.mine;
        ASSERT_EQ(p11_->C_EncryptInit(session_, &mine, key), CKR_OK);
        ASSERT_EQ(Part(session_, first, &part), CKR_OK);
        CK_MECHANISM theirs = c.theirs;
        // This set-up replaces the state held in the key while the first session is halfway
        // through its data.
        ASSERT_EQ(p11_->C_EncryptInit(other, &theirs, key), CKR_OK);
        const CK_RV rv = Part(session_, second, &part);
        // This check fails just for the real harm, output made under the wrong state. With RC4, a
        // restarted stream would encrypt the second 16 bytes like the first 16. The check after it
        // pins the exact answer, a refusal.
        EXPECT_TRUE(rv != CKR_OK || part == Bytes(whole.begin() + 16, whole.end()))
            << "key type " << c.type << ": the second part came out under the other session's state";
        EXPECT_EQ(rv, CKR_OPERATION_NOT_INITIALIZED) << "key type " << c.type;
        // The other session's operation goes on, and a new set-up works again.
        EXPECT_EQ(Part(other, first, &part), CKR_OK);
        mine = c.mine;
        ASSERT_EQ(p11_->C_EncryptInit(session_, &mine, key), CKR_OK);
        EXPECT_EQ(Part(session_, first, &part), CKR_OK);
        restLength = sizeof rest;
        EXPECT_EQ(p11_->C_EncryptFinal(session_, rest, &restLength), CKR_OK);
        // The other session's, taken over, ends with its refusal.
        restLength = sizeof rest;
        EXPECT_EQ(p11_->C_EncryptFinal(other, rest, &restLength), CKR_OPERATION_NOT_INITIALIZED);
    }
}

} // namespace
