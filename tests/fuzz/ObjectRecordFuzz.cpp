// Object records as the store reads them from the token: every class that
// loads records takes the bytes. A record that loads must write back to one
// that loads again; after one more pass (outside records may hold empty
// entries, which empty an attribute and are never written) writing and
// loading must be stable.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "objects/CP11Obj_Cert.h"
#include "objects/CP11Obj_Container.h"
#include "objects/CP11Obj_Data.h"
#include "objects/ObjectSlotResolver.h"

namespace {

constexpr CK_SLOT_ID kSlot = 1;

class EmptySlot : public IObjectSlot, public IObjectSlotResolver {
public:
    std::shared_ptr<CP11ObjBase> FindObject(CK_OBJECT_HANDLE) override { return nullptr; }
    CP11ObjBase *FindContainer(CK_OBJECT_HANDLE) override { return nullptr; }
    void VisitObjects(const std::function<bool(CP11ObjBase &)> &) override {}
    CTokenBase *GetToken() const override { return nullptr; }
    CStoreBase *GetStore() const override { return nullptr; }
    CK_RV FindFreeRsaKeyIndex(uint8_t *) override { return CKR_DEVICE_MEMORY; }
    CK_RV FindFreeSm2KeyIndex(uint8_t *) override { return CKR_DEVICE_MEMORY; }
    CK_RV FindRsaKeyIndexByModulus(const uint8_t *, CK_ULONG, uint8_t *) override { return CKR_KEY_HANDLE_INVALID; }
    IObjectSlot *FindSlot(CK_SLOT_ID slotId) override { return slotId == kSlot ? this : nullptr; }
};

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

std::vector<uint8_t> Rewrite(CP11ObjBase &object)
{
    const uint8_t *data = nullptr;
    CK_ULONG length = 0;
    if (!object.Serialise(&data, &length, 0))
        return {};
    return std::vector<uint8_t>(data, data + length);
}

// Reads every attribute the object holds in the two-call form.
void ReadAll(const CP11ObjBase &object)
{
    std::vector<CK_ATTRIBUTE> tmpl;
    for (const auto &entry : object.GetAttributes())
        tmpl.push_back(CK_ATTRIBUTE{entry.first, nullptr, 0});
    tmpl.push_back(CK_ATTRIBUTE{CKA_SM2_X, nullptr, 0});
    object.GetAttributeValue(tmpl.data(), tmpl.size());
    std::vector<std::vector<uint8_t>> buffers;
    for (auto &entry : tmpl) {
        if (entry.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            entry.ulValueLen = 0;
        buffers.emplace_back(entry.ulValueLen + 1);
        entry.pValue = buffers.back().data();
    }
    object.GetAttributeValue(tmpl.data(), tmpl.size());
}

template <typename T>
void LoadInto(const uint8_t *data, size_t size)
{
    T object(kSlot);
    Check(object.InitDefaultAttributes() == CKR_OK);
    if (object.Load(true, data, size) != CKR_OK)
        return;
    ReadAll(object);
    std::vector<uint8_t> record = Rewrite(object);
    for (int pass = 0; pass < 2 && !record.empty(); ++pass) {
        T again(kSlot);
        Check(again.InitDefaultAttributes() == CKR_OK);
        Check(again.Load(true, record.data(), record.size()) == CKR_OK);
        std::vector<uint8_t> next = Rewrite(again);
        if (pass == 1)
            Check(next == record);
        record = next;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static EmptySlot slot;
    SetObjectSlotResolver(&slot);

    LoadInto<CP11Obj_Data>(data, size);
    LoadInto<CP11Obj_Cert>(data, size);
    LoadInto<CP11Obj_Container>(data, size);

    uint16_t handle = 0;
    CP11ObjBase::ReadRecordHandle(data, size, &handle);
    CK_ATTRIBUTE found{};
    if (CP11ObjBase::FindInRecord(data, size, CKA_VALUE, &found) && found.ulValueLen) {
        const uint8_t *value = static_cast<const uint8_t *>(found.pValue);
        Check(value >= data && value + found.ulValueLen <= data + size);
    }
    return 0;
}
