/*
 * Keeps the handles of a container's keys and certificates packed in one 24-byte attribute value
 * and reads or changes single entries in it. The readers go through MemberList, which gives null
 * unless the value has exactly that length, so a container without a full list reports no members.
 * SetMember changes an entry of a list that is already there and does not create one.
 * GetMemberObject turns a stored handle into an object through the slot.
 */
#include "objects/CP11Obj_Container.h"

#include <cstring>

#include "objects/DefaultAttributeTemplate.h"
#include "objects/ObjectSlotResolver.h"

namespace {

using namespace DefaultAttributeTemplate;

constexpr CK_OBJECT_CLASS kClass = CKO_CONTAINER;

const CK_ATTRIBUTE kTemplate[] = {
    Row(CKA_CLASS, &kClass, sizeof kClass),
    Bool(CKA_TOKEN, true),
    Bool(CKA_PRIVATE, false),
    Empty(CKA_VALUE),
    Empty(CKA_CONTAINER_NAME),
};

bool ValidPosition(int position)
{
    return position >= 1 && position <= CP11Obj_Container::kPositions;
}

// Reading byte by byte makes the result independent of host byte order and alignment: 01 02 00 00
// gives 0x0201, or 513.
uint32_t ReadLe32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

CP11Obj_Container::CP11Obj_Container(CK_SLOT_ID slotId) : CP11ObjBase(slotId)
{
    SetTypeName("Container Object");
}

CK_RV CP11Obj_Container::InitDefaultAttributes()
{
    return AddAttributes(kTemplate, sizeof kTemplate / sizeof kTemplate[0]);
}

const uint8_t *CP11Obj_Container::MemberList() const
{
    const CP11ObjAttr *value = GetAttr(CKA_VALUE);
    if (!value || value->GetValueLen() != kMemberListLength)
        return nullptr;
    return value->GetValue();
}

CK_OBJECT_HANDLE CP11Obj_Container::GetMember(int position) const
{
    const uint8_t *list = MemberList();
    if (!list || !ValidPosition(position))
        return 0;
    // Positions count from 1, so position 3 is read from bytes 8 to 11.
    return ReadLe32(list + 4 * (position - 1));
}

CK_RV CP11Obj_Container::SetMember(int position, CK_OBJECT_HANDLE handle)
{
    CP11ObjAttr *value = GetAttr(CKA_VALUE);
    if (!value)
        return CKR_TEMPLATE_INCOMPLETE;
    if (value->GetValueLen() != kMemberListLength)
        return CKR_TEMPLATE_INCONSISTENT;
    if (!ValidPosition(position))
        return CKR_ARGUMENTS_BAD;
    // The change is made on a copy and stored through SetValue. Handle 0x00010002 at position 2
    // puts 02 00 01 00 into bytes 4 to 7.
    uint8_t list[kMemberListLength];
    std::memcpy(list, value->GetValue(), sizeof list);
    for (int i = 0; i < 4; ++i)
        list[4 * (position - 1) + i] = static_cast<uint8_t>(handle >> (8 * i));
    // Same length: the buffer is reused, nothing is allocated.
    return value->SetValue(list, sizeof list);
}

// Only the low 32 bits are compared, as SetMember stores no more. Handle 0 finds the first empty
// position.
int CP11Obj_Container::FindMember(CK_OBJECT_HANDLE handle) const
{
    const uint8_t *list = MemberList();
    if (!list)
        return 0;
    for (int position = 1; position <= kPositions; ++position) {
        if (ReadLe32(list + 4 * (position - 1)) == static_cast<uint32_t>(handle))
            return position;
    }
    return 0;
}

bool CP11Obj_Container::HasMembers() const
{
    const uint8_t *list = MemberList();
    if (!list)
        return false;
    // A handle is nonzero exactly when one of its bytes is, so the entries need no decoding.
    for (CK_ULONG i = 0; i < kMemberListLength; ++i) {
        if (list[i])
            return true;
    }
    return false;
}

void CP11Obj_Container::GetName(std::string *name) const
{
    if (!name)
        return;
    name->clear();
    const CP11ObjAttr *value = GetAttr(CKA_CONTAINER_NAME);
    if (!value || value->GetValueLen() <= 1)
        return;
    const char *text = reinterpret_cast<const char *>(value->GetValue());
    // The length bounds the scan, since the value may have no zero byte.
    name->assign(text, strnlen(text, value->GetValueLen()));
}

bool CP11Obj_Container::GetMembers(uint8_t (&out)[kMemberListLength], CK_ULONG *length) const
{
    const uint8_t *list = MemberList();
    if (!list || !length)
        return false;
    std::memcpy(out, list, kMemberListLength);
    *length = kMemberListLength;
    return true;
}

CP11ObjBase *CP11Obj_Container::GetMemberObject(int position) const
{
    // Zero covers an empty position, one out of range and a list of the wrong length alike.
    CK_OBJECT_HANDLE handle = GetMember(position);
    if (handle == 0)
        return nullptr;
    IObjectSlot *slot = FindObjectSlot(GetSlotId());
    return slot ? slot->FindObject(handle).get() : nullptr;
}
