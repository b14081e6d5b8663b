// Creating a store with a parameter block and re-initialising one.
#include "BuildSettings.h"
#include "StoreTestSupport.h"
#include "store/InitialUserCredential.h"
#include "store/StoreInitBlock.h"

using namespace storetest;

namespace {

// Lays out a creation parameter block byte by byte at the store_init offsets. The defaults
// together form a block that creation accepts, so a test changes just the field it is about. The
// default public size has a bit set above the low 32, so 0x100000C00 has to come out as a zone of
// 0xC00 (3072) bytes.
struct Block {
    uint8_t bytes[store_init::kBlockSize] = {};
    explicit Block(const char *label, uint16_t version = 0x0101, uint8_t mode = 0, uint64_t publicSize = 0x100000C00ull,
                   uint64_t privateSize = 0x800)
    {
        // The version goes in high byte first, whatever the byte order of the machine: 0x0100
        // becomes 01 00. The fields copied with memcpy below keep the machine's own order.
        bytes[0] = static_cast<uint8_t>(version >> 8);
        bytes[1] = static_cast<uint8_t>(version);
        // The pointer itself is stored, not the text, so the label has to stay valid until
        // CreateStore has returned. String literals, as used in these tests, do.
        std::memcpy(bytes + store_init::kLabelPointer, &label, sizeof label);
        bytes[store_init::kRsaKeyFiles] = 6;
        bytes[store_init::kSm2KeyFiles] = 3;
        uint64_t timeout = 30000;
        std::memcpy(bytes + store_init::kPublicSize, &publicSize, 8); // low 32 bits count
        std::memcpy(bytes + store_init::kPrivateSize, &privateSize, 8);
        std::memcpy(bytes + store_init::kLoginTimeout, &timeout, 8);
        bytes[store_init::kCheckMode] = mode;
    }
    StoreInitParams *get() { return reinterpret_cast<StoreInitParams *>(bytes); }
};

// Tells from the driver's call log whether creation got as far as formatting the token. The log
// also holds the calls made by attaching, so this searches for the one name instead of comparing
// the whole list.
bool Formatted(const LoggingToken &token)
{
    return std::find(token.calls.begin(), token.calls.end(), "InitToken") != token.calls.end();
}

class StoreCreationTest : public StoreFixture {
protected:
    // Clears the shared areas and creates the store under one hold of the slot, so both steps
    // belong to a single turn. The block's result comes back unchanged for the caller to compare.
    CK_RV Recreate(Block &block)
    {
        SlotHeld held(slot_.get());
        Store()->ClearSegments();
        return Store()->CreateStore(block.get());
    }
};

TEST_F(StoreCreationTest, ParameterBlockAndCardCodeAreCheckedFirst)
{
    // The mode chooses which bytes of the card code must match 03 80 00 00. Mode 0 compares all
    // four, 1 the third and fourth, 2 the second, 3 none, and 9 stands for the values above 3,
    // which act like 0. The first row has a matching code, so only its version 0x0100 can be the
    // cause of the refusal.
    struct Case {
        const char *what;
        uint16_t version;
        uint8_t mode;
        uint8_t cosVersion[4];
        CK_RV expected;
    } cases[] = {
        {"version too old", 0x0100, 0, {0x03, 0x80, 0x00, 0x00}, CKR_ARGUMENTS_BAD},
        {"all four bytes", 0x0101, 0, {0x03, 0x80, 0x00, 0x00}, CKR_OK},
        {"all four, foreign", 0x0101, 0, {0x03, 0x81, 0x00, 0x00}, CKR_ARGUMENTS_BAD},
        {"modes above 3 compare all", 0x0101, 9, {0x04, 0x80, 0x00, 0x00}, CKR_ARGUMENTS_BAD},
        {"third and fourth", 0x0101, 1, {0x09, 0x09, 0x00, 0x00}, CKR_OK},
        {"second only", 0x0101, 2, {0x09, 0x80, 0x09, 0x09}, CKR_OK},
        {"second only, foreign", 0x0101, 2, {0x03, 0x81, 0x00, 0x00}, CKR_ARGUMENTS_BAD},
        {"none", 0x0101, 3, {0xAA, 0xBB, 0xCC, 0xDD}, CKR_OK},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(Attach(), CKR_OK) << c.what;
        // The code is changed after attaching, so it is creation that has to read and judge it.
        std::memcpy(token_->cosVersion, c.cosVersion, 4);
        Block block("label", c.version, c.mode);
        EXPECT_EQ(Recreate(block), c.expected) << c.what;
        // A refused block must leave the token unformatted, and an accepted one must have
        // formatted it.
        EXPECT_EQ(Formatted(*token_), c.expected == CKR_OK) << c.what;
        slot_.reset();
    }
}

TEST_F(StoreCreationTest, ZonesThatNoSharedAreaHoldsAreRefusedBeforeTheTokenIsTouched)
{
    // The index (474 bytes), both zones, three area headers and the region
    // table share one 64 KiB region.
    struct Case {
        const char *what;
        uint64_t publicSize, privateSize;
        CK_RV expected;
    } cases[] = {
        {"no public zone", 0, 0x800, CKR_HOST_MEMORY},
        {"no private zone", 0x800, 0, CKR_HOST_MEMORY},
        {"a zone of 64 KiB", 65536, 1, CKR_HOST_MEMORY},
        {"together too large", 40000, 30000, CKR_HOST_MEMORY},
        {"one byte too many", 32507, 32507, CKR_HOST_MEMORY},
        {"the largest pair", 32507, 32506, CKR_OK},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(Attach(), CKR_OK) << c.what;
        // A copy, not a reference, because creation may rewrite the file in place.
        const std::vector<uint8_t> before = token_->files.at(0xA001);
        // Attaching has already logged calls. Emptying the log lets the refused cases demand that
        // creation made no call whatever, not even a read.
        token_->calls.clear();
        Block block("label", 0x0101, 0, c.publicSize, c.privateSize);
        EXPECT_EQ(Recreate(block), c.expected) << c.what;
        if (c.expected == CKR_OK) {
            CK_TOKEN_INFO info{};
            EXPECT_EQ(Store()->GetTokenInfo(&info), CKR_OK) << c.what;
            EXPECT_EQ(info.ulTotalPublicMemory + info.ulTotalPrivateMemory, 65013u) << c.what;
        } else {
            EXPECT_EQ(token_->calls, std::vector<std::string>{}) << c.what;
            EXPECT_EQ(token_->files.at(0xA001), before) << c.what;
        }
        slot_.reset();
    }
}

TEST_F(StoreCreationTest, AnOldAreaThatStaysEndsCreationBeforeTheTokenIsFormatted)
{
    ASSERT_EQ(Attach(), CKR_OK);
    // Another process holds the old index area.
    CShareMemory old;
    // As long as this handle is open the old area stays in existence, so it must remain in scope
    // until CreateStore has returned.
    ASSERT_EQ(old.Open(CBuddyStore::AreaName(kSlotId, 0)), kServiceOk);
    // Shortens the wait for the old area to go, which here is bound to run out.
    Store()->SetClearedWait({3, std::chrono::milliseconds(1)});
    Block block("label");
    SlotHeld held(slot_.get());
    // Called directly instead of through Recreate, so the failure is that of CreateStore itself
    // and not of an earlier clearing step.
    EXPECT_EQ(Store()->CreateStore(block.get()), CKR_CANT_LOCK);
    EXPECT_FALSE(Formatted(*token_));
}

TEST_F(StoreCreationTest, CreationWritesAFreshHeaderAndEmptyZones)
{
    // An object with handle 5 is on the token and in the cache before creation, so the checks
    // further down can tell an emptied store from one that was empty all along.
    auto old = MakeData(kSlotId, false, "old", 5);
    PlaceRecord(files_, 1, 0, 0, RecordOf(*old));
    ASSERT_EQ(Attach(), CKR_OK);
    ASSERT_EQ(slot_->RefreshObjects(), CKR_OK);
    ASSERT_EQ(Cache().size(), 1u);
    Block block("A label of forty characters, much longer");
    ASSERT_EQ(Recreate(block), CKR_OK);

    const auto &index = token_->files.at(0xA001);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(index.data()), 4), "QXFS");
    // The label field holds 32 characters with no terminator. The 40 characters given are cut
    // after "muc".
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(index.data() + kLabel), 32),
              "A label of forty characters, muc");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(index.data() + kSerial), 16), "1020304050607080");
    // The bits 0x00800000 and 0x00080000 are the PKCS#11 flags that ask for a change of the SO PIN
    // and the user PIN, which GetTokenInfo has to report below.
    EXPECT_EQ(Le32(index.data() + kFlags), 0x0088040Cu);
    EXPECT_EQ(Le32(index.data() + kPublicSize), 0xC00u);
    EXPECT_EQ(Le32(index.data() + kLoginTimeout), 30000u);
    EXPECT_EQ(index[kRsaKeyFiles], 6);
    EXPECT_EQ(index[kPublicDirLength], 60);

    CK_TOKEN_INFO info{};
    ASSERT_EQ(Store()->GetTokenInfo(&info), CKR_OK);
    EXPECT_TRUE(info.flags & CKF_USER_PIN_TO_BE_CHANGED);
    EXPECT_TRUE(info.flags & CKF_SO_PIN_TO_BE_CHANGED);
    EXPECT_EQ(info.ulTotalPrivateMemory, 0x800u);
    // Free equals total, so creation has placed no record of its own in the public zone.
    EXPECT_EQ(info.ulFreePublicMemory, 0xC00u);
    ASSERT_EQ(slot_->RefreshObjects(), CKR_OK);
    EXPECT_TRUE(Cache().empty());
    auto fresh = MakeData(kSlotId, false, "new");
    EXPECT_EQ(Create(fresh), CKR_OK);
    // Numbering starts again at 1. A store that still knew the old object would go on from 5.
    EXPECT_EQ(fresh->GetHandle(), 1u);
}

