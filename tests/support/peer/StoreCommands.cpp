// Peer commands for the object store. The store commands work on one slot:
// after "store-attach" a slot of the peer's own with a fake token whose files
// hold an empty store (every peer starts with the same token), after
// "store-use ID" the module's slot ID with whatever token the bus has.
// Each holds the slot while it works with the store, as every entry point
// does, and answers the store's result.
#include <memory>
#include <string>
#include <vector>

#include "PeerCommands.h"
#include "p11/QXCSP11Env.h"
#include "drivers/CTokenBase.h"
#include "objects/CP11Obj_Data.h"
#include "slots/CSlot.h"
#include "slots/CSlotManager.h"
#include "slots/TokenDriverFactory.h"
#include "store/CStoreBase.h"
#include "store/StoreIndex.h"
#include "store/StoreInitParams.h"
#include "support/FakeToken.h"
#include "support/StoreImage.h"

namespace {

constexpr CK_SLOT_ID kStoreSlot = 1;

class CountingToken : public fake::FakeToken {
public:
    using FakeToken::FakeToken;
    int reads = 0;
    CK_RV ReadBinary(uint16_t file, uint8_t *out, uint64_t offset, uint64_t length) override
    {
        ++reads;
        return FakeToken::ReadBinary(file, out, offset, length);
    }
};

std::unique_ptr<CSlot> g_slot;
CountingToken *g_token = nullptr;
CSlot *g_target = nullptr;

std::string Rv(CK_RV rv) { return std::to_string(rv); }

std::string ValueOf(const CP11ObjBase &object)
{
    const CP11ObjAttr *value = object.GetAttr(CKA_VALUE);
    return value ? std::string(reinterpret_cast<const char *>(value->GetValue()), value->GetValueLen()) : "";
}

// The target slot held, with its store when it is ready.
class HeldStore {
public:
    HeldStore() : slot_(g_target)
    {
        if (!slot_) {
            rv_ = CKR_SLOT_ID_INVALID;
            return;
        }
        rv_ = slot_->Lock();
        if (rv_ != CKR_OK) {
            slot_ = nullptr;
            return;
        }
        if (!slot_->GetStore())
            rv_ = CKR_TOKEN_NOT_PRESENT;
        else if (!slot_->IsStoreReady())
            rv_ = CKR_TOKEN_NOT_RECOGNIZED;
    }
    ~HeldStore()
    {
        if (slot_)
            slot_->Unlock();
    }
    HeldStore(const HeldStore &) = delete;
    HeldStore &operator=(const HeldStore &) = delete;

    CK_RV Result() const { return rv_; }
    CSlot *Slot() const { return slot_; }
    CStoreBase *Store() const { return slot_->GetStore(); }

