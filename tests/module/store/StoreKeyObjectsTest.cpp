// Token RSA keys through the slot and the store on a fake token that keeps
// key files: the key material goes to a key file, the record keeps only its
// index, the two halves of a pair share a file and a container, and another
// process rebuilds the keys from their records and key files.
#include <algorithm>
#include <map>

#include "StoreTestSupport.h"
#include "module/drivers/OpensslPeer.h"
#include "module/objects/ObjectTestHelpers.h"
#include "objects/CP11AsymKeyObj.h"
#include "objects/CP11Obj_Container.h"
#include "support/CurrentSlotResolver.h"

using namespace storetest;

namespace {

using opensslpeer::Bytes;

// What a key file holds: the public values, and whether a private key came.
struct KeyFile {
    Bytes n, e;
    // Set by a key-pair generation or a private import. A public import leaves it as it was.
    bool hasPrivate = false;
};

// Key files shared by every driver of the test's token, as the card's are.
class KeyFileToken : public LoggingToken {
public:
    // The map is borrowed and must outlive the driver. Because drivers point at the same one, a
    // key written through one slot can be read through another.
    KeyFileToken(CSlot *slot, const std::string &name, std::map<uint8_t, KeyFile> *keyFiles)
        : LoggingToken(slot, name), keyFiles_(keyFiles)
    {
    }
    // Holds the latest private key import, each one replacing the last. Index 255 with 0 bits
    // means that none has come yet.
    struct Import {
        uint8_t index = 255;
        uint64_t bits = 0;
        Bytes d, p, qinv;
    } imported;
    // What the key-pair generations were asked for.
    std::vector<std::pair<uint8_t, Bytes>> rsaGenerations; // key file, exponent
    // Filled in step with rsaGenerations: the same position in both belongs to the same call.
    std::vector<uint64_t> generatedBits;
    std::vector<uint8_t> sm2Generations;

    // Makes up a modulus instead of a real key. The exponent asked for is only noted, while the
    // key file gets 010001 whatever it was. The output buffer is left untouched, so the new
    // modulus can be had only by reading the key file.
    CK_RV GenerateRsaKeyPair(uint8_t index, uint8_t, uint64_t bits, const uint8_t *e, uint64_t eLength, uint8_t *,
                             uint64_t *) override
    {
        rsaGenerations.emplace_back(index, Bytes(e, e + eLength));
        generatedBits.push_back(bits);
        Bytes n(bits / 8, 0xC5);
        // The index makes the modulus of each key file different. It goes into the second byte so
        // that the leading 0xC5 keeps its top bit set and the modulus its full length.
        n[1] = index;
        (*keyFiles_)[index] = {n, Hex("010001"), true};
        return CKR_OK;
    }
    // Stores no key: ReadSm2PublicKey makes up the point from the index when it is asked.
    CK_RV GenerateSm2KeyPair(uint8_t index, uint64_t, uint64_t, uint8_t *, uint64_t *) override
    {
        sm2Generations.push_back(index);
        return CKR_OK;
    }
    // Each private value as it arrived, so tests can check its width and also that nothing arrived
    // at all.
    std::vector<Bytes> sm2Scalars;
    CK_RV ImportSm2PrivateKey(uint8_t, const uint8_t *value, uint64_t length) override
    {
        sm2Scalars.emplace_back(value, value + length);
        return CKR_OK;
    }
    CK_RV ImportSm2PublicKey(uint8_t, const uint8_t *, uint64_t) override { return CKR_OK; }
    // The buffer must have room for 65 bytes, since *length is only written here and not read
    // first. The point is the 04 prefix, the key file index and filler, so two key files give
    // different points.
    CK_RV ReadSm2PublicKey(uint8_t index, uint8_t *point, uint64_t *length, uint8_t *, uint64_t *) override
    {
        Bytes p(65, 0x5A);
        p[0] = 0x04;
        p[1] = index;
        std::copy(p.begin(), p.end(), point);
        *length = p.size();
        return CKR_OK;
    }

