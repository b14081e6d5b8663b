// Signing and verification through the linked module on a personalised
// emulated first-model token, with RSA keys made by OpenSSL and created as
// session objects: the login-state rules, the operation errors, signing
// with recovery, and C_SignFinal's re-check of the kept PIN with the dialog
// framework's stand-in beside the test.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "TestTokenSettings.h"
#include "p11/QXCSP11Env.h"
#include "drivers/CTokenBase.h"
#include "slots/CSlot.h"
#include "support/ModuleLoader.h"
#include "support/TokenEmulator.h"
#include "support/peer/PeerProcess.h"
#include "support/standin/StandInControl.h"

// Declared by hand because the module is linked into the test. This is the one PKCS#11 entry point
// called by name; it fills p11_, and the tests make the other C_ calls through that table.
extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR);

namespace {

using Bytes = std::vector<uint8_t>;
// Must differ from 24681357, the PIN the stale-PIN tests change the card to; otherwise the kept
// PIN would still be right and no window would be needed. It is also spliced unescaped into script
// lines and into a peer command whose fields are separated by spaces.
const std::string kUserPin = VARNEX_TEST_USER_PIN;
const std::string kSoPin = VARNEX_TEST_SO_PIN;

// ASSERT_TRUE returns from this helper alone: a refused script marks the test as failed, but the
// test goes on with its next line.
void SetScript(const char *script) { ASSERT_TRUE(standin::SetScript(script)); }

std::string StandInLog() { return standin::Log(); }

// Reads one big number of the key as big-endian bytes. OpenSSL allocates the BIGNUM because value
// starts as null, so it is freed here. BN_num_bytes counts without leading zeros, so a CRT
// exponent that happens to be small comes out as 63 bytes rather than 64; a field of fixed width
// needs padding instead, as ImportSm2Pair does.
Bytes Number(const EVP_PKEY *key, const char *name)
{
    BIGNUM *value = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &value), 1) << name;
    Bytes out(BN_num_bytes(value));
    BN_bn2bin(value, out.data());
    BN_free(value);
    return out;
}

// Hashes data with the named digest and checks the signature in one call; for an RSA key OpenSSL's
// default padding is PKCS#1 v1.5, which fits the CKM_*_RSA_PKCS mechanisms. Comparing with 1
// matters: a mismatch gives 0 and some errors give a negative value, and both must count as not
// verified.
bool OpensslVerifies(EVP_PKEY *key, const char *digest, const Bytes &data, const Bytes &signature)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_get_digestbyname(digest), nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// OpenSSL's SM2 check with the standard's default identity.
bool OpensslSm2Verifies(EVP_PKEY *key, const Bytes &data, const Bytes &signature)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new(key, nullptr);
    const char id[] = "1234567812345678";
    // The length 16 leaves out the terminating zero. The identity is hashed into Z together with
    // the public key, so one byte more or less would make a good signature fail.
    bool ok = EVP_PKEY_CTX_set1_id(pctx, id, 16) == 1;
    // Has to come before EVP_DigestVerifyInit, which then works with this key context and the
    // identity set on it. A context attached this way still belongs to the caller, so it is freed
    // separately below, after the digest context that refers to it.
    EVP_MD_CTX_set_pkey_ctx(ctx, pctx);
    ok = ok && EVP_DigestVerifyInit(ctx, nullptr, EVP_sm3(), nullptr, key) == 1 &&
         EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_CTX_free(pctx);
    return ok;
}

class SigningTokenTest : public ::testing::Test {
protected:
    // The token that SetUp plugs as 5c, written here with eight digits for the emulator's commands
    // and Unplug. The two must be changed together.
    static constexpr const char *kLocation = "0000005c";
    // An uncompressed point on a 256-bit curve: one format byte, then 32 bytes each for X and Y.
    static constexpr size_t kPointLength = 65;

    void SetUp() override
    {
        ASSERT_NE(standin::Library(), nullptr) << "the framework's stand-in beside the test";
        SetScript("");
        ASSERT_FALSE(emulator_.PlugPersonalised("5c").empty());
        ASSERT_EQ(C_GetFunctionList(&p11_), CKR_OK);
        ASSERT_EQ(p11_->C_Initialize(nullptr), CKR_OK);
        for (;;) {
            // Going in, this is the room in the list; coming out, the number of slots found. It is
            // set afresh on each pass because a pass without a token overwrites it, and the next
            // call would then offer no room. With room for one slot, a second slot would fail the
            // assertion.
            CK_ULONG count = 1;
            ASSERT_EQ(p11_->C_GetSlotList(CK_TRUE, &slot_, &count), CKR_OK);
            CK_TOKEN_INFO info{};
            // Being listed is not enough: the loop ends once the token's information can be read
            // too, so that opening a session does not race with the module's discovery of the
            // token.
            if (count == 1 && p11_->C_GetTokenInfo(slot_, &info) == CKR_OK)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        session_ = Open(CKF_SERIAL_SESSION | CKF_RW_SESSION);
        // 1024 bits give a 128-byte modulus. The signature buffers, the expected lengths and the
        // hand-built padding blocks in the tests below all rest on that size.
        key_ = EVP_RSA_gen(1024);
        ASSERT_NE(key_, nullptr);
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even when SetUp stopped at a failed assertion, so key_ may
        // still be null here; EVP_PKEY_free accepts that.
        EVP_PKEY_free(key_);
        FinaliseModule(p11_);
        emulator_.Stop();
    }

    // A failed open is reported but does not stop the test, and the invalid handle 0 comes back.
    // SignInit and Sign read 0 as their default and would then use session_.
    CK_SESSION_HANDLE Open(CK_FLAGS flags)
    {
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        EXPECT_EQ(p11_->C_OpenSession(slot_, flags, nullptr, nullptr, &session), CKR_OK);
        return session;
    }
    // Logs in through session_, but PKCS#11 keeps the login state per token for the whole
    // application, so the other sessions the tests open share it. The PIN's length is passed
    // without a terminating zero.
    CK_RV Login(CK_USER_TYPE user, const std::string &pin)
    {
        return p11_->C_Login(session_, user, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(pin.data())),
                             pin.size());
    }

