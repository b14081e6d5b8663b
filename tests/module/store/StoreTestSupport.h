#pragma once

// A slot with a fake token whose files hold a store, and the helpers the
// store tests share: index images and data-object records.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sys/wait.h>
#include <unistd.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "p11/QXCSP11Env.h"
#include "objects/CP11Obj_Cert.h"
#include "objects/CP11Obj_Data.h"
#include "slots/CSlot.h"
#include "slots/TokenDriverFactory.h"
#include "store/CBuddyStore.h"
#include "store/StoreIndex.h"
#include "support/FakeToken.h"
#include "support/StoreImage.h"

namespace storetest {

using namespace store_index;

inline const CK_BBOOL kTrue = CK_TRUE;
inline const CK_BBOOL kFalse = CK_FALSE;

// A token data object; handle 0 leaves the handle to the store.
inline std::shared_ptr<CP11ObjBase> MakeData(CK_SLOT_ID slot, bool isPrivate, const std::string &value,
                                             CK_OBJECT_HANDLE handle = 0)
{
    auto object = std::make_shared<CP11Obj_Data>(slot);
    EXPECT_EQ(object->InitDefaultAttributes(), CKR_OK);
    CK_ATTRIBUTE t[] = {{CKA_TOKEN, const_cast<CK_BBOOL *>(&kTrue), 1},
                        {CKA_PRIVATE, const_cast<CK_BBOOL *>(isPrivate ? &kTrue : &kFalse), 1},
                        {CKA_VALUE, const_cast<char *>(value.data()), value.size()}};
    EXPECT_EQ(object->SetAttributes(t, 3), CKR_OK);
    object->RefreshFlags();
    if (handle) {
        EXPECT_EQ(object->SetHandle(handle), CKR_OK);
    }
    return object;
}

// A public token certificate, with a container name when one is given.
inline std::shared_ptr<CP11ObjBase> MakeCert(CK_SLOT_ID slot, const char *containerName, bool isPrivate = false)
{
    auto cert = std::make_shared<CP11Obj_Cert>(slot);
    EXPECT_EQ(cert->InitDefaultAttributes(), CKR_OK);
    std::vector<CK_ATTRIBUTE> t = {{CKA_TOKEN, const_cast<CK_BBOOL *>(&kTrue), 1},
                                   {CKA_PRIVATE, const_cast<CK_BBOOL *>(isPrivate ? &kTrue : &kFalse), 1}};
    if (containerName)
        t.push_back({CKA_CONTAINER_NAME, const_cast<char *>(containerName), std::strlen(containerName) + 1});
    EXPECT_EQ(cert->SetAttributes(t.data(), t.size()), CKR_OK);
    cert->RefreshFlags();
    return cert;
}

inline std::vector<uint8_t> RecordOf(CP11ObjBase &object)
{
    const uint8_t *data = nullptr;
    CK_ULONG length = 0;
    EXPECT_TRUE(object.Serialise(&data, &length, 0));
    return std::vector<uint8_t>(data, data + length);
}

inline std::string ValueOf(const CP11ObjBase &object)
{
    const CP11ObjAttr *attr = object.GetAttr(CKA_VALUE);
    return attr ? std::string(reinterpret_cast<const char *>(attr->GetValue()), attr->GetValueLen()) : "";
}

// Writes files as a token carries them: each write noted with its file.
class LoggingToken : public fake::FakeToken {
public:
    using FakeToken::FakeToken;
    std::vector<std::pair<uint16_t, uint64_t>> writes; // file, offset
    int reads = 0;
    std::function<void()> onTransaction; // called as each token transaction begins
    // The token is pulled at the n-th write from now: that write and every
    // later one fail and change nothing (0: never).
    int goneAtWrite = 0;
    // The n-th write from now reaches the card, but its answer is lost: the
    // file changes and the call fails (0: never).
    int answerLostAt = 0;
    CK_RV UpdateBinary(uint16_t file, uint64_t offset, const uint8_t *data, uint64_t length) override
    {
        writes.emplace_back(selectedFile, offset);
        if (goneAtWrite > 0 && --goneAtWrite == 0)
            gone_ = true;
        if (gone_)
            return CKR_DEVICE_REMOVED;
        if (answerLostAt > 0 && --answerLostAt == 0) {
            FakeToken::UpdateBinary(file, offset, data, length);
            return CKR_DEVICE_ERROR;
        }
        CK_RV rv = FakeToken::UpdateBinary(file, offset, data, length);
        if (rv == CKR_OK && afterWrite)
            afterWrite(selectedFile);
        return rv;
    }
    std::function<void(uint16_t file)> afterWrite; // called as each write has reached the token
    // Formats as a driver does: the given header and empty directories.
    CK_RV InitToken(StoreInitParams *params, StoreHeader *header) override
    {
        FakeToken::InitToken(params, header);
        files[0xA001].assign(kIndexSize, 0);
        std::memcpy(files[0xA001].data(), header, kHeaderSize);
        return CKR_OK;
    }
    void OnBeginTransaction(uint64_t device) override
    {
        FakeToken::OnBeginTransaction(device);
        if (onTransaction)
            onTransaction();
    }
    CK_RV ReadBinary(uint16_t file, uint8_t *out, uint64_t offset, uint64_t length) override
    {
        ++reads;
        return FakeToken::ReadBinary(file, out, offset, length);
    }

private:
    bool gone_ = false;
};

// Puts a record into the token's files behind the store's back.
inline void PlaceRecord(std::map<uint16_t, std::vector<uint8_t>> &files, int zone, size_t entry, uint16_t offset,
                        const std::vector<uint8_t> &record)
{
    std::vector<uint8_t> &data = files[zone == 2 ? 0xA003 : 0xA002];
    std::copy(record.begin(), record.end(), data.begin() + offset);
    WriteEntry(files[0xA001].data() + DirOffset(zone), entry, {offset, static_cast<uint16_t>(record.size())});
}

// Holds a slot for a scope, as every entry point does while it works with
// the store (reads from the token take the slot lock before an area lock).
// The token files through a pipe, from a process that stops to the one that goes on.
inline void SendFiles(int fd, const std::map<uint16_t, std::vector<uint8_t>> &files)
{
    for (uint16_t id : {0xA001, 0xA002, 0xA003}) {
        const std::vector<uint8_t> &file = files.at(id);
        const uint32_t size = static_cast<uint32_t>(file.size());
        if (write(fd, &size, sizeof size) != sizeof size ||
            write(fd, file.data(), size) != static_cast<ssize_t>(size))
            _exit(4);
    }
}
inline bool ReceiveFiles(int fd, std::map<uint16_t, std::vector<uint8_t>> *files)
{
    for (uint16_t id : {0xA001, 0xA002, 0xA003}) {
        uint32_t size = 0;
        if (read(fd, &size, sizeof size) != sizeof size || size > 65536)
            return false;
        std::vector<uint8_t> file(size);
        for (size_t at = 0; at < size;) {
            ssize_t got = read(fd, file.data() + at, size - at);
            if (got <= 0)
                return false;
            at += static_cast<size_t>(got);
        }
        (*files)[id] = std::move(file);
    }
    return true;
}

// Runs `work` in a forked process, which stops dead (_exit(0)) once it has
// sent the token files through the descriptor it is given; the files it
// sent replace *files. False, with the reason in *why, when it did not.
inline bool FilesOfAStoppedProcess(std::map<uint16_t, std::vector<uint8_t>> *files,
                                   const std::function<void(int fd)> &work, std::string *why)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        *why = "no pipe";
        return false;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        work(pipeFds[1]);
        _exit(3); // it never reached the point where it was to stop
    }
    close(pipeFds[1]);
    if (child < 0) {
        close(pipeFds[0]);
        *why = "no fork";
        return false;
    }
    // Read before reaping: the files may not fit a pipe's buffer (a user
    // with many pipes open gets small ones), and the child waits until
    // they are taken.
    const bool received = ReceiveFiles(pipeFds[0], files);
    close(pipeFds[0]);
    int status = -1;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *why = "the process ended with status " + std::to_string(status);
        return false;
    }
    if (!received)
        *why = "the files did not arrive";
    return received;
}