    // The counts come from the store header, as the first model's do.
    uint8_t GetMaxKeyIndex(CK_MECHANISM_TYPE kind) override
    {
        // Without an owner or a store there are no key files to give out. Tests set the count by
        // changing the header byte in files_ before they attach.
        CStoreBase *store = owner_ ? owner_->GetStore() : nullptr;
        return store ? store->GetKeyFileCount(kind) : 0;
    }
    CK_RV ImportRsaPrivateKey(uint8_t index, const uint8_t *e, uint64_t eLength, uint64_t bits, const uint8_t *n,
                              const uint8_t *d, const uint8_t *p, const uint8_t *, const uint8_t *, const uint8_t *,
                              const uint8_t *qinv) override
    {
        Log("ImportRsaPrivateKey");
        // The widths follow from bits and not from lengths passed in: 1024 bits mean 128 bytes for
        // d and 64 for p and qinv. The caller therefore has to pad shorter values first, or the
        // copies would read past their end.
        const size_t k = bits / 8;
        imported = {index, bits, Bytes(d, d + k), Bytes(p, p + k / 2), Bytes(qinv, qinv + k / 2)};
        // The whole entry is replaced, public values included, so nothing of an earlier key in
        // this file remains.
        KeyFile &file = (*keyFiles_)[index];
        file = {Bytes(n, n + k), Bytes(e, e + eLength), true};
        return CKR_OK;
    }
    CK_RV ImportRsaPublicKey(uint8_t index, const uint8_t *n, uint64_t nLength, const uint8_t *e,
                             uint64_t eLength) override
    {
        Log("ImportRsaPublicKey");
        // The entry is made if missing and otherwise kept, so a private half imported earlier
        // stays marked when its public half follows.
        KeyFile &file = (*keyFiles_)[index];
        file.n.assign(n, n + nLength);
        file.e.assign(e, e + eLength);
        return CKR_OK;
    }
    CK_RV ReadRsaPublicKey(uint8_t index, uint8_t *n, uint64_t *nLength, uint8_t *e, uint64_t *eLength,
                           uint8_t) override
    {
        auto it = keyFiles_->find(index);
        // The lengths come in as room and go out as sizes. A missing key file or too little room
        // gives an error before anything is written. Tests erase a map entry to get this error.
        if (it == keyFiles_->end() || *nLength < it->second.n.size() || *eLength < it->second.e.size())
            return CKR_DEVICE_ERROR;
        std::copy(it->second.n.begin(), it->second.n.end(), n);
        *nLength = it->second.n.size();
        std::copy(it->second.e.begin(), it->second.e.end(), e);
        *eLength = it->second.e.size();
        return CKR_OK;
    }

private:
    std::map<uint8_t, KeyFile> *keyFiles_;
};


// Runs slots on KeyFileToken drivers. They share files_, which holds the store, and keyFiles_,
// which holds the keys, so a second CSlot in the same test stands for another process: it has its
// own objects but sees the same token.
class StoreKeyObjectsTest : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        // After the module environment, whose slot manager installs itself.
        current_ = std::make_unique<CurrentSlotResolver>();
        // Each slot that attaches gets a driver of its own from here. token_ is set only while it
        // is null, so Token() keeps answering for the first driver when a second slot attaches
        // later.
        TokenDriverFactory::Override([this](uint32_t, CSlot *slot, const std::string &name, bool) {
            auto token = std::make_unique<KeyFileToken>(slot, name, &keyFiles_);
            token->useDeviceLock = true;
            token->sharedFiles = &files_;
            if (!token_)
                token_ = token.get();
            return std::unique_ptr<CTokenBase>(std::move(token));
        });
    }
    // The cast holds because the factory override makes KeyFileToken drivers only. Call it after
    // Attach, when there is a driver.
    KeyFileToken *Token() { return static_cast<KeyFileToken *>(token_); }
    void TearDown() override
    {
        // The resolver must not name a slot while the base fixture takes things down. The resolver
        // itself goes last.
        current_->slot = nullptr;
        StoreFixture::TearDown();
        current_.reset();
    }
    CK_RV LogIn(CSlot &slot)
    {
        static const char kPin[] = "123456";
        // Held until the call returns, as in the other helpers here. The length 6 leaves out the
        // closing zero of the string.
        SlotHeld held(&slot);
        return slot.Login(CKU_USER, reinterpret_cast<const uint8_t *>(kPin), 6);
    }
    // The template is taken by value, so the caller can use its own again. The attributes still
    // point at the caller's values, which must live until this returns.
    CK_RV Create(CSlot &slot, std::vector<CK_ATTRIBUTE> t, CK_OBJECT_HANDLE *handle)
    {
        SlotHeld held(&slot);
        return slot.CreateObject(t.data(), t.size(), handle, nullptr);
    }
    // A missing attribute and one without a value both give empty bytes, so an empty result does
    // not tell the two apart.
    static Bytes Value(const CP11ObjBase &object, CK_ATTRIBUTE_TYPE type)
    {
        const CP11ObjAttr *a = object.GetAttr(type);
        return a && a->GetValueLen() ? Bytes(a->GetValue(), a->GetValue() + a->GetValueLen()) : Bytes();
    }
    struct Generated {
        CK_RV rv;
        CK_OBJECT_HANDLE publicKey, privateKey;
    };
    Generated Generate(CK_MECHANISM_TYPE type, std::vector<CK_ATTRIBUTE> publicTemplate,
                       std::vector<CK_ATTRIBUTE> privateTemplate = {})
    {
        const CK_MECHANISM mechanism{type, nullptr, 0};
        // Both handles start at a value that is not zero, so a test can see that a failed
        // generation sets them to 0.
        Generated g{CKR_OK, 0xDEAD, 0xDEAD};
        SlotHeld held(slot_.get());
        g.rv = slot_->GenerateKeyPair(&mechanism, publicTemplate.data(), publicTemplate.size(),
                                      privateTemplate.data(), privateTemplate.size(), &g.publicKey, &g.privateKey,
                                      nullptr);
        return g;
    }
    // 0xEE stands for a handle that finds no asymmetric key. The tests expect key files 0 and 1,
    // so it cannot pass for a right answer.
    uint8_t KeyFileOf(CK_OBJECT_HANDLE handle)
    {
        auto key = std::dynamic_pointer_cast<CP11AsymKeyObj>(slot_->FindObject(handle));
        return key ? key->GetKeyFileIndex() : 0xEE;
    }
    // Counts directory entries with a length in the index image itself, past any object cache. A
    // length of 0 marks a free entry.
    size_t StoredRecords(int zone)
    {
        size_t n = 0;
        for (size_t i = 0; i < DirEntries(zone); ++i)
            n += ReadEntry(files_.at(0xA001).data() + DirOffset(zone), i).length != 0;
        return n;
    }
    // Looks through the raw bytes of the token's files, so it finds a value wherever in a file it
    // was written. The value must not be empty, because an empty one matches at once.
    bool FilesHold(const Bytes &secret)
    {
        for (auto &[id, data] : files_)
            if (std::search(data.begin(), data.end(), secret.begin(), secret.end()) != data.end())
                return true;
        return false;
    }

    std::map<uint8_t, KeyFile> keyFiles_;
    std::unique_ptr<CurrentSlotResolver> current_;
};

