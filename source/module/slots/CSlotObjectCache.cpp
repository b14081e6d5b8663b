// The slot's object cache: insertion and lookup.
#include "objects/CP11ObjBase.h"
#include "objects/CP11Obj_Container.h"
#include "slots/CSlot.h"
#include "store/CStoreBase.h"

// A handle the object already carries is kept; one is assigned only when it is 0, since the handle
// is the cache key.
bool CSlot::AddObject(const std::shared_ptr<CP11ObjBase> &object)
{
    if (!object)
        return false;
    if (object->GetHandle() == 0) {
        if (!object->IsTokenObject()) {
            if (object->SetHandle(nextSessionObjectHandle_) != CKR_OK)
                return false;
            // Advances only after SetHandle succeeds, so a refused number is offered to the next
            // session object.
            ++nextSessionObjectHandle_;
        } else if (!store_ || store_->AssignHandle(object.get()) != CKR_OK) {
            return false;
        }
    }
    // emplace never replaces: with a handle already cached, the older object stays and the result
    // is false.
    return objects_.emplace(object->GetHandle(), object).second;
}

std::shared_ptr<CP11ObjBase> CSlot::FindObject(CK_OBJECT_HANDLE handle)
{
    auto it = objects_.find(handle);
    return it == objects_.end() ? nullptr : it->second;
}

// The cache keeps ownership, so the returned pointer does not keep the container alive once its
// entry is erased.
CP11ObjBase *CSlot::FindContainer(CK_OBJECT_HANDLE member)
{
    for (const auto &[handle, object] : objects_) {
        auto *container = dynamic_cast<CP11Obj_Container *>(object.get());
        if (container && container->FindMember(member) != 0)
            return container;
    }
    return nullptr;
}

// The visitor returns false to stop early, and must not erase the entry being visited, which would
// invalidate the loop's iterator.
void CSlot::VisitObjects(const std::function<bool(CP11ObjBase &object)> &visitor)
{
    for (const auto &[handle, object] : objects_)
        if (object && !visitor(*object))
            return;
}

CK_RV CSlot::UpdateTokenObject(CP11ObjBase *object)
{
    if (!store_)
        return CKR_TOKEN_NOT_RECOGNIZED;
    // An object held past its destroy may share its handle with a newer
    // object: its record is that object's now.
    if (object && FindObject(object->GetHandle()).get() != object)
        return CKR_OBJECT_HANDLE_INVALID;
    return store_->UpdateTokenObject(object);
}
