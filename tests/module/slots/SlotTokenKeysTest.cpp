// Token keys on a personalised emulated first-model token, through the
// slot and the real driver: imported and generated RSA keys sign on the
// card what OpenSSL verifies, and an SM2 pair generated on the card
// deciphers what its public key enciphered.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "p11/QXCSP11Env.h"
#include "drivers/k7/CTokenK7.h"
#include "module/drivers/OpensslPeer.h"
#include "objects/CP11Obj_RSAPrvKey.h"
#include "objects/CP11Obj_RSAPubKey.h"
#include "slots/CSlot.h"
#include "support/TokenEmulator.h"

namespace {

using opensslpeer::Bytes;


// The attribute keeps only a pointer to the value, so whatever is passed must outlive the call
// that reads the template.
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length)
{
    // CK_ATTRIBUTE holds a non-const pointer, so the const has to be cast away even for templates
    // that are only input.
    return {type, const_cast<void *>(value), length};
}

// An attribute needs an address to point at, so the constant has to be a real object; CK_BBOOL is
// one byte, which is the length 1 passed with it.
const CK_BBOOL kTrue = CK_TRUE;

// SetUp plugs a token, waits for its attachment and logs in, all before the test body runs. The
// slot lock found in held_ stays with the test from the successful poll until TearDown, so the
// tests call slot_ directly without locking again.
class SlotTokenKeysTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The module environment's monitor attaches the plugged token to its
        // slot 1; the test works on that slot once the attach is done, so
        // that one slot object alone reads and writes the token's shared
        // areas.
        location_ = emulator_.PlugPersonalised();
        // A failed assertion here makes gtest skip the test body but still run TearDown, which
        // therefore has to cope with a half-built fixture.
        ASSERT_FALSE(location_.empty());
        slot_ = QXCSP11Env::Instance()->GetSlotManager()->GetSlot(1);
        ASSERT_NE(slot_, nullptr);
        // Up to 1000 rounds with a 10 ms pause each give the monitor roughly ten seconds to attach
        // the token.
        for (int i = 0; i < 1000 && !held_; ++i) {
            ASSERT_EQ(slot_->Lock(), CKR_OK);
            auto held = std::make_unique<SlotLockHolder>(slot_);
            // A store on the slot is the sign that the attachment is done. The lock under which it
            // was seen is kept rather than released and taken again, so the answer cannot go stale
            // before the test starts.
            if (slot_->GetStore())
                held_ = std::move(held);
            else {
                // The lock has to go before the pause; otherwise the holder would live to the end
                // of the round and keep the lock during the sleep in which the monitor should get
                // its turn.
                held.reset();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        ASSERT_TRUE(held_) << "the monitor did not attach the token";
        const std::string pin = token_.userPin;
        ASSERT_EQ(slot_->Login(CKU_USER, reinterpret_cast<const uint8_t *>(pin.data()), pin.size()), CKR_OK);
    }
    void TearDown() override
    {
        // Without held_ the login was never reached, and slot_ may even be null. The logout comes
        // before the release because it still needs the lock.
        if (held_)
            slot_->Logout();
        held_.reset();
    }

    // The template is taken by value because CreateObject wants writable attributes. The result is
    // null when the object found is not a Key, so callers check it before use.
    template <typename Key>
    std::shared_ptr<Key> Create(std::vector<CK_ATTRIBUTE> t)
    {
        CK_OBJECT_HANDLE handle = 0;
        EXPECT_EQ(slot_->CreateObject(t.data(), t.size(), &handle, nullptr), CKR_OK);
        return std::dynamic_pointer_cast<Key>(slot_->FindObject(handle));
    }
    static Bytes Sign(CP11Obj_RSAPrvKey &key, const Bytes &data)
    {
        // The length goes in as the room available and comes back as the bytes written: 256 fits a
        // 2048-bit signature, while a 1024-bit key leaves 128 after the resize.
        Bytes signature(256);
        CK_ULONG length = signature.size();
        EXPECT_TRUE(key.SignPkcs1(data.data(), data.size(), signature.data(), &length));
        signature.resize(length);
        return signature;
    }
    static Bytes Sha256DigestInfo(const std::string &message)
    {
        // The DigestInfo is the block's tail after the padding.
        const Bytes block = opensslpeer::Pkcs1Sha256Block(Bytes(message.begin(), message.end()), 128);
        // A SHA-256 DigestInfo is 19 bytes of DER prefix and the 32-byte hash, 51 in all. It does
        // not depend on the block size, so the tail of a 128-byte block serves the 2048-bit key
        // too.
        return Bytes(block.end() - 51, block.end());
    }

    PersonalisedToken token_;
    TokenEmulator emulator_;
    std::string location_;
    CSlot *slot_ = nullptr;
    std::unique_ptr<SlotLockHolder> held_;
};