// Follows one imported RSA key from its template to the key file and the record, then reads it
// back through a second slot. That slot has nothing but the shared files to go by, so what it
// shows must have come from the token.
TEST_F(StoreKeyObjectsTest, TokenKeysGoToTheirKeyFileAndComeBackInAnotherProcess)
{
    ASSERT_EQ(Attach(), CKR_OK);
    current_->slot = slot_.get();
    ASSERT_EQ(LogIn(*slot_), CKR_OK);
    const opensslpeer::RsaKey k = opensslpeer::GenerateRsa(1024);
    const CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY, publicClass = CKO_PUBLIC_KEY;
    const CK_KEY_TYPE rsa = CKK_RSA;
    const Bytes id = Hex("010203");
    // The coefficient without its leading byte, as some callers give it
    // when it is zero: it reaches the token at its width.
    Bytes coefficient = k.qinv;
    coefficient[0] = 0;
    // One byte shorter than the prime's width. The token copies a fixed 64 bytes, so the module
    // has to put the leading zero back, and qinv is compared with the full-width coefficient
    // below.
    const Bytes shortCoefficient(coefficient.begin() + 1, coefficient.end());
    // The attributes hold pointers into k, id and shortCoefficient, which therefore have to stay
    // alive and unchanged until Create returns.
    std::vector<CK_ATTRIBUTE> privateTemplate = {
        Attr(CKA_CLASS, &privateClass, sizeof privateClass),
        Attr(CKA_KEY_TYPE, &rsa, sizeof rsa),
        Attr(CKA_TOKEN, &kTrue, 1),
        Attr(CKA_ID, id.data(), id.size()),
        Attr(CKA_MODULUS, k.n.data(), k.n.size()),
        Attr(CKA_PUBLIC_EXPONENT, k.e.data(), k.e.size()),
        Attr(CKA_PRIVATE_EXPONENT, k.d.data(), k.d.size()),
        Attr(CKA_PRIME_1, k.p.data(), k.p.size()),
        Attr(CKA_PRIME_2, k.q.data(), k.q.size()),
        Attr(CKA_EXPONENT_1, k.dp.data(), k.dp.size()),
        Attr(CKA_EXPONENT_2, k.dq.data(), k.dq.size()),
        Attr(CKA_COEFFICIENT, shortCoefficient.data(), shortCoefficient.size()),
    };
    CK_OBJECT_HANDLE privateHandle = 0, publicHandle = 0;
    ASSERT_EQ(Create(*slot_, privateTemplate, &privateHandle), CKR_OK);
    EXPECT_EQ(Token()->imported.index, 0);
    EXPECT_EQ(Token()->imported.bits, 1024u);
    EXPECT_EQ(Token()->imported.p, k.p);
    EXPECT_EQ(Token()->imported.qinv, coefficient);
    EXPECT_EQ(Token()->imported.d.size(), 128u);
    auto privateKey = std::dynamic_pointer_cast<CP11AsymKeyObj>(Cache().at(privateHandle));
    ASSERT_NE(privateKey, nullptr);
    // After the import the object in the cache must not carry the private parts either. Value
    // gives empty bytes whether the attribute is gone or only emptied.
    for (CK_ATTRIBUTE_TYPE type : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2,
                                   CKA_COEFFICIENT})
        EXPECT_TRUE(Value(*privateKey, type).empty()) << type;
    EXPECT_FALSE(FilesHold(k.p));
    EXPECT_FALSE(FilesHold(k.n)); // the modulus lives in the key file alone
    // Named by the SHA-1 of CKA_ID, at the exchange private key's position.
    const Bytes name = Value(*privateKey, CKA_CONTAINER_NAME);
    // SHA-1 gives 20 bytes, written as 40 hex digits with a closing zero byte. That byte is cut
    // off before the comparison.
    ASSERT_EQ(name.size(), 41u);
    EXPECT_EQ(std::string(name.begin(), name.end() - 1), "7037807198C22A7D2B0807371D763779A84FDFCF");
    auto *container = dynamic_cast<CP11Obj_Container *>(slot_->FindContainer(privateHandle));
    ASSERT_NE(container, nullptr);
    EXPECT_EQ(container->GetMember(2), privateHandle);

    // The other half goes into the same key file and container; a signature
    // key's public half sits at position 4.
    const CK_BBOOL no = CK_FALSE;
    std::vector<CK_ATTRIBUTE> publicTemplate = {
        Attr(CKA_CLASS, &publicClass, sizeof publicClass), Attr(CKA_KEY_TYPE, &rsa, sizeof rsa),
        Attr(CKA_TOKEN, &kTrue, 1),                        Attr(CKA_ID, id.data(), id.size()),
        Attr(CKA_ENCRYPT, &no, 1),                         Attr(CKA_MODULUS, k.n.data(), k.n.size()),
        Attr(CKA_PUBLIC_EXPONENT, k.e.data(), k.e.size()),
    };
    ASSERT_EQ(Create(*slot_, publicTemplate, &publicHandle), CKR_OK);
    auto publicKey = std::dynamic_pointer_cast<CP11AsymKeyObj>(Cache().at(publicHandle));
    EXPECT_EQ(publicKey->GetKeyFileIndex(), 0);
    // The template names no bit count, so it has to come from the modulus: 128 bytes make 1024
    // bits.
    EXPECT_EQ(publicKey->GetAttr(CKA_MODULUS_BITS)->GetULong(), 1024u);
    // CKA_ENCRYPT is false in this template, which makes it a signature key. A generated public
    // key without that attribute is expected at position 1 in the pair test.
    EXPECT_EQ(container->GetMember(4), publicHandle);
    // The public import reused key file 0. A second entry would mean that the halves were not
    // recognised as one pair.
    EXPECT_EQ(keyFiles_.size(), 1u);

    // Another process: the public key at once, the private one after its login.
    CSlot other(kSlotId, "QX SLOT 1", false);
    // The resolver has to name the slot that is being worked with, so it is switched before the
    // second slot attaches.
    current_->slot = &other;
    ASSERT_EQ(other.AttachToken("0000abcd", 4), CKR_OK);
    ASSERT_EQ(other.RefreshObjects(), CKR_OK);
    auto theirs = std::dynamic_pointer_cast<CP11AsymKeyObj>(other.FindObject(publicHandle));
    ASSERT_NE(theirs, nullptr);
    // The record is on the token already, but a private object must not show before this slot has
    // logged in itself. The login of the first slot does not count here.
    EXPECT_EQ(other.FindObject(privateHandle), nullptr);
    EXPECT_EQ(theirs->GetKeyFileIndex(), 0);
    // The modulus was shown above not to be in any token file, so this value can only have been
    // read from the key file.
    EXPECT_EQ(Value(*theirs, CKA_MODULUS), k.n);
    EXPECT_EQ(Value(*theirs, CKA_PUBLIC_EXPONENT), Hex("010001"));
    EXPECT_EQ(theirs->GetAttr(CKA_MODULUS_BITS)->GetULong(), 1024u);
    EXPECT_EQ(Value(*theirs, CKA_CONTAINER_NAME), name);
    ASSERT_EQ(LogIn(other), CKR_OK);
    ASSERT_EQ(other.RefreshObjects(), CKR_OK);
    auto theirPrivate = std::dynamic_pointer_cast<CP11AsymKeyObj>(other.FindObject(privateHandle));
    ASSERT_NE(theirPrivate, nullptr);
    EXPECT_EQ(theirPrivate->GetKeyFileIndex(), 0);
    EXPECT_EQ(Value(*theirPrivate, CKA_MODULUS), k.n);
    EXPECT_EQ(theirPrivate->GetKeySpec(), 2u);
}

