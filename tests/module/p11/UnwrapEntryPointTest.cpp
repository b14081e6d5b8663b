// C_UnwrapKey's common steps over a fake token: the session rules, the
// dumps in the runtime directory, and the envelopes refused for their shape
// before any key is touched.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "ipc/RuntimeDirectory.h"
#include "module/p11/EnvelopeShapes.h"
#include "module/session/SessionTestSupport.h"

using namespace sessiontest;
using envelope::Bytes;

namespace {

const CK_OBJECT_CLASS kPrivateClass = CKO_PRIVATE_KEY;

// A file that cannot be opened reads as an empty string, the same as an empty file, so a test that
// cares about presence has to use Exists or lstat.
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a shared-directory dump would look like, to see that none appears.
std::string StatOf(const std::string &path)
{
    // lstat describes a link itself, not what it points to, so a link put at the path shows up as
    // a change too.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return "absent";
    // Inode, size and the nanosecond part of the modification time are joined: a replaced file
    // shows in the first, and a rewrite of equal length in the last.
    return std::to_string(st.st_ino) + "/" + std::to_string(st.st_size) + "/" + std::to_string(st.st_mtim.tv_nsec);
}

// Gives each test the two dump paths, with no file at either when the test body starts, so that a
// dump found later was made by that test.
class UnwrapEntryPoint : public SessionFixture {
protected:
    void SetUp() override
    {
        SessionFixture::SetUp();
        // A fatal failure here makes GoogleTest skip the test body, so no test runs with paths
        // built from an empty directory name.
        ASSERT_EQ(RuntimeDirectory::Get(&runtime_), 0u);
        der_ = runtime_ + "/zire.der";
        plain_ = runtime_ + "/zire";
        // Leftovers of an earlier run would spoil the checks for absence and make symlink fail.
        // The result is ignored because a missing file is the usual case.
        unlink(der_.c_str());
        unlink(plain_.c_str());
    }

    // Passes 1 as the unwrapping key without creating such a key, so it suits only calls that must
    // fail before the key matters. The new handle is dropped; tests that check it call C_UnwrapKey
    // themselves.
    CK_RV Unwrap(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE type, const Bytes &data,
                 const CK_ATTRIBUTE *tmpl = nullptr, CK_ULONG count = 0)
    {
        CK_MECHANISM mechanism{type, nullptr, 0};
        CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
        return p11_->C_UnwrapKey(session, &mechanism, 1, const_cast<uint8_t *>(data.data()), data.size(),
                                 const_cast<CK_ATTRIBUTE *>(tmpl), count, &key);
    }

    size_t Objects()
    {
        // The map is read under the slot lock. The check is EXPECT_EQ because the ASSERT macros
        // return without a value and do not compile in a function that returns size_t.
        CSlot *slot = Slot();
        EXPECT_EQ(slot->Lock(), CKR_OK);
        SlotLockHolder hold(slot);
        return slot->GetObjectMap().size();
    }

    // access follows links, so a link counts as existing only if its target does.
    bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