TEST_F(StoreCreationTest, ReinitialisationNeedsTheSoPinAndEmptiesTheIndex)
{
    auto old = MakeData(kSlotId, false, "old", 5);
    PlaceRecord(files_, 1, 0, 0, RecordOf(*old));
    ASSERT_EQ(Attach(), CKR_OK);
    ASSERT_EQ(slot_->RefreshObjects(), CKR_OK);
    const std::vector<uint8_t> before = token_->files.at(0xA001);
    const uint8_t wrong[] = {'1', '1', '1', '1', '1', '1', '1', '1'};
    const uint8_t so[] = {'8', '8', '8', '8', '8', '8', '8', '8'};

    // The module installs the credential of its build settings at start.
    const uint8_t credential[] = {VARNEX_INITIAL_USER_CREDENTIAL_BYTES};

    SlotHeld held(slot_.get());
    // The credential is set through a free function and so outlives a single store. It is removed
    // first to show that even the right SO PIN is refused without one.
    SetInitialUserCredential(nullptr, 0);
    EXPECT_EQ(Store()->ReInitToken(so, sizeof so, "new"), CKR_FUNCTION_NOT_SUPPORTED); // none installed
    SetInitialUserCredential(credential, sizeof credential);
    EXPECT_EQ(Store()->ReInitToken(wrong, sizeof wrong, "new"), CKR_PIN_INCORRECT);
    // A wrong SO PIN must be noticed before anything is written.
    EXPECT_EQ(token_->files.at(0xA001), before);

    ASSERT_EQ(Store()->ReInitToken(so, sizeof so, "new"), CKR_OK);
    const auto &index = token_->files.at(0xA001);
    // Only the request to change the user PIN is set, because the user PIN is replaced while the
    // SO PIN stays as it was.
    EXPECT_EQ(Le32(index.data() + kFlags), 0x00080000u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(index.data() + kLabel), 32),
              "new                             ");
    EXPECT_EQ(Le32(index.data() + kPublicSize), 4096u); // zone sizes kept
    // A directory entry of length 0 is an unused one, so the record with handle 5 is no longer
    // listed.
    EXPECT_EQ(ReadEntry(index.data() + kPublicDirOffset, 0).length, 0);
    // The first 16 bytes of the installed credential have become the user PIN.
    EXPECT_EQ(token_->userPin, std::vector<uint8_t>(credential, credential + 16));
    ASSERT_EQ(slot_->RefreshObjects(), CKR_OK);
    EXPECT_TRUE(Cache().empty());
    CK_TOKEN_INFO info{};
    ASSERT_EQ(Store()->GetTokenInfo(&info), CKR_OK);
    EXPECT_TRUE(info.flags & CKF_USER_PIN_TO_BE_CHANGED);
    EXPECT_FALSE(info.flags & CKF_SO_PIN_TO_BE_CHANGED);
}

} // namespace