// Walks through the life of key files: given out from the lowest, refused when used up, given out
// again once freed, and searched separately for RSA and SM2.
TEST_F(StoreKeyObjectsTest, TokenPairsTakeTheFreeKeyFilesOfTheirKind)
{
    // Has to be written before Attach, so that the store comes up with two RSA key files.
    files_[0xA001][kRsaKeyFiles] = 2;
    ASSERT_EQ(Attach(), CKR_OK);
    current_->slot = slot_.get();
    ASSERT_EQ(LogIn(*slot_), CKR_OK);
    const CK_ULONG bits = 1024;
    const CK_KEY_TYPE sm2 = CKK_SM2;
    // No exponent in the template, the token flag in one template only.
    std::vector<CK_ATTRIBUTE> rsa = {Attr(CKA_TOKEN, &kTrue, 1), Attr(CKA_MODULUS_BITS, &bits, sizeof bits)};
    const Generated first = Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, rsa);
    ASSERT_EQ(first.rv, CKR_OK);
    ASSERT_EQ(Token()->rsaGenerations.size(), 1u);
    // With no exponent in the template the token is asked for 010001, which is 65537.
    EXPECT_EQ(Token()->rsaGenerations[0], std::make_pair(uint8_t{0}, Hex("010001")));
    EXPECT_EQ(Token()->generatedBits[0], 1024u);
    EXPECT_EQ(KeyFileOf(first.publicKey), 0);
    EXPECT_EQ(KeyFileOf(first.privateKey), 0);
    auto privateKey = slot_->FindObject(first.privateKey);
    // Only the public template carried CKA_TOKEN, yet the private key is a token object too: the
    // flag in one template counts for the whole pair.
    EXPECT_TRUE(privateKey->IsTokenObject());
    EXPECT_EQ(Value(*privateKey, CKA_MODULUS), keyFiles_[0].n);
    EXPECT_EQ(Value(*privateKey, CKA_KEY_FILE_INDEX), Hex("00"));
    EXPECT_EQ(Value(*privateKey, CKA_ID).size(), 20u); // asked for without one
    // Both halves need the same ID. It also names their container, so different ones would
    // separate the pair.
    EXPECT_EQ(Value(*privateKey, CKA_ID), Value(*slot_->FindObject(first.publicKey), CKA_ID));
    auto *container = dynamic_cast<CP11Obj_Container *>(slot_->FindContainer(first.privateKey));
    ASSERT_NE(container, nullptr);
    EXPECT_EQ(container->GetMember(1), first.publicKey);
    EXPECT_EQ(container->GetMember(2), first.privateKey);

    const Generated second = Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, rsa);
    ASSERT_EQ(second.rv, CKR_OK);
    EXPECT_EQ(KeyFileOf(second.publicKey), 1);
    // Both RSA key files in use: refused before the token is asked.
    EXPECT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, rsa).rv, CKR_DEVICE_MEMORY);
    // Still two calls, so the third request ended before it reached the driver. A generation that
    // went ahead could have overwritten a key in use.
    EXPECT_EQ(Token()->rsaGenerations.size(), 2u);

    // A freed key file is given out again.
    {
        // The block ends the hold before Generate takes its own. Both halves are destroyed,
        // because either one would still keep key file 0 in use.
        SlotHeld held(slot_.get());
        ASSERT_EQ(slot_->DestroyObject(first.publicKey, nullptr), CKR_OK);
        ASSERT_EQ(slot_->DestroyObject(first.privateKey, nullptr), CKR_OK);
    }
    const Generated again = Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, rsa);
    ASSERT_EQ(again.rv, CKR_OK);
    // The second pair still has key file 1, so 0 is the only one free.
    EXPECT_EQ(KeyFileOf(again.privateKey), 0);
    // The SM2 search passes over the RSA keys; SM2 keys hold RSA key files
    // too.
    const Generated sm2Pair = Generate(CKM_SM2_KEY_PAIR_GEN, {}, {Attr(CKA_TOKEN, &kTrue, 1)});
    ASSERT_EQ(sm2Pair.rv, CKR_OK);
    // Index 0 is right although an RSA pair has RSA key file 0: each kind counts its own files.
    EXPECT_EQ(Token()->sm2Generations, std::vector<uint8_t>{0});
    EXPECT_EQ(slot_->FindObject(sm2Pair.publicKey)->GetAttr(CKA_KEY_TYPE)->GetULong(), sm2);
    // For an SM2 key CKA_MODULUS holds the point, one prefix byte and two coordinates of 32 bytes.
    EXPECT_EQ(Value(*slot_->FindObject(sm2Pair.privateKey), CKA_MODULUS).size(), 65u);
    // The second SM2 pair still fits and the third is refused. The flag sits in the public
    // template here and in the private one above, and both ways lead to token keys.
    EXPECT_EQ(Generate(CKM_SM2_KEY_PAIR_GEN, {Attr(CKA_TOKEN, &kTrue, 1)}).rv, CKR_OK);
    EXPECT_EQ(Generate(CKM_SM2_KEY_PAIR_GEN, {Attr(CKA_TOKEN, &kTrue, 1)}).rv, CKR_DEVICE_MEMORY);
}