    std::string runtime_, der_, plain_;
};

TEST_F(UnwrapEntryPoint, TheDumpsHoldTheWrappedDataInTheRuntimeDirectoryOnly)
{
    const std::string sharedDer = StatOf("/tmp/zire.der"), shared = StatOf("/tmp/zire");
    CK_SESSION_HANDLE session = Open(kRw);
    // The data is no envelope and the mechanism is refused, yet both files must hold it: the dumps
    // are written before the mechanism is judged.
    const Bytes data(700, 0x3C);
    EXPECT_EQ(Unwrap(session, CKM_AES_ECB, data), CKR_MECHANISM_INVALID);
    EXPECT_EQ(ReadFile(der_), std::string(data.begin(), data.end()));
    EXPECT_EQ(ReadFile(plain_), std::string(data.begin(), data.end()));
    struct stat st {};
    ASSERT_EQ(lstat(der_.c_str(), &st), 0);
    // The mask 07777 keeps the set-ID and sticky bits in the comparison as well as the
    // permissions.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(lstat(plain_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A shorter import leaves no stale tail.
    const Bytes shorter(20, 0x7E);
    // 20 bytes go over 700: a write without truncation would leave 680 old bytes of 0x3C at the
    // end.
    EXPECT_EQ(Unwrap(session, CKM_AES_ECB, shorter), CKR_MECHANISM_INVALID);
    EXPECT_EQ(ReadFile(der_), std::string(shorter.begin(), shorter.end()));
    EXPECT_EQ(ReadFile(plain_), std::string(shorter.begin(), shorter.end()));
    EXPECT_EQ(StatOf("/tmp/zire.der"), sharedDer);
    EXPECT_EQ(StatOf("/tmp/zire"), shared);
}

TEST_F(UnwrapEntryPoint, ALinkPlantedAtTheDerPathGivesArgumentsBadAndItsTargetStays)
{
    const std::string target = runtime_ + "/victim";
    { std::ofstream(target) << "precious"; }
    ASSERT_EQ(symlink(target.c_str(), der_.c_str()), 0);
    CK_SESSION_HANDLE session = Open(kRw);
    EXPECT_EQ(Unwrap(session, CKM_RSA_PKCS, envelope::RsaEnvelope()), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(ReadFile(target), "precious");
    // The failure at the first path ends the call, so the second dump is not written either.
    EXPECT_FALSE(Exists(plain_));
}

TEST_F(UnwrapEntryPoint, SessionRulesAndNullArgumentsComeBeforeAnyFile)
{
    CK_SESSION_HANDLE ro = Open(kRo);
    const Bytes data = envelope::RsaEnvelope();
    EXPECT_EQ(Unwrap(ro, CKM_RSA_PKCS, data), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(Unwrap(ro + 1000, CKM_RSA_PKCS, data), CKR_SESSION_HANDLE_INVALID);

    CK_SESSION_HANDLE rw = Open(kRw);
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    uint8_t *bytes = const_cast<uint8_t *>(data.data());
    // Each of these four calls has one fault, the others being valid: no mechanism, no data,
    // nowhere to put the handle, and a count of 2 with no template.
    EXPECT_EQ(p11_->C_UnwrapKey(rw, nullptr, 1, bytes, data.size(), nullptr, 0, &key), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11_->C_UnwrapKey(rw, &mechanism, 1, nullptr, data.size(), nullptr, 0, &key), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11_->C_UnwrapKey(rw, &mechanism, 1, bytes, data.size(), nullptr, 0, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11_->C_UnwrapKey(rw, &mechanism, 1, bytes, data.size(), nullptr, 2, &key), CKR_ARGUMENTS_BAD);
    EXPECT_FALSE(Exists(der_));
    EXPECT_FALSE(Exists(plain_));

    ASSERT_EQ(p11_->C_Finalize(nullptr), CKR_OK);
    // The handle was good until C_Finalize, so the answer shows that the library's state is
    // checked before the session.
    EXPECT_EQ(Unwrap(rw, CKM_RSA_PKCS, data), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_FALSE(Exists(der_));
}

// The rows of malformed input that are refused for their shape alone; the
// handle of the unwrapping key is never looked at.
TEST_F(UnwrapEntryPoint, MalformedEnvelopesAreRefusedWithNothingCreated)
{
    Bytes label100(100, 'l'), label101(101, 'l');
    // The attributes only point into label100 and label101, so those buffers must neither be
    // resized nor go away while the table is in use.
    const CK_ATTRIBUTE rsa100[] = {{CKA_LABEL, label100.data(), label100.size()}};
    const CK_ATTRIBUTE id100[] = {{CKA_ID, label100.data(), label100.size()}};
    const CK_ATTRIBUTE sm2Label101[] = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS *>(&kPrivateClass), sizeof kPrivateClass},
                                        {CKA_LABEL, label101.data(), label101.size()}};
    Bytes sm2 = envelope::Sm2Envelope();
    Bytes sm2Header = sm2;
    // Only the second byte changes and the length stays right, so this row tests the header check
    // and not the size check.
    sm2Header[1] = 0x82;
    struct Case {
        const char *name;
        CK_MECHANISM_TYPE mechanism;
        Bytes data;
        const CK_ATTRIBUTE *tmpl;
        CK_ULONG count;
        CK_RV want;
    } cases[] = {
        {"element 4 of 127 bytes", CKM_RSA_PKCS, envelope::RsaEnvelope(127), nullptr, 0, CKR_TEMPLATE_INCOMPLETE},
        {"element 4 of 129 bytes", CKM_RSA_PKCS, envelope::RsaEnvelope(129), nullptr, 0, CKR_TEMPLATE_INCOMPLETE},
        {"a sixth element", CKM_RSA_PKCS, envelope::RsaEnvelope(128, 1224, envelope::Tlv(0x02, {1})), nullptr, 0,
         CKR_TEMPLATE_INCOMPLETE},
        {"element 5 of 8n + 3 bytes", CKM_RSA_PKCS, envelope::RsaEnvelope(128, 1227), nullptr, 0,
         CKR_TEMPLATE_INCOMPLETE},
        {"an RSA label of 100 bytes", CKM_RSA_PKCS, envelope::RsaEnvelope(), rsa100, 1, CKR_ATTRIBUTE_VALUE_INVALID},
        {"an RSA ID of 100 bytes", CKM_RSA_PKCS, envelope::RsaEnvelope(), id100, 1, CKR_ATTRIBUTE_VALUE_INVALID},
        {"an SM2 envelope of 194 bytes", CKM_SM2_CRYPT, Bytes(sm2.begin(), sm2.end() - 1), nullptr, 0,
         CKR_TEMPLATE_INCOMPLETE},
        {"a wrong SM2 header", CKM_SM2_CRYPT, sm2Header, nullptr, 0, CKR_TEMPLATE_INCOMPLETE},
        {"an SM2 label of 101 bytes", CKM_SM2_CRYPT, sm2, sm2Label101, 2, CKR_ATTRIBUTE_VALUE_INVALID},
        {"another mechanism", CKM_DES3_ECB, envelope::RsaEnvelope(), nullptr, 0, CKR_MECHANISM_INVALID},
        {"an empty envelope", CKM_RSA_PKCS, {}, nullptr, 0, CKR_TEMPLATE_INCOMPLETE},
    };
    CK_SESSION_HANDLE session = Open(kRw);
    const size_t before = Objects();
    for (const Case &c : cases) {
        // A copy, because the row is const and C_UnwrapKey takes a pointer to mutable bytes.
        Bytes data = c.data;
        // A non-null pointer for the empty case: only its length says so.
        data.reserve(1);
        CK_MECHANISM mechanism{c.mechanism, nullptr, 0};
        // A recognisable value that a refused call must leave alone; it would show even a reset to
        // CK_INVALID_HANDLE.
        CK_OBJECT_HANDLE key = 0x55;
        EXPECT_EQ(p11_->C_UnwrapKey(session, &mechanism, 1, data.data(), data.size(), const_cast<CK_ATTRIBUTE *>(c.tmpl),
                                    c.count, &key),
                  c.want)
            << c.name;
        EXPECT_EQ(key, 0x55u) << c.name;
        // Refused input is dumped too. In the last row the expected text is empty, so the bytes
        // left by the row before must be gone.
        EXPECT_EQ(ReadFile(der_), std::string(data.begin(), data.end())) << c.name;
    }
    // One count after the loop covers all rows, since an object left behind by any of them would
    // raise it.
    EXPECT_EQ(Objects(), before);
}

} // namespace