    // The one token object whose value begins with key, after a refresh.
    CK_RV Find(const std::string &key, std::shared_ptr<CP11ObjBase> *found)
    {
        CK_RV rv = slot_->RefreshObjects();
        if (rv != CKR_OK)
            return rv;
        for (const auto &[handle, object] : slot_->GetObjectMap()) {
            if (ValueOf(*object).rfind(key, 0) == 0) {
                if (*found)
                    return CKR_GENERAL_ERROR; // the same key twice
                *found = object;
            }
        }
        return *found ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
    }

private:
    CSlot *slot_;
    CK_RV rv_ = CKR_OK;
};

// "store-attach": ok RV READS (reads sent to the token while attaching)
PeerCommand g_attach("store-attach", [](const PeerArgs &) {
    QXCSP11Env::Instance();
    TokenDriverFactory::Override([](uint32_t, CSlot *slot, const std::string &name, bool) {
        auto token = std::make_unique<CountingToken>(slot, name);
        token->useDeviceLock = true;
        token->files[0xA001] = storetest::MakeIndex();
        g_token = token.get();
        return std::unique_ptr<CTokenBase>(std::move(token));
    });
    g_slot = std::make_unique<CSlot>(kStoreSlot, "QX SLOT 1", false);
    g_target = g_slot.get();
    CK_RV rv = g_slot->AttachToken("0000abcd", 4);
    return PeerOk({Rv(rv), std::to_string(g_token ? g_token->reads : -1)});
});

// "store-use ID": ok PRESENT READY of the module's slot ID (after p11-init),
// which the store commands work on from now on.
PeerCommand g_use("store-use", [](const PeerArgs &args) {
    long long id = 0;
    if (!PeerNumber(args, 0, &id))
        return PeerErr("usage: store-use ID");
    g_target = QXCSP11Env::Instance()->GetSlotManager()->GetSlot(static_cast<CK_SLOT_ID>(id));
    if (!g_target)
        return PeerErr("no-slot");
    return PeerOk({g_target->IsTokenPresent() ? "1" : "0", g_target->IsStoreReady() ? "1" : "0"});
});

// "store-format": ok RV; a new, empty store on the slot's token, with room
// for many small records. The slot attaches it when the token comes again.
PeerCommand g_format("store-format", [](const PeerArgs &) {
    if (!g_target)
        return PeerErr("store-use first");
    if (CK_RV rv = g_target->Lock(); rv != CKR_OK)
        return PeerOk({Rv(rv)});
    SlotLockHolder hold(g_target);
    // A blank token has no application, so the slot made no store for it.
    if (!g_target->GetToken())
        return PeerOk({Rv(CKR_TOKEN_NOT_PRESENT)});
    std::unique_ptr<CStoreBase> store = CreateTokenStore(g_target->GetToken(), g_target, false);
    StoreInitParams params{};
    params.Version[0] = params.Version[1] = 0x01;
    params.Label = "store";
    params.SoPin = "87654321";
    params.UserPin = "123456";
    params.SoPinTries = params.UserPinTries = 6;
    params.RsaKeyFileCount = 2;
    params.PublicZoneSize = 0x3000;
    params.PrivateZoneSize = 0x400;
    params.CosCheckMode = 3; // a blank card has no card code yet
    store->ClearSegments();
    return PeerOk({Rv(store->CreateStore(&params))});
});

// "store-create VALUE [private]": ok RV HANDLE
PeerCommand g_create("store-create", [](const PeerArgs &args) {
    if (args.empty())
        return PeerErr("usage: store-create VALUE [private]");
    HeldStore held;
    if (held.Result() != CKR_OK)
        return PeerOk({Rv(held.Result()), "0"});
    const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    const bool isPrivate = args.size() > 1 && args[1] == "private";
    auto object = std::make_shared<CP11Obj_Data>(held.Slot()->GetSlotId());
    CK_ATTRIBUTE t[] = {{CKA_TOKEN, const_cast<CK_BBOOL *>(&yes), 1},
                        {CKA_PRIVATE, const_cast<CK_BBOOL *>(isPrivate ? &yes : &no), 1},
                        {CKA_VALUE, const_cast<char *>(args[0].data()), args[0].size()}};
    CK_RV rv = object->InitDefaultAttributes();
    if (rv == CKR_OK)
        rv = object->SetAttributes(t, 3);
    object->RefreshFlags();
    if (rv == CKR_OK)
        rv = held.Slot()->RefreshObjects();
    if (rv == CKR_OK)
        rv = held.Store()->AssignHandle(object.get());
    if (rv != CKR_OK)
        return PeerOk({Rv(rv), "0"});
    held.Slot()->GetObjectMap()[object->GetHandle()] = object;
    rv = held.Store()->CreateTokenObject(object.get());
    if (rv != CKR_OK)
        held.Slot()->GetObjectMap().erase(object->GetHandle());
    return PeerOk({Rv(rv), std::to_string(object->GetHandle())});
});

// "store-update KEY VALUE": ok RV; the object whose value begins with KEY
// gets VALUE, written and committed as an attribute change is.
PeerCommand g_update("store-update", [](const PeerArgs &args) {
    if (args.size() < 2)
        return PeerErr("usage: store-update KEY VALUE");
    HeldStore held;
    if (held.Result() != CKR_OK)
        return PeerOk({Rv(held.Result())});
    std::shared_ptr<CP11ObjBase> object;
    CK_RV rv = held.Find(args[0], &object);
    if (rv != CKR_OK)
        return PeerOk({Rv(rv)});
    CK_ATTRIBUTE value{CKA_VALUE, const_cast<char *>(args[1].data()), args[1].size()};
    rv = object->SetAttributes(&value, 1);
    if (rv == CKR_OK)
        rv = held.Store()->UpdateTokenObject(object.get());
    if (rv == CKR_OK)
        rv = held.Store()->Commit();
    return PeerOk({Rv(rv)});
});

// "store-remove KEY": ok RV; destroys the object whose value begins with KEY.
PeerCommand g_remove("store-remove", [](const PeerArgs &args) {
    if (args.empty())
        return PeerErr("usage: store-remove KEY");
    HeldStore held;
    if (held.Result() != CKR_OK)
        return PeerOk({Rv(held.Result())});
    std::shared_ptr<CP11ObjBase> object;
    CK_RV rv = held.Find(args[0], &object);
    if (rv == CKR_OK)
        rv = held.Store()->DestroyTokenObject(object.get());
    if (rv == CKR_OK)
        held.Slot()->GetObjectMap().erase(object->GetHandle());
    return PeerOk({Rv(rv)});
});

// "store-list": ok RV HANDLE=VALUE ... after a refresh, in handle order
PeerCommand g_list("store-list", [](const PeerArgs &) {
    HeldStore held;
    if (held.Result() != CKR_OK)
        return PeerOk({Rv(held.Result())});
    CK_RV rv = held.Slot()->RefreshObjects();
    std::vector<std::string> words{Rv(rv)};
    for (const auto &[handle, object] : held.Slot()->GetObjectMap())
        words.push_back(std::to_string(handle) + "=" + ValueOf(*object));
    return PeerOk(words);
});

// "store-index": ok STATE COUNT of the index file as the token holds it
// (valid, damaged or uninitialised, and the records it lists).
PeerCommand g_index("store-index", [](const PeerArgs &) {
    using namespace store_index;
    if (!g_target)
        return PeerErr("store-use first");
    if (CK_RV rv = g_target->Lock(); rv != CKR_OK)
        return PeerOk({Rv(rv)});
    SlotLockHolder hold(g_target);
    CTokenBase *token = g_target->GetToken();
    if (!token)
        return PeerOk({"absent", "0"});
    const uint16_t file = token->ZoneToFileId(0);
    uint64_t size = 0;
    if (token->SelectFileWithSize(file, &size) != CKR_OK || size < kIndexSize)
        return PeerOk({"unreadable", "0"});
    std::vector<uint8_t> image(size);
    if (token->ReadBinary(file, image.data(), 0, size) != CKR_OK)
        return PeerOk({"unreadable", "0"});
    const IndexState state = CheckIndex(image.data(), image.size());
    size_t records = 0;
    for (int zone = 1; state == IndexState::Valid && zone <= 2; ++zone) {
        for (size_t i = 0; i < DirEntries(zone); ++i)
            records += ReadEntry(image.data() + DirOffset(zone), i).length != 0;
    }
    const char *name = state == IndexState::Valid ? "valid" : state == IndexState::Damaged ? "damaged" : "uninitialised";
    return PeerOk({name, std::to_string(records)});
});

// "store-login": ok RV (the user logged in, the private zone attached)
PeerCommand g_login("store-login", [](const PeerArgs &) {
    HeldStore held;
    if (held.Result() != CKR_OK)
        return PeerOk({Rv(held.Result())});
    held.Slot()->SetLoginState(kLoginUser);
    return PeerOk({Rv(held.Store()->LoadPrivateObjects(false))});
});

// "store-destroy HANDLE": ok RV (the record given back, the object dropped)
PeerCommand g_destroy("store-destroy", [](const PeerArgs &args) {
    long long handle = 0;
    if (!PeerNumber(args, 0, &handle))
        return PeerErr("usage: store-destroy HANDLE");
    HeldStore held;
    if (held.Result() != CKR_OK)
        return PeerOk({Rv(held.Result())});
    CK_RV rv = held.Slot()->RefreshObjects();
    auto it = held.Slot()->GetObjectMap().find(static_cast<CK_OBJECT_HANDLE>(handle));
    if (rv == CKR_OK && it == held.Slot()->GetObjectMap().end())
        rv = CKR_OBJECT_HANDLE_INVALID;
    if (rv == CKR_OK)
        rv = held.Store()->DestroyTokenObject(it->second.get());
    if (rv == CKR_OK)
        held.Slot()->GetObjectMap().erase(it);
    return PeerOk({Rv(rv)});
});

// "store-reads": ok READS sent to the token so far
PeerCommand g_reads("store-reads", [](const PeerArgs &) {
    return PeerOk({std::to_string(g_token ? g_token->reads : -1)});
});

} // namespace