// The public zone has room and the private one has only 48 bytes, so just the private half has a
// reason to fail. The pair must then be undone as a whole, in the handles, the cache and both
// directories.
TEST_F(StoreKeyObjectsTest, APairWhosePrivateKeyCannotBeStoredLeavesNoPublicKey)
{
    // A private zone too small for any key record.
    files_[0xA001] = MakeIndex(4096, 48);
    ASSERT_EQ(Attach(), CKR_OK);
    current_->slot = slot_.get();
    ASSERT_EQ(LogIn(*slot_), CKR_OK);
    // Taken after the login, so that only what the generation adds can change the count.
    const size_t before = Cache().size();
    const CK_ULONG bits = 1024;
    const Bytes id = Hex("0A0B");
    const Generated g = Generate(CKM_RSA_PKCS_KEY_PAIR_GEN,
                                 {Attr(CKA_TOKEN, &kTrue, 1), Attr(CKA_MODULUS_BITS, &bits, sizeof bits),
                                  Attr(CKA_ID, id.data(), id.size())},
                                 {Attr(CKA_ID, id.data(), id.size())});
    EXPECT_NE(g.rv, CKR_OK);
    // Generate started the handles at 0xDEAD, so a zero here was written by the failing call.
    EXPECT_EQ(g.publicKey, 0u);
    EXPECT_EQ(g.privateKey, 0u);
    EXPECT_EQ(Cache().size(), before); // neither key nor container
    EXPECT_EQ(StoredRecords(1), 0u);
    EXPECT_EQ(StoredRecords(2), 0u);
    // A slot that reads the token afresh must find nothing either. This would show a leftover
    // record that the first slot's cache had already dropped.
    CSlot other(kSlotId, "QX SLOT 1", false);
    current_->slot = &other;
    ASSERT_EQ(other.AttachToken("0000abcd", 4), CKR_OK);
    ASSERT_EQ(other.RefreshObjects(), CKR_OK);
    EXPECT_TRUE(other.GetObjectMap().empty());
}

