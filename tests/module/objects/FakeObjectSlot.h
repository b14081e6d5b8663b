#pragma once

#include <map>

#include "objects/CP11ObjBase.h"
#include "objects/CP11Obj_Container.h"
#include "objects/ObjectSlotResolver.h"

// A slot's object cache as the object classes see it, installed as the
// resolver for one slot id for the life of the fixture object.
class FakeObjectSlot : public IObjectSlot, public IObjectSlotResolver {
public:
    explicit FakeObjectSlot(CK_SLOT_ID slotId) : slotId_(slotId), previous_(SetObjectSlotResolver(this)) {}
    ~FakeObjectSlot() override { SetObjectSlotResolver(previous_); }

    // The slot owns its cached objects.
    void Add(CK_OBJECT_HANDLE handle, std::shared_ptr<CP11ObjBase> object) { objects_[handle] = std::move(object); }

    std::shared_ptr<CP11ObjBase> FindObject(CK_OBJECT_HANDLE handle) override
    {
        auto it = objects_.find(handle);
        return it == objects_.end() ? nullptr : it->second;
    }

    CP11ObjBase *FindContainer(CK_OBJECT_HANDLE member) override
    {
        for (auto &[handle, object] : objects_) {
            auto *container = dynamic_cast<CP11Obj_Container *>(object.get());
            if (container && container->FindMember(member))
                return container;
        }
        return nullptr;
    }

    void VisitObjects(const std::function<bool(CP11ObjBase &)> &visitor) override
    {
        for (auto &[handle, object] : objects_) {
            if (!visitor(*object))
                return;
        }
    }

    IObjectSlot *FindSlot(CK_SLOT_ID slotId) override { return slotId == slotId_ ? this : nullptr; }

    CTokenBase *GetToken() const override { return token; }
    bool IsUserLoggedIn() const override { return userLoggedIn; }
    // The key objects' view: a store the test owns, and key files handed
    // out in order.
    CStoreBase *GetStore() const override { return store; }
    CK_RV FindFreeRsaKeyIndex(uint8_t *index) override { return NextFile(index); }
    CK_RV FindFreeSm2KeyIndex(uint8_t *index) override { return NextFile(index); }
    CK_RV FindRsaKeyIndexByModulus(const uint8_t *, CK_ULONG, uint8_t *) override { return CKR_KEY_HANDLE_INVALID; }

    // The slot's driver and store (not owned) and login state, as a test
    // sets them.
    CTokenBase *token = nullptr;
    CStoreBase *store = nullptr;
    bool userLoggedIn = false;
    uint8_t freeFiles = 2;

private:
    CK_RV NextFile(uint8_t *index)
    {
        if (nextFile_ >= freeFiles)
            return CKR_DEVICE_MEMORY;
        *index = nextFile_++;
        return CKR_OK;
    }

    uint8_t nextFile_ = 0;
    CK_SLOT_ID slotId_;
    IObjectSlotResolver *previous_;
    std::map<CK_OBJECT_HANDLE, std::shared_ptr<CP11ObjBase>> objects_;
};