    // The OpenSSL key as a session key pair of the module.
    void CreateKeys(bool onToken = false)
    {
        CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY, privateClass = CKO_PRIVATE_KEY;
        CK_KEY_TYPE type = CKK_RSA;
        // Session objects keep the RSA work in the module's software; with onToken the pair is
        // stored on the card, whose own RSA operation then does the signing.
        CK_BBOOL token = onToken ? CK_TRUE : CK_FALSE;
        const Bytes n = Number(key_, OSSL_PKEY_PARAM_RSA_N), e = Number(key_, OSSL_PKEY_PARAM_RSA_E),
                    d = Number(key_, OSSL_PKEY_PARAM_RSA_D), p = Number(key_, OSSL_PKEY_PARAM_RSA_FACTOR1),
                    q = Number(key_, OSSL_PKEY_PARAM_RSA_FACTOR2), dp = Number(key_, OSSL_PKEY_PARAM_RSA_EXPONENT1),
                    dq = Number(key_, OSSL_PKEY_PARAM_RSA_EXPONENT2),
                    qp = Number(key_, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
        const Bytes id = {0x4B, 0x01};
        // The attribute points into v and copies nothing, so v must be a named value that lives
        // until C_CreateObject returns. A temporary passed here would leave a dangling pointer in
        // the template.
        auto entry = [](CK_ATTRIBUTE_TYPE t, const Bytes &v) {
            return CK_ATTRIBUTE{t, const_cast<uint8_t *>(v.data()), v.size()};
        };
        CK_ATTRIBUTE pub[] = {{CKA_CLASS, &publicClass, sizeof publicClass}, {CKA_KEY_TYPE, &type, sizeof type},
                              {CKA_TOKEN, &token, 1}, entry(CKA_MODULUS, n), entry(CKA_PUBLIC_EXPONENT, e),
                              entry(CKA_ID, id)};
        // C_CreateObject gets the number of entries as a literal, 12 for this template and 6 for
        // the public one, so adding or removing an entry means changing the literal as well.
        // CKA_PRIVATE is left out on purpose of the defaults: the module takes such a key as
        // private.
        CK_ATTRIBUTE prv[] = {{CKA_CLASS, &privateClass, sizeof privateClass},
                              {CKA_KEY_TYPE, &type, sizeof type},
                              {CKA_TOKEN, &token, 1},
                              entry(CKA_MODULUS, n),
                              entry(CKA_PUBLIC_EXPONENT, e),
                              entry(CKA_PRIVATE_EXPONENT, d),
                              entry(CKA_PRIME_1, p),
                              entry(CKA_PRIME_2, q),
                              entry(CKA_EXPONENT_1, dp),
                              entry(CKA_EXPONENT_2, dq),
                              entry(CKA_COEFFICIENT, qp),
                              entry(CKA_ID, id)};
        // The private half first: the public half joins its key file.
        ASSERT_EQ(p11_->C_CreateObject(session_, prv, 12, &private_), CKR_OK);
        // Reached when the private half was accepted. Both halves carry the same CKA_ID, which
        // ties them together as one pair.
        ASSERT_EQ(p11_->C_CreateObject(session_, pub, 6, &public_), CKR_OK);
    }

    // An SM2 pair made by OpenSSL, imported as token keys under that CKA_ID;
    // the private key's handle.
    CK_OBJECT_HANDLE ImportSm2Pair(EVP_PKEY *pair, const Bytes &id)
    {
        Bytes point(kPointLength);
        size_t pointLength = 0;
        EXPECT_EQ(EVP_PKEY_get_octet_string_param(pair, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                                  &pointLength),
                  1);
        BIGNUM *d = nullptr;
        EXPECT_EQ(EVP_PKEY_get_bn_param(pair, OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
        Bytes value(32);
        // Pads on the left to the full 32 bytes. About one private value in 256 begins with a zero
        // byte, and the unpadded form that Number gives would then be 31 bytes long and make the
        // test fail now and then.
        BN_bn2binpad(d, value.data(), 32);
        BN_clear_free(d);
        CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY, publicClass = CKO_PUBLIC_KEY;
        CK_KEY_TYPE type = CKK_SM2;
        CK_BBOOL yes = CK_TRUE;
        auto entry = [](CK_ATTRIBUTE_TYPE t, const Bytes &v) {
            return CK_ATTRIBUTE{t, const_cast<uint8_t *>(v.data()), v.size()};
        };
        // The module takes SM2 keys through the RSA attribute names: the 65-byte public point goes
        // in as CKA_MODULUS and the 32-byte private value as CKA_PRIVATE_EXPONENT.
        CK_ATTRIBUTE prv[] = {{CKA_CLASS, &privateClass, sizeof privateClass}, {CKA_KEY_TYPE, &type, sizeof type},
                              {CKA_TOKEN, &yes, 1}, entry(CKA_MODULUS, point), entry(CKA_PRIVATE_EXPONENT, value),
                              entry(CKA_ID, id)};
        CK_ATTRIBUTE pub[] = {{CKA_CLASS, &publicClass, sizeof publicClass}, {CKA_KEY_TYPE, &type, sizeof type},
                              {CKA_TOKEN, &yes, 1}, entry(CKA_MODULUS, point), entry(CKA_ID, id)};
        CK_OBJECT_HANDLE privateKey = 0, publicKey = 0;
        EXPECT_EQ(p11_->C_CreateObject(session_, prv, 6, &privateKey), CKR_OK);
        EXPECT_EQ(p11_->C_CreateObject(session_, pub, 5, &publicKey), CKR_OK);
        return privateKey;
    }

    // A private key left without CKA_PRIVATE is private.
    void CreateKeysRefusedInPublicSession()
    {
        CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
        CK_KEY_TYPE type = CKK_RSA;
        const Bytes n = Number(key_, OSSL_PKEY_PARAM_RSA_N), e = Number(key_, OSSL_PKEY_PARAM_RSA_E);
        CK_ATTRIBUTE prv[] = {{CKA_CLASS, &privateClass, sizeof privateClass},
                              {CKA_KEY_TYPE, &type, sizeof type},
                              {CKA_MODULUS, const_cast<uint8_t *>(n.data()), n.size()},
                              {CKA_PUBLIC_EXPONENT, const_cast<uint8_t *>(e.data()), e.size()}};
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(p11_->C_CreateObject(session_, prv, 4, &handle), CKR_USER_NOT_LOGGED_IN);
    }

    // Session 0 stands for session_; it can serve as the default because 0 is CK_INVALID_HANDLE
    // and so names no real session.
    CK_RV SignInit(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, CK_SESSION_HANDLE session = 0)
    {
        CK_MECHANISM mechanism{type, nullptr, 0};
        return p11_->C_SignInit(session ? session : session_, &mechanism, key);
    }
    // Signs in the usual two calls: the first, with a null buffer, asks for the length and leaves
    // the operation running, and the second signs and ends it. An error at the query is returned
    // at once with the signature untouched, so an error code a test expects from here may come
    // from either call.
    CK_RV Sign(const Bytes &data, Bytes *signature, CK_SESSION_HANDLE session = 0)
    {
        CK_ULONG length = 0;
        CK_RV rv = p11_->C_Sign(session ? session : session_, const_cast<uint8_t *>(data.data()), data.size(),
                                nullptr, &length);
        if (rv != CKR_OK)
            return rv;
        signature->resize(length);
        rv = p11_->C_Sign(session ? session : session_, const_cast<uint8_t *>(data.data()), data.size(),
                          signature->data(), &length);
        signature->resize(length);
        return rv;
    }
    // Offers 128 bytes straight away instead of asking for the length first, so each use makes
    // exactly one C_SignFinal call and the tests can tie the number of PIN windows to it. On an
    // error the signature is left empty.
    CK_RV SignFinal(Bytes *signature)
    {
        CK_ULONG length = 128;
        signature->resize(length);
        CK_RV rv = p11_->C_SignFinal(session_, signature->data(), &length);
        signature->resize(rv == CKR_OK ? length : 0);
        return rv;
    }
    // Leaves a SHA-256 signature over data running in session_, ready for SignFinal. It needs
    // private_ and a user login, and returns the first error met.
    CK_RV BeginMultiPart(const Bytes &data)
    {
        CK_RV rv = SignInit(CKM_SHA256_RSA_PKCS, private_);
        return rv != CKR_OK ? rv : p11_->C_SignUpdate(session_, const_cast<uint8_t *>(data.data()), data.size());
    }
    // A logged-in multi-part signature whose kept PIN the card no longer
    // takes: the user PIN was changed behind the module's back.
    void BeginWithAStalePin()
    {
        ASSERT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
        CreateKeys();
        ASSERT_EQ(BeginMultiPart(data_), CKR_OK);
        ASSERT_EQ(emulator_.Run({"pin", kLocation, "user", "24681357"}), 0);
    }
    // Asks the token's driver directly rather than through PKCS#11, and therefore holds the slot's
    // lock while it uses the object from GetToken. A failed query is reported and leaves the
    // result at 0.
    uint64_t UserTriesLeft()
    {
        CSlot *slot = Slot();
        EXPECT_EQ(slot->Lock(), CKR_OK);
        SlotLockHolder hold(slot);
        uint64_t tries = 0;
        EXPECT_EQ(slot->GetToken()->GetPinRetriesLeft(CKU_USER, &tries), CKR_OK);
        return tries;
    }
    size_t PinWindows() const
    {
        const std::string log = StandInLog();
        size_t count = 0;
        for (size_t at = log.find("FrmVerifyPin slot="); at != std::string::npos;
             at = log.find("FrmVerifyPin slot=", at + 1))
            ++count;
        return count;
    }
    // Reaches into the linked module's own objects, past the PKCS#11 interface, so it is of use
    // between C_Initialize and the finalising in TearDown. The caller takes the slot's lock before
    // touching the token or the kept PIN.
    CSlot *Slot() { return QXCSP11Env::Instance()->GetSlotManager()->GetSlot(slot_); }

    TokenEmulator emulator_;
    CK_FUNCTION_LIST *p11_ = nullptr;
    CK_SLOT_ID slot_ = 0;
    CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE public_ = 0, private_ = 0;
    EVP_PKEY *key_ = nullptr;
    // At 300 bytes this is longer than the 128-byte modulus, so the RSA mechanisms that hash can
    // sign it and plain PKCS#1 cannot.
    const Bytes data_ = Bytes(300, 0x5A);
};

// Checks each signature twice, with OpenSSL and with the module itself, so that an error made
// alike in the module's signing and verifying would still show.
TEST_F(SigningTokenTest, SessionKeySignaturesVerifyUnderOpensslAndTheModule)
{
    ASSERT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
    CreateKeys();
    const struct {
        CK_MECHANISM_TYPE mechanism;
        const char *digest;
    } cases[] = {{CKM_SHA1_RSA_PKCS, "SHA1"}, {CKM_SHA256_RSA_PKCS, "SHA256"}, {CKM_SHA512_RSA_PKCS, "SHA512"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.digest);
        Bytes signature;
        ASSERT_EQ(SignInit(c.mechanism, private_), CKR_OK);
        ASSERT_EQ(Sign(data_, &signature), CKR_OK);
        EXPECT_TRUE(OpensslVerifies(key_, c.digest, data_, signature));
        CK_MECHANISM mechanism{c.mechanism, nullptr, 0};
        ASSERT_EQ(p11_->C_VerifyInit(session_, &mechanism, public_), CKR_OK);
        EXPECT_EQ(p11_->C_Verify(session_, const_cast<uint8_t *>(data_.data()), data_.size(), signature.data(),
                                 signature.size()),
                  CKR_OK);
        // Changes one bit and keeps the length, so the refusal must come from the RSA check and
        // not from the length check, which has a code of its own.
        signature[5] ^= 1;
        // The C_Verify above finished its operation, so the damaged signature needs a new set-up.
        ASSERT_EQ(p11_->C_VerifyInit(session_, &mechanism, public_), CKR_OK);
        EXPECT_EQ(p11_->C_Verify(session_, const_cast<uint8_t *>(data_.data()), data_.size(), signature.data(),
                                 signature.size()),
                  CKR_SIGNATURE_INVALID);
    }
}

// A session key signs, digests and ciphers in the module's software: while
// another thread holds the slot (as E_LockSlot does) those calls go on; an
// operation's set-up still waits for the slot.
TEST_F(SigningTokenTest, SoftwareOperationsOnSessionKeysGoOnWhileTheSlotIsHeld)
{
    ASSERT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
    CreateKeys();
    // The digest gets a session of its own, and both operations are set up before the slot is
    // taken, since a set-up would wait for the holder.
    const CK_SESSION_HANDLE digesting = Open(CKF_SERIAL_SESSION);
    CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
    ASSERT_EQ(p11_->C_DigestInit(digesting, &sha256), CKR_OK);
    ASSERT_EQ(SignInit(CKM_SHA256_RSA_PKCS, private_), CKR_OK);

    // Two one-shot signals: held carries the result of Lock out of the holder thread, and release
    // tells that thread to let go. The lock is taken and given back on the same thread.
    std::promise<CK_RV> held;
    std::promise<void> release;
    std::thread holder([&] {
        CSlot *slot = Slot();
        const CK_RV locked = slot->Lock();
        held.set_value(locked);
        release.get_future().wait();
        if (locked == CKR_OK)
            slot->Unlock();
    });
    std::future<CK_RV> lockedSlot = held.get_future();
    if (lockedSlot.wait_for(std::chrono::seconds(10)) != std::future_status::ready || lockedSlot.get() != CKR_OK) {
        // The holder may be waiting on release, so it must be signalled before the join or the
        // join would never return. The thread has to be joined in any case, because destroying a
        // joinable std::thread ends the process.
        release.set_value();
        holder.join();
        FAIL() << "the other thread could not take the slot";
    }
    // Runs on another thread because these calls would block for good if they needed the slot; the
    // test can then time out and release it. The calls only collect their results here, and the
    // checks follow after the release.
    auto calls = std::async(std::launch::async, [&] {
        Bytes signature;
        const CK_RV signed_ = Sign(data_, &signature);
        const bool verifies = signed_ == CKR_OK && OpensslVerifies(key_, "SHA256", data_, signature);
        uint8_t digest[32];
        CK_ULONG length = sizeof digest;
        const CK_RV updated = p11_->C_DigestUpdate(digesting, const_cast<uint8_t *>(data_.data()), data_.size());
        const CK_RV digested = p11_->C_DigestFinal(digesting, digest, &length);
        return signed_ == CKR_OK && verifies && updated == CKR_OK && digested == CKR_OK;
    });
    const bool done = calls.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // The set-up of the next signature waits for the slot.
    auto setUp = std::async(std::launch::async, [&] { return SignInit(CKM_SHA256_RSA_PKCS, private_); });
    // A timeout is the wanted result: after 200 ms the set-up is still blocked. It is stored
    // rather than checked here, while the slot is held.
    const bool setUpWaited = setUp.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout;
    // Release and join come before the checks and before the futures are read. A future from
    // std::async waits in its destructor too, so leaving the test with the slot still held would
    // hang it.
    release.set_value();
    holder.join();
    EXPECT_TRUE(done) << "the signature and the digest waited for the held slot";
    EXPECT_TRUE(calls.get());
    EXPECT_TRUE(setUpWaited);
    // The set-up goes through once the slot is free. It also shows that the signature made
    // meanwhile ended its operation, since session_ takes a new one.
    EXPECT_EQ(setUp.get(), CKR_OK);
}

// Threads signing with one session key in sessions of their own while the
// token is pulled: each call signs or fails, none crashes or uses the
// driver the removal takes away.
TEST_F(SigningTokenTest, ThreadsSigningWithASessionKeyWhileTheTokenIsPulled)
{
    ASSERT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
    CreateKeys();
    constexpr int kThreads = 6;
    std::atomic<bool> stop{false};
    std::atomic<int> signatures{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread needs its own session because a session holds one signature operation at a
        // time; the key handle is shared by them all. The handle is captured by value, as this
        // variable is gone when the loop turns.
        const CK_SESSION_HANDLE session = Open(CKF_SERIAL_SESSION);
        threads.emplace_back([&, session] {
            while (!stop) {
                Bytes signature;
                CK_RV rv = SignInit(CKM_SHA256_RSA_PKCS, private_, session);
                if (rv == CKR_OK)
                    rv = Sign(data_, &signature, session);
                // A success with a length other than 128 counts on neither side, so a run of short
                // signatures would show as the threads never having signed.
                if (rv == CKR_OK && signature.size() == 128)
                    ++signatures;
                else if (rv != CKR_OK)
                    ++failures;
            }
        });
    }
    // Waits up to 10 seconds, 1000 steps of 10 ms, for 12 signatures in all. The token is thus
    // pulled while signing is under way and not before it started. The total is shared, so one
    // fast thread may have made more than its two.
    for (int i = 0; i < 1000 && signatures < 2 * kThreads; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(signatures, 2 * kThreads) << "the threads never signed";
    ASSERT_TRUE(emulator_.Unplug(kLocation));
    for (int i = 0; i < 1000 && failures < kThreads; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The threads use the fixture's members and the module, so they are stopped and joined before
    // the test ends and TearDown finalises the module.
    stop = true;
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_GE(failures, kThreads) << "signing went on after the removal";
}

TEST_F(SigningTokenTest, ATokenKeySignsSha1InPartsWithTheCardsRawOperation)
{
    ASSERT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
    CreateKeys(true);
    // Cleared after the keys are created, so that the commands of the import cannot be mistaken
    // for those of the signature.
    ASSERT_EQ(emulator_.Run({"log", kLocation, "clear"}), 0);
    ASSERT_EQ(SignInit(CKM_SHA1_RSA_PKCS, private_), CKR_OK);
    ASSERT_EQ(p11_->C_SignUpdate(session_, const_cast<uint8_t *>(data_.data()), 100), CKR_OK);
    // The parts of 100 and 200 bytes together make up data_, so OpenSSL can check the result
    // against the whole of it.
    ASSERT_EQ(p11_->C_SignUpdate(session_, const_cast<uint8_t *>(data_.data()) + 100, data_.size() - 100), CKR_OK);
    Bytes signature;
    ASSERT_EQ(SignFinal(&signature), CKR_OK);
    EXPECT_TRUE(OpensslVerifies(key_, "SHA1", data_, signature));
    // The module hashed and padded; the card ran its raw RSA operation and
    // never its signature command.
    std::string log;
    ASSERT_EQ(emulator_.Run({"log", kLocation}, &log), 0);
    // The log holds the commands as hex bytes parted by spaces; the spaces around the pattern keep
    // it from matching across the middle of a byte. The first search must find nothing and the
    // second must find the raw operation, so a signature made without the card would fail as well.
    EXPECT_EQ(log.find(" 2A 9E "), std::string::npos) << log;
    EXPECT_NE(log.find(" 2A 86 80 "), std::string::npos) << log;
}

TEST_F(SigningTokenTest, EachSm2PairsSignatureVerifiesUnderItsOwnKeyOnly)
{
    ASSERT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
    EVP_PKEY *pairs[2] = {EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")};
    ASSERT_NE(pairs[0], nullptr);
    ASSERT_NE(pairs[1], nullptr);
    // Different CKA_IDs keep the two pairs apart on the token, so a signature made with the wrong
    // pair's key shows in the checks below.
    const CK_OBJECT_HANDLE keys[2] = {ImportSm2Pair(pairs[0], {0x53, 0x01}), ImportSm2Pair(pairs[1], {0x53, 0x02})};
    // Enough signatures that some r or s begins with 0x80 or more.
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            Bytes signature;
            ASSERT_EQ(SignInit(CKM_SM2_SM3_SIGN_VERIFY, keys[i]), CKR_OK);
            ASSERT_EQ(Sign(data_, &signature), CKR_OK);
            EXPECT_TRUE(OpensslSm2Verifies(pairs[i], data_, signature));
            // Index 1 - i is the other pair: 0 becomes 1 and 1 becomes 0. It shows that the keys
            // are not mixed up, which verifying under the right key alone would not rule out for a
            // check that accepts too much.
            EXPECT_FALSE(OpensslSm2Verifies(pairs[1 - i], data_, signature));
            // Minimal INTEGERs: no 00 but before a high byte.
            ASSERT_GE(signature.size(), 8u);
            // The signature is DER: 30, length, 02, length of r, r, 02, length of s, s. Byte 3 is
            // therefore the length of r, and the tag of s follows r: with a 33-byte r it stands at
            // 2 + 2 + 33 = 37.
            const size_t sAt = 2 + 2 + signature[3];
            // Each position is that of an INTEGER's tag, so at + 2 is the number's first byte and
            // at + 3 its second. A leading 00 is right only before a byte of 0x80 or more, where
            // it keeps the number positive; before 0x7F it would be surplus.
            for (size_t at : {size_t(2), sAt}) {
                ASSERT_LT(at + 3, signature.size());
                if (signature[at + 2] == 0x00) {
                    EXPECT_GE(signature[at + 3], 0x80);
                }
            }
        }
    }
    EVP_PKEY_free(pairs[0]);
    EVP_PKEY_free(pairs[1]);
}

// A public key of another pair planted under the signing pair's CKA_ID
// before the pair: the pair's own key file gives the point of Z.
TEST_F(SigningTokenTest, APlantedPublicKeyUnderTheSameIdGivesNoZ)
{
    ASSERT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
    EVP_PKEY *pairs[2] = {EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")};
    ASSERT_NE(pairs[0], nullptr);
    ASSERT_NE(pairs[1], nullptr);
    // The planted key and the true pair share this identifier, so a search by CKA_ID alone could
    // find the wrong public key.
    const Bytes id = {0x53, 0x07};
    Bytes planted(kPointLength);
    size_t plantedLength = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(pairs[1], OSSL_PKEY_PARAM_PUB_KEY, planted.data(), planted.size(),
                                              &plantedLength),
              1);
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE type = CKK_SM2;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pub[] = {{CKA_CLASS, &publicClass, sizeof publicClass},
                          {CKA_KEY_TYPE, &type, sizeof type},
                          {CKA_TOKEN, &yes, 1},
                          {CKA_MODULUS, planted.data(), planted.size()},
                          {CKA_ID, const_cast<uint8_t *>(id.data()), id.size()}};
    CK_OBJECT_HANDLE plantedKey = 0;
    ASSERT_EQ(p11_->C_CreateObject(session_, pub, 5, &plantedKey), CKR_OK);
    // Imported after the planted key and under the same identifier, so the token now holds two
    // public keys that match it.
    const CK_OBJECT_HANDLE key = ImportSm2Pair(pairs[0], id);
    Bytes signature;
    ASSERT_EQ(SignInit(CKM_SM2_SM3_SIGN_VERIFY, key), CKR_OK);
    ASSERT_EQ(Sign(data_, &signature), CKR_OK);
    // Z is a hash over the identity and the signer's public point. Had the module taken the
    // planted point, the signed digest would differ and OpenSSL would refuse the signature under
    // the true key.
    EXPECT_TRUE(OpensslSm2Verifies(pairs[0], data_, signature));
    EVP_PKEY_free(pairs[0]);
    EVP_PKEY_free(pairs[1]);
}

TEST_F(SigningTokenTest, SignRecoverThenVerifyRecoverGiveTheDataBack)
{
    ASSERT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
    CreateKeys();
    // Ten bytes, and the first is not zero. CKM_RSA_X_509 fills the block with zeros on the left,
    // and the check below wants the length 10 back for it as well; a message beginning with 00
    // could not be told from that fill.
    const Bytes message = {'r', 'e', 'c', 'o', 'v', 'e', 'r', ' ', 'm', 'e'};
    for (CK_MECHANISM_TYPE type : {CKM_RSA_PKCS, CKM_RSA_X_509}) {
        SCOPED_TRACE(type);
        CK_MECHANISM mechanism{type, nullptr, 0};
        ASSERT_EQ(p11_->C_SignRecoverInit(session_, &mechanism, private_), CKR_OK);
        Bytes signature(128);
        CK_ULONG length = signature.size();
        ASSERT_EQ(p11_->C_SignRecover(session_, const_cast<uint8_t *>(message.data()), message.size(),
                                      signature.data(), &length),
                  CKR_OK);
        ASSERT_EQ(length, 128u);
        ASSERT_EQ(p11_->C_VerifyRecoverInit(session_, &mechanism, public_), CKR_OK);
        // A length query keeps the operation for the call with a buffer.
        CK_ULONG recoveredLength = 0;
        ASSERT_EQ(p11_->C_VerifyRecover(session_, signature.data(), length, nullptr, &recoveredLength), CKR_OK);
        EXPECT_EQ(recoveredLength, message.size());
        Bytes recovered(recoveredLength);
        ASSERT_EQ(p11_->C_VerifyRecover(session_, signature.data(), length, recovered.data(), &recoveredLength),
                  CKR_OK);
        EXPECT_EQ(recovered, message);
    }
}

// A type-1 block whose padding is not all 0xFF is no PKCS#1 signature:
// made with the raw private operation, neither check takes it.
TEST_F(SigningTokenTest, ABlockWithForeignPaddingBytesIsNoPkcs1Signature)
{
    ASSERT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
    CreateKeys();
    const Bytes message = {'p', 'a', 'y', ' ', '1', '0', '0'};
    // One byte shorter than the modulus: the raw mechanism puts a 00 in front, which completes the
    // 00 01 start of a type-1 block and keeps the number below the modulus.
    Bytes block(127, 0xAB);
    block[0] = 0x01;
    // Puts the separator right before the 7-byte message, at 127 - 7 - 1 = 119. Bytes 1 to 118
    // stay 0xAB where PKCS#1 wants 0xFF; the rest of the block is well formed, so the padding
    // bytes are the one reason to refuse it.
    block[block.size() - message.size() - 1] = 0x00;
    std::copy(message.begin(), message.end(), block.end() - message.size());
    CK_MECHANISM raw{CKM_RSA_X_509, nullptr, 0};
    ASSERT_EQ(p11_->C_SignRecoverInit(session_, &raw, private_), CKR_OK);
    Bytes signature(128);
    CK_ULONG length = signature.size();
    ASSERT_EQ(p11_->C_SignRecover(session_, block.data(), block.size(), signature.data(), &length), CKR_OK);
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(p11_->C_VerifyRecoverInit(session_, &pkcs, public_), CKR_OK);
    // Large enough for whatever could be recovered, so a buffer that is too small cannot hide the
    // refusal.
    Bytes recovered(128);
    CK_ULONG recoveredLength = recovered.size();
    EXPECT_EQ(p11_->C_VerifyRecover(session_, signature.data(), length, recovered.data(), &recoveredLength),
              CKR_SIGNATURE_INVALID);
    ASSERT_EQ(p11_->C_VerifyInit(session_, &pkcs, public_), CKR_OK);
    EXPECT_EQ(p11_->C_Verify(session_, const_cast<uint8_t *>(message.data()), message.size(), signature.data(),
                             length),
              CKR_SIGNATURE_INVALID);
}

// A type-1 block with fewer than eight bytes of padding is no PKCS#1
// signature either: one in 2^24 random numbers raised to the public
// exponent reads 00 01 00 and would pass for 125 bytes of data.
TEST_F(SigningTokenTest, DataLeavingNoRoomForThePaddingVerifiesNothing)
{
    ASSERT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
    CreateKeys();
    Bytes block(127, 0x42);
    block[0] = 0x01;
    block[1] = 0x00;
    // The 125 bytes after 01 00. The signed block reads 00 01 00 and then the data, which leaves
    // no padding at all; with the three fixed bytes and at least eight of padding, a 128-byte
    // modulus has room for 128 - 11 = 117 bytes.
    const Bytes data(block.begin() + 2, block.end());
    CK_MECHANISM raw{CKM_RSA_X_509, nullptr, 0};
    ASSERT_EQ(p11_->C_SignRecoverInit(session_, &raw, private_), CKR_OK);
    Bytes signature(128);
    CK_ULONG length = signature.size();
    ASSERT_EQ(p11_->C_SignRecover(session_, block.data(), block.size(), signature.data(), &length), CKR_OK);
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(p11_->C_VerifyInit(session_, &pkcs, public_), CKR_OK);
    // The data's length alone rules the signature out, hence a length error here and not
    // CKR_SIGNATURE_INVALID, although the raw block does contain exactly this data.
    EXPECT_EQ(p11_->C_Verify(session_, const_cast<uint8_t *>(data.data()), data.size(), signature.data(), length),
              CKR_DATA_LEN_RANGE);
}

// C_WrapKey runs on the session's one cipher context: it neither replaces
// a running decryption nor leaves an encryption behind after a length query.
TEST_F(SigningTokenTest, WrappingLeavesTheSessionsCipherAsItWas)
{
    ASSERT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
    CreateKeys();
    CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
    CK_BBOOL yes = CK_TRUE;
    uint8_t value[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Without CKA_TOKEN this is a session object, and CKA_EXTRACTABLE is what permits the key to
    // be wrapped at all.
    CK_ATTRIBUTE secret[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                             {CKA_KEY_TYPE, &generic, sizeof generic},
                             {CKA_EXTRACTABLE, &yes, 1},
                             {CKA_VALUE, value, sizeof value}};
    CK_OBJECT_HANDLE secretKey = 0;
    ASSERT_EQ(p11_->C_CreateObject(session_, secret, 4, &secretKey), CKR_OK);
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};

    CK_ULONG length = 0;
    ASSERT_EQ(p11_->C_WrapKey(session_, &pkcs, public_, secretKey, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 128u);
    // Succeeds only if the length query above left no cipher operation behind. The decryption
    // started here then stays running for the next step.
    EXPECT_EQ(p11_->C_DecryptInit(session_, &pkcs, private_), CKR_OK);

    // A running decryption is not the wrap's to replace.
    Bytes wrapped(128);
    length = wrapped.size();
    EXPECT_EQ(p11_->C_WrapKey(session_, &pkcs, public_, secretKey, wrapped.data(), &length), CKR_OPERATION_ACTIVE);
    // The ciphertext is made in a second session, because the cipher of session_ is taken by the
    // decryption under test.
    const CK_SESSION_HANDLE other = Open(CKF_SERIAL_SESSION);
    ASSERT_EQ(p11_->C_EncryptInit(other, &pkcs, public_), CKR_OK);
    Bytes sealed(128);
    length = sealed.size();
    ASSERT_EQ(p11_->C_Encrypt(other, value, sizeof value, sealed.data(), &length), CKR_OK);
    Bytes opened(128);
    CK_ULONG openedLength = opened.size();
    // Uses the decryption set up before the refused C_WrapKey. Getting the 16 bytes of value back
    // shows that neither its key nor its mode was disturbed.
    ASSERT_EQ(p11_->C_Decrypt(session_, sealed.data(), length, opened.data(), &openedLength), CKR_OK);
    EXPECT_EQ(Bytes(opened.begin(), opened.begin() + openedLength), Bytes(value, value + sizeof value));
    EXPECT_EQ(p11_->C_CloseSession(other), CKR_OK);
}

TEST_F(SigningTokenTest, LoginStateRules)
{
    // A public session makes no private key; the user's, after a logout,
    // may start a signature there, not make it.
    CreateKeysRefusedInPublicSession();
    ASSERT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
    CreateKeys();
    // The handles outlive the logout: private_ can still be named in C_SignInit, and the login is
    // checked when the signature is to be made.
    ASSERT_EQ(p11_->C_Logout(session_), CKR_OK);
    Bytes signature;
    EXPECT_EQ(SignInit(CKM_SHA256_RSA_PKCS, private_), CKR_OK);
    EXPECT_EQ(Sign(data_, &signature), CKR_USER_NOT_LOGGED_IN);
    // The security officer signs nothing; verifying is open to it.
    ASSERT_EQ(Login(CKU_SO, kSoPin), CKR_OK);
    // The first session still has the signature set up after the logout, yet the answer is about
    // the user type: the officer's login is judged before the running operation.
    EXPECT_EQ(SignInit(CKM_SHA256_RSA_PKCS, private_), CKR_USER_TYPE_INVALID);
    EXPECT_EQ(Sign(data_, &signature), CKR_USER_TYPE_INVALID);
    // The refused signature stays set up in the first session.
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    // Opened read-write because PKCS#11 allows no read-only session while the security officer is
    // logged in.
    const CK_SESSION_HANDLE other = Open(CKF_SERIAL_SESSION | CKF_RW_SESSION);
    EXPECT_EQ(p11_->C_VerifyInit(other, &mechanism, public_), CKR_OK);
}

TEST_F(SigningTokenTest, OperationErrors)
{
    ASSERT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
    CreateKeys();
    CK_MECHANISM sha256{CKM_SHA256_RSA_PKCS, nullptr, 0};
    Bytes signature;
    // A key of the wrong half is answered as an invalid handle, for signing and for verifying
    // alike.
    EXPECT_EQ(SignInit(CKM_SHA256_RSA_PKCS, public_), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(p11_->C_VerifyInit(session_, &sha256, private_), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(SignInit(CKM_DES_CFB64, private_), CKR_MECHANISM_INVALID);
    EXPECT_EQ(p11_->C_SignInit(session_, nullptr, private_), CKR_ARGUMENTS_BAD);

    // Too much data for plain PKCS#1 under a 128-byte modulus (the card
    // pads itself, so up to 128 bytes reach the key, which takes 117).
    // Plain PKCS#1 has no update. A refused part or signature ends the
    // operation.
    ASSERT_EQ(SignInit(CKM_RSA_PKCS, private_), CKR_OK);
    EXPECT_EQ(p11_->C_SignUpdate(session_, const_cast<uint8_t *>(data_.data()), 10), CKR_FUNCTION_NOT_SUPPORTED);
    // The refused C_SignUpdate ended the operation, so Sign already fails at its length query.
    EXPECT_EQ(Sign(data_, &signature), CKR_OPERATION_NOT_INITIALIZED);
    CK_MECHANISM pkcs1{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(p11_->C_VerifyInit(session_, &pkcs1, public_), CKR_OK);
    EXPECT_EQ(p11_->C_VerifyUpdate(session_, const_cast<uint8_t *>(data_.data()), 10), CKR_FUNCTION_NOT_SUPPORTED);
    Bytes someSignature(128);
    EXPECT_EQ(p11_->C_VerifyFinal(session_, someSignature.data(), someSignature.size()), CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(SignInit(CKM_RSA_PKCS, private_), CKR_OK);
    EXPECT_EQ(Sign(Bytes(129, 1), &signature), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(Sign(data_, &signature), CKR_OPERATION_NOT_INITIALIZED);

    // A length query and a short buffer keep the operation; the call after
    // the finishing one has none.
    ASSERT_EQ(SignInit(CKM_SHA256_RSA_PKCS, private_), CKR_OK);
    CK_ULONG length = 0;
    EXPECT_EQ(p11_->C_Sign(session_, const_cast<uint8_t *>(data_.data()), data_.size(), nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 128u);
    // One byte short of the 128 needed, the closest case that must still be refused.
    Bytes small(127);
    length = small.size();
    EXPECT_EQ(p11_->C_Sign(session_, const_cast<uint8_t *>(data_.data()), data_.size(), small.data(), &length),
              CKR_BUFFER_TOO_SMALL);
    // A missing length pointer also leaves the operation running; the Sign after it uses the same
    // set-up and succeeds.
    EXPECT_EQ(p11_->C_Sign(session_, const_cast<uint8_t *>(data_.data()), data_.size(), nullptr, nullptr),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(Sign(data_, &signature), CKR_OK);
    EXPECT_EQ(Sign(data_, &signature), CKR_OPERATION_NOT_INITIALIZED);

    ASSERT_EQ(p11_->C_VerifyInit(session_, &sha256, public_), CKR_OK);
    // A signature must be as long as the modulus; 127 bytes are refused for their length before
    // their content matters.
    EXPECT_EQ(p11_->C_Verify(session_, const_cast<uint8_t *>(data_.data()), data_.size(), signature.data(), 127),
              CKR_SIGNATURE_LEN_RANGE);
    uint8_t parameter = 0;
    CK_MECHANISM withParameter{CKM_RSA_PKCS, &parameter, 1};
    // CKM_RSA_PKCS takes no parameter, so even a single byte is refused rather than ignored.
    EXPECT_EQ(p11_->C_SignRecoverInit(session_, &withParameter, private_), CKR_MECHANISM_PARAM_INVALID);
    EXPECT_EQ(p11_->C_VerifyRecoverInit(session_, &withParameter, public_), CKR_MECHANISM_PARAM_INVALID);
}

TEST_F(SigningTokenTest, AStalePinIsAskedForOnceAndReplaced)
{
    BeginWithAStalePin();
    SetScript("pin 24681357\n");
    // A length query asks for no PIN.
    CK_ULONG length = 0;
    ASSERT_EQ(p11_->C_SignFinal(session_, nullptr, &length), CKR_OK);
    EXPECT_EQ(PinWindows(), 0u);

    Bytes signature;
    ASSERT_EQ(SignFinal(&signature), CKR_OK);
    EXPECT_EQ(PinWindows(), 1u);
    EXPECT_NE(StandInLog().find("FrmVerifyPin slot=" + std::to_string(slot_) + " lang=2052"), std::string::npos)
        << StandInLog();
    EXPECT_TRUE(OpensslVerifies(key_, "SHA256", data_, signature));
    // The silent try was spent, the window's PIN brought the tries back.
    EXPECT_EQ(UserTriesLeft(), static_cast<uint64_t>(VARNEX_TEST_USER_TRIES));

    // The new PIN is kept: no window, no try spent.
    ASSERT_EQ(BeginMultiPart(data_), CKR_OK);
    ASSERT_EQ(SignFinal(&signature), CKR_OK);
    EXPECT_EQ(PinWindows(), 1u);
    EXPECT_EQ(UserTriesLeft(), static_cast<uint64_t>(VARNEX_TEST_USER_TRIES));
}

TEST_F(SigningTokenTest, ACancelledReAskSignsNothingAndForgetsTheKeptPin)
{
    BeginWithAStalePin();
    SetScript("cancel\n");
    Bytes signature;
    // The kept PIN fails silently, the window opens once, and its cancelling becomes the result of
    // C_SignFinal.
    EXPECT_EQ(SignFinal(&signature), CKR_CANCEL);
    EXPECT_EQ(PinWindows(), 1u);
    {
        CSlot *slot = Slot();
        ASSERT_EQ(slot->Lock(), CKR_OK);
        SlotLockHolder hold(slot);
        // Read under the slot's lock, inside a block of its own so that the holder goes out of
        // scope before the test ends. An empty PIN means that a later signature cannot try the
        // stale one again.
        EXPECT_EQ(slot->GetKeptPin().size(), 0u);
    }
}

TEST_F(SigningTokenTest, AfterALogoutTheWindowAsksInsteadOfTheKeptPin)
{
    ASSERT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
    CreateKeys();
    ASSERT_EQ(BeginMultiPart(data_), CKR_OK);
    ASSERT_EQ(p11_->C_Logout(session_), CKR_OK);
    SetScript(("pin " + kUserPin + "\n").c_str());
    Bytes signature;
    // Unlike C_Sign, which answers CKR_USER_NOT_LOGGED_IN after a logout, C_SignFinal asks for the
    // PIN and goes on with the operation begun before the logout. The PIN was not changed here, so
    // the window is due to the logout alone.
    EXPECT_EQ(SignFinal(&signature), CKR_OK);
    EXPECT_EQ(PinWindows(), 1u);
    EXPECT_TRUE(OpensslVerifies(key_, "SHA256", data_, signature));
}

// A host whose GUI thread finishes a signature and, from its event loop
// while the window is up, closes the session: the window's PIN makes
// neither a signature nor a login for it.
TEST_F(SigningTokenTest, ASessionClosedWhileTheReAskIsUpSignsNothing)
{
    ASSERT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
    CreateKeys();
    ASSERT_EQ(BeginMultiPart(data_), CKR_OK);
    ASSERT_EQ(p11_->C_Logout(session_), CKR_OK);
    auto runOnGui = reinterpret_cast<FrmStandInRunOnGuiFn>(dlsym(standin::Library(), "FrmStandInRunOnGui"));
    auto resume = reinterpret_cast<FrmStandInResumeFn>(dlsym(standin::Library(), "FrmStandInResume"));
    auto depth = reinterpret_cast<FrmStandInCountFn>(dlsym(standin::Library(), "FrmStandInDepth"));
    ASSERT_TRUE(runOnGui && resume && depth);
    SetScript(("hold\npin " + kUserPin + "\n").c_str());
    // Carries a call's arguments in and its results out through the single void pointer, as the
    // lambdas capture nothing in order to convert to plain function pointers. The rv starts as an
    // error, so a call that never ran cannot pass for a success.
    struct Calls {
        CK_FUNCTION_LIST *p11;
        CK_SESSION_HANDLE session;
        CK_RV rv = CKR_GENERAL_ERROR;
        CK_ULONG length = 128;
        uint8_t signature[128] = {};
    };
    Calls sign{p11_, session_};
    // Needs a thread of its own, because C_SignFinal does not return while the window is held and
    // this thread must still close the session and resume.
    std::thread host([&] {
        runOnGui(
            [](void *arg) {
                auto *calls = static_cast<Calls *>(arg);
                calls->rv = calls->p11->C_SignFinal(calls->session, calls->signature, &calls->length);
            },
            &sign);
    });
    // Waits until the window is up. Closing earlier could get in before C_SignFinal asks for the
    // PIN, and a different path would be tested.
    while (depth() == 0)
        std::this_thread::yield();
    Calls close{p11_, session_};
    runOnGui(
        [](void *arg) {
            auto *calls = static_cast<Calls *>(arg);
            calls->rv = calls->p11->C_CloseSession(calls->session);
        },
        &close);
    // Called after the close has run, so the PIN arrives for a session that no longer exists. The
    // join then makes the results in sign ready to be read.
    resume();
    host.join();
    EXPECT_EQ(close.rv, CKR_OK);
    EXPECT_EQ(sign.rv, CKR_SESSION_CLOSED);
    // The right PIN was entered, yet it must leave no trace: the slot stays logged out, and the
    // block below finds no PIN kept.
    EXPECT_TRUE(Slot()->IsPublic());
    {
        CSlot *slot = Slot();
        ASSERT_EQ(slot->Lock(), CKR_OK);
        SlotLockHolder hold(slot);
        EXPECT_EQ(slot->GetKeptPin().size(), 0u);
    }
}

// The security officer logged in after the user's logout signs nothing,
// as at C_Sign: no window asks for the user PIN over the officer's login.
TEST_F(SigningTokenTest, AnOfficersLoginIsNotReplacedByTheReAsk)
{
    ASSERT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
    CreateKeys();
    ASSERT_EQ(BeginMultiPart(data_), CKR_OK);
    ASSERT_EQ(p11_->C_Logout(session_), CKR_OK);
    ASSERT_EQ(Login(CKU_SO, kSoPin), CKR_OK);
    // A window that opened by mistake would get the right user PIN and could replace the officer's
    // login, so the checks below would notice it.
    SetScript(("pin " + kUserPin + "\n").c_str());
    Bytes signature;
    EXPECT_EQ(SignFinal(&signature), CKR_USER_TYPE_INVALID);
    EXPECT_EQ(PinWindows(), 0u);
    EXPECT_TRUE(Slot()->IsSOLoggedIn());
}

TEST_F(SigningTokenTest, APinChangeInAnotherProcessMakesTheNextSignFinalAsk)
{
    ASSERT_EQ(Login(CKU_USER, kUserPin), CKR_OK);
    CreateKeys();
    ASSERT_EQ(BeginMultiPart(data_), CKR_OK);
    PeerProcess other;
    ASSERT_TRUE(other.Start());
    // A reply begins with the call's return value as text, so 0 stands for CKR_OK; the reply to
    // the open adds the session handle, which the PIN change then uses.
    ASSERT_EQ(other.CallOk("p11-init"), std::vector<std::string>{"0"});
    const std::vector<std::string> opened = other.CallOk("p11-open " + std::to_string(slot_) + " rw");
    ASSERT_EQ(opened.size(), 2u);
    ASSERT_EQ(opened[0], "0");
    ASSERT_EQ(other.CallOk("p11-set-pin " + opened[1] + " " + kUserPin + " 24681357"),
              std::vector<std::string>{"0"});
    // The change logs this process out once its message arrives.
    for (int i = 0; i < 1000; ++i) {
        // Asked for afresh on each pass, at most 1000 times 10 ms apart, because the other
        // process's message arrives at no fixed moment. Once the session is public again,
        // C_SignFinal has to ask instead of relying on the old login.
        CK_SESSION_INFO info{};
        ASSERT_EQ(p11_->C_GetSessionInfo(session_, &info), CKR_OK);
        if (info.state == CKS_RW_PUBLIC_SESSION)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    SetScript("pin 24681357\n");
    Bytes signature;
    EXPECT_EQ(SignFinal(&signature), CKR_OK);
    EXPECT_EQ(PinWindows(), 1u);
    EXPECT_TRUE(OpensslVerifies(key_, "SHA256", data_, signature));
    // The PIN accepted in the window leaves the card's counter at its full number of tries.
    EXPECT_EQ(UserTriesLeft(), static_cast<uint64_t>(VARNEX_TEST_USER_TRIES));
}

} // namespace