struct SlotHeld {
    explicit SlotHeld(CSlot *held) : slot(held) { slot->Lock(); }
    ~SlotHeld() { slot->Unlock(); }
    SlotHeld(const SlotHeld &) = delete;
    SlotHeld &operator=(const SlotHeld &) = delete;
    CSlot *slot;
};

class StoreFixture : public ::testing::Test {
protected:
    static constexpr CK_SLOT_ID kSlotId = 1;

    void SetUp() override
    {
        // The module environment first: the first process formats the
        // shared segment when it starts, which would drop the store's areas.
        QXCSP11Env::Instance();
        files_[0xA001] = MakeIndex();
        files_[0xA002] = std::vector<uint8_t>(4096, 0xEE);
        files_[0xA003] = std::vector<uint8_t>(4096, 0xEE);
        TokenDriverFactory::Override([this](uint32_t, CSlot *slot, const std::string &name, bool) {
            auto token = std::make_unique<LoggingToken>(slot, name);
            token->useDeviceLock = true;
            token->files = files_;
            token_ = token.get();
            return std::unique_ptr<CTokenBase>(std::move(token));
        });
    }
    void TearDown() override
    {
        slot_.reset();
        TokenDriverFactory::Override(nullptr);
    }

    CK_RV Attach()
    {
        slot_ = std::make_unique<CSlot>(kSlotId, "QX SLOT 1", true);
        return slot_->AttachToken("0000abcd", 4);
    }
    CBuddyStore *Store() { return dynamic_cast<CBuddyStore *>(slot_->GetStore()); }
    CSlot::ObjectMap &Cache() { return slot_->GetObjectMap(); }
    // The slot's own creation path: a handle, into the cache, then stored.
    CK_RV Create(const std::shared_ptr<CP11ObjBase> &object)
    {
        CK_RV rv = Store()->AssignHandle(object.get());
        if (rv != CKR_OK)
            return rv;
        Cache()[object->GetHandle()] = object;
        rv = Store()->CreateTokenObject(object.get());
        if (rv != CKR_OK)
            Cache().erase(object->GetHandle());
        return rv;
    }

    std::map<uint16_t, std::vector<uint8_t>> files_;
    std::unique_ptr<CSlot> slot_;
    LoggingToken *token_ = nullptr;
};

} // namespace storetest
