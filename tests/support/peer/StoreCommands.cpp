// Peer commands for the object store: one slot with a fake token whose
// files hold an empty store, as every peer starts with the same token.
#include <memory>
#include <string>
#include <vector>

#include "PeerCommands.h"
#include "core/p11/QXCSP11Env.h"
#include "objects/CP11Obj_Data.h"
#include "slots/CSlot.h"
#include "slots/TokenDriverFactory.h"
#include "store/CStoreBase.h"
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

std::string Rv(CK_RV rv) { return std::to_string(rv); }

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
    CK_RV rv = g_slot->AttachToken("0000abcd", 4);
    return PeerOk({Rv(rv), std::to_string(g_token ? g_token->reads : -1)});
});

// "store-create VALUE [private]": ok RV HANDLE
PeerCommand g_create("store-create", [](const PeerArgs &args) {
    if (!g_slot || !g_slot->GetStore() || args.empty())
        return PeerErr("usage: store-attach, then store-create VALUE [private]");
    // Every entry point holds the slot while it works with the store.
    if (CK_RV locked = g_slot->Lock(); locked != CKR_OK)
        return PeerOk({Rv(locked), "0"});
    SlotLockHolder hold(g_slot.get());
    const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    const bool isPrivate = args.size() > 1 && args[1] == "private";
    auto object = std::make_shared<CP11Obj_Data>(kStoreSlot);
    CK_ATTRIBUTE t[] = {{CKA_TOKEN, const_cast<CK_BBOOL *>(&yes), 1},
                        {CKA_PRIVATE, const_cast<CK_BBOOL *>(isPrivate ? &yes : &no), 1},
                        {CKA_VALUE, const_cast<char *>(args[0].data()), args[0].size()}};
    CK_RV rv = object->InitDefaultAttributes();
    if (rv == CKR_OK)
        rv = object->SetAttributes(t, 3);
    object->RefreshFlags();
    if (rv == CKR_OK)
        rv = g_slot->RefreshObjects();
    if (rv == CKR_OK)
        rv = g_slot->GetStore()->AssignHandle(object.get());
    if (rv != CKR_OK)
        return PeerOk({Rv(rv), "0"});
    g_slot->GetObjectMap()[object->GetHandle()] = object;
    rv = g_slot->GetStore()->CreateTokenObject(object.get());
    if (rv != CKR_OK)
        g_slot->GetObjectMap().erase(object->GetHandle());
    return PeerOk({Rv(rv), std::to_string(object->GetHandle())});
});

// "store-list": ok RV HANDLE=VALUE ... after a refresh, in handle order
PeerCommand g_list("store-list", [](const PeerArgs &) {
    if (!g_slot)
        return PeerErr("store-attach first");
    if (CK_RV locked = g_slot->Lock(); locked != CKR_OK)
        return PeerOk({Rv(locked)});
    SlotLockHolder hold(g_slot.get());
    CK_RV rv = g_slot->RefreshObjects();
    std::vector<std::string> words{Rv(rv)};
    for (const auto &[handle, object] : g_slot->GetObjectMap()) {
        const CP11ObjAttr *value = object->GetAttr(CKA_VALUE);
        std::string text = value ? std::string(reinterpret_cast<const char *>(value->GetValue()),
                                               value->GetValueLen())
                                 : "";
        words.push_back(std::to_string(handle) + "=" + text);
    }
    return PeerOk(words);
});

// "store-login": ok RV (the user logged in, the private zone attached)
PeerCommand g_login("store-login", [](const PeerArgs &) {
    if (!g_slot || !g_slot->GetStore())
        return PeerErr("store-attach first");
    if (CK_RV rv = g_slot->Lock(); rv != CKR_OK)
        return PeerOk({Rv(rv)});
    SlotLockHolder hold(g_slot.get());
    g_slot->SetLoginState(kLoginUser);
    return PeerOk({Rv(g_slot->GetStore()->LoadPrivateObjects(false))});
});

// "store-destroy HANDLE": ok RV (the record given back, the object dropped)
PeerCommand g_destroy("store-destroy", [](const PeerArgs &args) {
    long long handle = 0;
    if (!g_slot || !g_slot->GetStore() || !PeerNumber(args, 0, &handle))
        return PeerErr("usage: store-attach, then store-destroy HANDLE");
    if (CK_RV locked = g_slot->Lock(); locked != CKR_OK)
        return PeerOk({Rv(locked)});
    SlotLockHolder hold(g_slot.get());
    CK_RV rv = g_slot->RefreshObjects();
    auto it = g_slot->GetObjectMap().find(static_cast<CK_OBJECT_HANDLE>(handle));
    if (rv == CKR_OK && it == g_slot->GetObjectMap().end())
        rv = CKR_OBJECT_HANDLE_INVALID;
    if (rv == CKR_OK)
        rv = g_slot->GetStore()->DestroyTokenObject(it->second.get());
    if (rv == CKR_OK)
        g_slot->GetObjectMap().erase(it);
    return PeerOk({Rv(rv)});
});

// "store-reads": ok READS sent to the token so far
PeerCommand g_reads("store-reads", [](const PeerArgs &) {
    return PeerOk({std::to_string(g_token ? g_token->reads : -1)});
});

} // namespace