TEST_F(SlotTokenKeysTest, ImportedKeysSignOnTheCard)
{
    const CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY, publicClass = CKO_PUBLIC_KEY;
    const CK_KEY_TYPE rsa = CKK_RSA;
    const std::string message = "imported key";
    const Bytes digestInfo = Sha256DigestInfo(message);
    int id = 0;
    for (unsigned bits : {1024u, 2048u}) {
        SCOPED_TRACE(bits);
        const opensslpeer::RsaKey k = opensslpeer::GenerateRsa(bits);
        // The keys get the ids 1 and 2, so the second round's pair cannot be matched with the pair
        // already on the token.
        const uint8_t keyId = static_cast<uint8_t>(++id);
        auto key = Create<CP11Obj_RSAPrvKey>({
            Attr(CKA_CLASS, &privateClass, sizeof privateClass),
            Attr(CKA_KEY_TYPE, &rsa, sizeof rsa),
            Attr(CKA_TOKEN, &kTrue, 1),
            Attr(CKA_ID, &keyId, 1),
            Attr(CKA_MODULUS, k.n.data(), k.n.size()),
            Attr(CKA_PUBLIC_EXPONENT, k.e.data(), k.e.size()),
            Attr(CKA_PRIVATE_EXPONENT, k.d.data(), k.d.size()),
            Attr(CKA_PRIME_1, k.p.data(), k.p.size()),
            Attr(CKA_PRIME_2, k.q.data(), k.q.size()),
            Attr(CKA_EXPONENT_1, k.dp.data(), k.dp.size()),
            Attr(CKA_EXPONENT_2, k.dq.data(), k.dq.size()),
            Attr(CKA_COEFFICIENT, k.qinv.data(), k.qinv.size()),
        });
        ASSERT_NE(key, nullptr);
        auto publicKey = Create<CP11Obj_RSAPubKey>({
            Attr(CKA_CLASS, &publicClass, sizeof publicClass),
            Attr(CKA_KEY_TYPE, &rsa, sizeof rsa),
            Attr(CKA_TOKEN, &kTrue, 1),
            Attr(CKA_ID, &keyId, 1),
            Attr(CKA_MODULUS, k.n.data(), k.n.size()),
            Attr(CKA_PUBLIC_EXPONENT, k.e.data(), k.e.size()),
        });
        ASSERT_NE(publicKey, nullptr);
        // The two halves come from separate calls, so an equal index shows that the public key was
        // matched with the private one and given no key file of its own.
        EXPECT_EQ(publicKey->GetKeyFileIndex(), key->GetKeyFileIndex());
        const Bytes signature = Sign(*key, digestInfo);
        EXPECT_EQ(signature.size(), bits / 8);
        // OpenSSL hashes the message itself, whereas the module's public key is handed the
        // finished DigestInfo.
        EXPECT_TRUE(opensslpeer::RsaVerifySha256(k.key.get(), Bytes(message.begin(), message.end()), signature));
        EXPECT_EQ(publicKey->VerifyPkcs1(signature.data(), signature.size(), digestInfo.data(), digestInfo.size()),
                  CKR_OK);
    }
}

TEST_F(SlotTokenKeysTest, GeneratedPairsWorkOnTheCard)
{
    const CK_ULONG bits = 1024;
    std::vector<CK_ATTRIBUTE> rsaPublic = {Attr(CKA_TOKEN, &kTrue, 1), Attr(CKA_MODULUS_BITS, &bits, sizeof bits)};
    const CK_MECHANISM rsaGeneration{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE publicHandle = 0, privateHandle = 0;
    ASSERT_EQ(slot_->GenerateKeyPair(&rsaGeneration, rsaPublic.data(), rsaPublic.size(), nullptr, 0, &publicHandle,
                                     &privateHandle, nullptr),
              CKR_OK);
    auto key = std::dynamic_pointer_cast<CP11Obj_RSAPrvKey>(slot_->FindObject(privateHandle));
    auto publicKey = std::dynamic_pointer_cast<CP11Obj_RSAPubKey>(slot_->FindObject(publicHandle));
    ASSERT_TRUE(key && publicKey);
    SecureBytes n, e;
    ASSERT_EQ(publicKey->GetModulusLength(), 128u);
    ASSERT_TRUE(publicKey->GetModulusBytes(&n));
    ASSERT_TRUE(publicKey->GetExponentBytes(&e));
    const std::string message = "generated key";
    const Bytes digestInfo = Sha256DigestInfo(message);
    const Bytes signature = Sign(*key, digestInfo);
    // The verifier is built from the modulus and exponent read back from the public object, so the
    // check also covers those two values.
    opensslpeer::Pkey verifier = opensslpeer::RsaPublicKey(Bytes(n.begin(), n.end()), Bytes(e.begin(), e.end()));
    EXPECT_TRUE(opensslpeer::RsaVerifySha256(verifier.get(), Bytes(message.begin(), message.end()), signature));

    const CK_MECHANISM sm2Generation{CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
    std::vector<CK_ATTRIBUTE> onToken = {Attr(CKA_TOKEN, &kTrue, 1)};
    ASSERT_EQ(slot_->GenerateKeyPair(&sm2Generation, onToken.data(), onToken.size(), nullptr, 0, &publicHandle,
                                     &privateHandle, nullptr),
              CKR_OK);
    // SM2 halves come back as the same two classes as RSA keys, whatever the class names suggest.
    auto sm2Private = std::dynamic_pointer_cast<CP11Obj_RSAPrvKey>(slot_->FindObject(privateHandle));
    auto sm2Public = std::dynamic_pointer_cast<CP11Obj_RSAPubKey>(slot_->FindObject(publicHandle));
    ASSERT_TRUE(sm2Private && sm2Public);
    const Bytes plain = {'s', 'e', 'c', 'r', 'e', 't'};
    // An SM2 ciphertext carries a curve point and a 32-byte hash besides the data, so six bytes
    // grow to about a hundred.
    Bytes cipher(256);
    CK_ULONG cipherLength = cipher.size();
    ASSERT_EQ(sm2Public->EncryptSm2(plain.data(), plain.size(), cipher.data(), &cipherLength), CKR_OK);
    Bytes recovered(256);
    CK_ULONG recoveredLength = recovered.size();
    ASSERT_EQ(sm2Private->DecryptSm2(cipher.data(), cipherLength, recovered.data(), &recoveredLength), CKR_OK);
    // Vectors compare by size as well, so the unused rest of the buffer must go first.
    recovered.resize(recoveredLength);
    EXPECT_EQ(recovered, plain);
}

} // namespace
