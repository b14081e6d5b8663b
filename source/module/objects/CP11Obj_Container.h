#pragma once

#include <string>

#include "objects/CP11ObjBase.h"

// The vendor key-container object (CKO_CONTAINER). CKA_VALUE holds six
// 32-bit little-endian member handles, 0 for an empty position:
// 1 exchange public key, 2 exchange private key, 3 exchange certificate,
// 4 signature public key, 5 signature private key, 6 signature certificate.
class CP11Obj_Container : public CP11ObjBase {
public:
    static constexpr int kPositions = 6;
    static constexpr CK_ULONG kMemberListLength = 4 * kPositions;

    explicit CP11Obj_Container(CK_SLOT_ID slotId);
    CK_RV InitDefaultAttributes() override;

    // 0 when the position is empty or outside 1 to 6, or the list is not 24 bytes.
    CK_OBJECT_HANDLE GetMember(int position) const;
    // Writes the low 32 bits in place; CKR_TEMPLATE_INCOMPLETE without
    // CKA_VALUE, CKR_TEMPLATE_INCONSISTENT when it is not 24 bytes.
    CK_RV SetMember(int position, CK_OBJECT_HANDLE handle);
    // First position holding the handle, 0 when none.
    int FindMember(CK_OBJECT_HANDLE handle) const;
    bool HasMembers() const;
    // CKA_CONTAINER_NAME up to its zero byte; empty for a value of one byte or less.
    void GetName(std::string *name) const;
    bool GetMembers(uint8_t (&out)[kMemberListLength], CK_ULONG *length) const;
    // The slot's cached member object, null when empty, not cached or the slot is gone.
    CP11ObjBase *GetMemberObject(int position) const;

private:
    const uint8_t *MemberList() const;
};