// One unreadable key file must cost only its own keys. The refresh still succeeds, the good pair
// is listed, and the records of the bad pair stay on the token so that the keys can return.
TEST_F(StoreKeyObjectsTest, AKeyWhoseKeyFileCannotBeReadIsLeftOutAndTheOthersStay)
{
    files_[0xA001][kRsaKeyFiles] = 2;
    ASSERT_EQ(Attach(), CKR_OK);
    current_->slot = slot_.get();
    const CK_ULONG bits = 1024;
    std::vector<CK_ATTRIBUTE> rsa = {Attr(CKA_TOKEN, &kTrue, 1), Attr(CKA_MODULUS_BITS, &bits, sizeof bits)};
    ASSERT_EQ(LogIn(*slot_), CKR_OK);
    const Generated good = Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, rsa);
    const Generated bad = Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, rsa);
    ASSERT_EQ(good.rv, CKR_OK);
    ASSERT_EQ(bad.rv, CKR_OK);
    ASSERT_EQ(KeyFileOf(bad.publicKey), 1);
    // A copy, so that the same key can be put back further down after its entry is erased.
    const KeyFile kept = keyFiles_.at(1);
    keyFiles_.erase(1); // the card answers an error for that key file

    CSlot other(kSlotId, "QX SLOT 1", false);
    current_->slot = &other;
    ASSERT_EQ(other.AttachToken("0000abcd", 4), CKR_OK);
    ASSERT_EQ(other.RefreshObjects(), CKR_OK);
    // The refresh reported CKR_OK although one key was left out, so a caller cannot tell from the
    // return value that something is missing.
    EXPECT_NE(other.FindObject(good.publicKey), nullptr);
    EXPECT_EQ(other.FindObject(bad.publicKey), nullptr);
    ASSERT_EQ(LogIn(other), CKR_OK);
    ASSERT_EQ(other.RefreshObjects(), CKR_OK);
    EXPECT_NE(other.FindObject(good.privateKey), nullptr);
    EXPECT_EQ(other.FindObject(bad.privateKey), nullptr);
    // The records left out still hold their key file: it is not given out.
    {
        // Written out because the Generate helper works on slot_, and the question here is what
        // the other slot does.
        const CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE pub = 0, prv = 0;
        SlotHeld held(&other);
        // There are two key files: the good pair holds 0 and the left-out records hold 1. If only
        // the listed keys were counted, 1 would look free and the new pair would replace the key
        // behind those records.
        EXPECT_EQ(other.GenerateKeyPair(&mechanism, rsa.data(), rsa.size(), nullptr, 0, &pub, &prv, nullptr),
                  CKR_DEVICE_MEMORY);
    }
    // A generation into key file 1 would have made its entry again, so its absence shows that the
    // driver was not called for it.
    EXPECT_EQ(keyFiles_.count(1), 0u);
    // Once the key file reads again, the next refresh has the keys back.
    keyFiles_[1] = kept;
    // No new attach or login is needed, because the refresh goes back to records that were left in
    // place.
    ASSERT_EQ(other.RefreshObjects(), CKR_OK);
    EXPECT_NE(other.FindObject(bad.publicKey), nullptr);
    EXPECT_NE(other.FindObject(bad.privateKey), nullptr);
}

// Each bad value has to be turned down before the token or the store is touched. The checks after
// the refusals therefore look at the driver, the cache and both directories, and not just at the
// return codes.
TEST_F(StoreKeyObjectsTest, Sm2ValuesTheTokenRecordsCannotHoldAreRefusedBeforeAnyWrite)
{
    ASSERT_EQ(Attach(), CKR_OK);
    current_->slot = slot_.get();
    ASSERT_EQ(LogIn(*slot_), CKR_OK);
    const CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY, privateClass = CKO_PRIVATE_KEY;
    const CK_KEY_TYPE sm2 = CKK_SM2;
    const Bytes id = Hex("02");
    Bytes point(65, 0x11);
    // 04 marks an uncompressed point: one prefix byte and two coordinates of 32 bytes make 65.
    point[0] = 0x04;
    const Bytes bare(point.begin() + 1, point.end()); // X || Y without the 04
    Bytes wrongForm = point;
    wrongForm[0] = 0x02;
    // A null scalar leaves CKA_PRIVATE_EXPONENT out, as for a public key, while an empty one puts
    // it in with length 0. The two are different cases.
    auto key = [&](const CK_OBJECT_CLASS &cls, const Bytes &p, const Bytes *scalar) {
        std::vector<CK_ATTRIBUTE> t = {Attr(CKA_CLASS, &cls, sizeof cls), Attr(CKA_KEY_TYPE, &sm2, sizeof sm2),
                                       Attr(CKA_TOKEN, &kTrue, 1), Attr(CKA_ID, id.data(), id.size()),
                                       Attr(CKA_MODULUS, p.data(), p.size())};
        if (scalar)
            t.push_back(Attr(CKA_PRIVATE_EXPONENT, scalar->data(), scalar->size()));
        CK_OBJECT_HANDLE handle = 0;
        return Create(*slot_, t, &handle);
    };
    const size_t before = Cache().size();
    EXPECT_EQ(key(publicClass, bare, nullptr), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(key(publicClass, wrongForm, nullptr), CKR_ATTRIBUTE_VALUE_INVALID);
    // One scalar is a byte longer than the 32 the record has, one has the right width but the
    // value zero, and one has no bytes at all.
    const Bytes longScalar(33, 0x7F), zeroScalar(32, 0), emptyScalar;
    EXPECT_EQ(key(privateClass, bare, &zeroScalar), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(key(privateClass, point, &longScalar), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(key(privateClass, point, &zeroScalar), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(key(privateClass, point, &emptyScalar), CKR_ATTRIBUTE_VALUE_INVALID);
    // No refused call got as far as the driver, so no key file was given a value that the store
    // then has no record for.
    EXPECT_TRUE(Token()->sm2Scalars.empty());
    EXPECT_EQ(Cache().size(), before);
    EXPECT_EQ(StoredRecords(1) + StoredRecords(2), 0u);
    // A short scalar reaches the token at the record's width.
    const Bytes shortScalar(31, 0x7F);
    ASSERT_EQ(key(privateClass, point, &shortScalar), CKR_OK);
    ASSERT_EQ(Token()->sm2Scalars.size(), 1u);
    // 31 bytes come in and 32 go out, with the added zero in front so that the number stays the
    // same.
    Bytes padded(1, 0);
    padded.insert(padded.end(), shortScalar.begin(), shortScalar.end());
    EXPECT_EQ(Token()->sm2Scalars[0], padded);
    // The same template with a proper point is accepted, so the refusals above were about the
    // values and not about the template.
    EXPECT_EQ(key(publicClass, point, nullptr), CKR_OK);
}

} // namespace

namespace {

// One run counts the writes that a pair takes. The loop then repeats the generation from the same
// starting files and stops it after each of these writes in turn, which covers all the points
// between two writes.
TEST_F(StoreKeyObjectsTest, AProcessKilledAtAnyWriteOfAPairLeavesBothKeysOrNeither)
{
    files_[0xA001][kRsaKeyFiles] = 2;
    // Copied before anything attaches, so each round starts with the same empty store and the n-th
    // write is the same one each time.
    const auto pristine = files_;
    const CK_ULONG bits = 1024;
    const std::vector<CK_ATTRIBUTE> rsa = {Attr(CKA_TOKEN, &kTrue, 1), Attr(CKA_MODULUS_BITS, &bits, sizeof bits)};
    auto attachAndLogIn = [&] {
        // The old slot goes first, so nothing it remembers survives and the new one has only
        // files_ to read. A failed ASSERT leaves this lambda but not the test.
        slot_.reset();
        ASSERT_EQ(Attach(), CKR_OK);
        current_->slot = slot_.get();
        ASSERT_EQ(LogIn(*slot_), CKR_OK);
    };
    // Counts the listed objects by class after a refresh. A class that is not there counts as 0,
    // because the map makes the missing entry on access.
    auto keysListed = [&] {
        SlotHeld held(slot_.get());
        EXPECT_EQ(slot_->RefreshObjects(), CKR_OK);
        std::map<CK_ULONG, int> keys;
        for (const auto &[handle, object] : Cache())
            if (const CP11ObjAttr *cls = object->GetAttr(CKA_CLASS))
                ++keys[cls->GetULong()];
        return std::make_pair(keys[CKO_PUBLIC_KEY], keys[CKO_PRIVATE_KEY]);
    };
    // The writes of one pair's commit.
    attachAndLogIn();
    // Asked from the slot, because attachAndLogIn has just built a new one while token_ is set
    // only when it is null.
    auto *token = static_cast<LoggingToken *>(slot_->GetToken());
    // Drops what attaching and logging in may have written, so the count is for the pair alone.
    token->writes.clear();
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, rsa).rv, CKR_OK);
    const int writes = static_cast<int>(token->writes.size());
    ASSERT_GE(writes, 2) << "records, then the index";

    for (int n = 1; n <= writes; ++n) {
        SCOPED_TRACE("killed after write " + std::to_string(n) + " of " + std::to_string(writes));
        // The files go back before the slot attaches. The other way round, the slot would start
        // from what the last round left.
        files_ = pristine;
        attachAndLogIn();
        std::string why;
        ASSERT_TRUE(FilesOfAStoppedProcess(
            &files_,
            [&](int fd) {
                // The generating process, stopped dead once its n-th write is on the token.
                int left = n;
                // The hook runs after a write has landed, so with n = 1 the process stops with
                // exactly one write done. left is captured by reference and lives until Generate
                // returns.
                static_cast<LoggingToken *>(slot_->GetToken())->afterWrite = [&](uint16_t) {
                    if (--left == 0) {
                        SendFiles(fd, files_);
                        // _exit runs no destructors or exit handlers, so nothing gets a chance to
                        // finish or undo the commit.
                        _exit(0);
                    }
                };
                Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, rsa);
            },
            &why))
            << why;

        // This process, and one that starts afresh, see the same.
        const auto seen = keysListed();
        // The first listing came from a slot that was attached before the kill, this one from a
        // slot that knows only the files. Both have to agree.
        attachAndLogIn();
        const auto [publicKeys, privateKeys] = keysListed();
        EXPECT_EQ(std::make_pair(publicKeys, privateKeys), seen);
        EXPECT_EQ(publicKeys, privateKeys);
        // Up to the last write the records may be on the token, but no index names them, so no key
        // is listed. With three writes, n = 1 and n = 2 would give no pair and n = 3 would give
        // one.
        EXPECT_EQ(publicKeys, n == writes ? 1 : 0) << "the index write makes the pair";
        // A key file is held only by a pair that is there.
        int fit = 0;
        // Generates until it is refused. With two key files, one pair present leaves room for one
        // more and none leaves room for two. A file still held by a vanished pair makes the count
        // too low, and the limit ends the loop at 3 if nothing is refused.
        while (fit <= 2 && Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, rsa).rv == CKR_OK)
            ++fit;
        EXPECT_EQ(fit, 2 - publicKeys);
    }
    slot_.reset();
}

} // namespace
