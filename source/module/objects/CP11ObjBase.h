#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "objects/CP11ObjAttr.h"
#include "objects/SecureWipe.h"
#include "pkcs11/varnex_pkcs11.h"

// Every PKCS#11 object of the module: token objects loaded from the object
// store and session objects. The object keeps only its slot id and finds the
// slot again on every call that needs it. It has no lock of its own: it is
// used only while the owning slot is locked.
class CP11ObjBase {
public:
    using AttributeMap = std::map<CK_ATTRIBUTE_TYPE, std::unique_ptr<CP11ObjAttr>>;

    explicit CP11ObjBase(CK_SLOT_ID slotId);
    virtual ~CP11ObjBase();
    CP11ObjBase(const CP11ObjBase &) = delete;
    CP11ObjBase &operator=(const CP11ObjBase &) = delete;

    // The class's default attributes; CKR_FUNCTION_NOT_SUPPORTED in the base.
    virtual CK_RV InitDefaultAttributes();
    // Turns a search template into this object's main attributes.
    virtual CK_RV ResetAttributes(const CK_ATTRIBUTE *pTemplate, CK_ULONG count);
    // Creation from a caller's template: known types take the value, unknown
    // ones are added. CKR_TEMPLATE_INCOMPLETE before InitDefaultAttributes.
    virtual CK_RV SetAttributes(const CK_ATTRIBUTE *pTemplate, CK_ULONG count);
    // The object's record; the bytes stay valid until the next Serialise or
    // the object's end. False (outputs untouched) for a session object, 255 or
    // more attributes or a record that could reach 64 KiB.
    virtual bool Serialise(const uint8_t **data, CK_ULONG *length, int flag);
    // Applies a record to an object that has its default attributes.
    virtual CK_RV Load(bool isPublic, const uint8_t *bytes, CK_ULONG length);

    CK_RV AddAttributes(const CK_ATTRIBUTE *pTemplate, CK_ULONG count);
    CK_RV AddOptionalAttributes(const CK_ATTRIBUTE *pTemplate, CK_ULONG count);
    void ClearAttributes();

    // Main attributes first, then the optional ones; null when absent.
    CP11ObjAttr *GetAttr(CK_ATTRIBUTE_TYPE type);
    const CP11ObjAttr *GetAttr(CK_ATTRIBUTE_TYPE type) const;
    const AttributeMap &GetAttributes() const { return main_; }

    void RefreshFlags();
    bool IsPrivate() const { return private_ != 0; }
    bool IsTokenObject() const { return token_ != 0; }

    // Every main attribute of the template object is matched by one of ours.
    bool Match(const CP11ObjBase &templateObject) const;

    CK_RV SetHandle(CK_OBJECT_HANDLE handle);
    CK_OBJECT_HANDLE GetHandle() const { return handle_; }
    void SetOwnerSession(CK_SESSION_HANDLE session) { ownerSession_ = session; }
    CK_SESSION_HANDLE GetOwnerSession() const { return ownerSession_; }
    CK_SLOT_ID GetSlotId() const { return slotId_; }
    const std::string &GetTypeName() const { return typeName_; }

    // C_GetAttributeValue: every entry is answered before the result is chosen.
    CK_RV GetAttributeValue(CK_ATTRIBUTE *pTemplate, CK_ULONG count) const;
    // C_SetAttributeValue: entries applied in order until the first failure.
    CK_RV SetAttributeValues(const CK_ATTRIBUTE *pTemplate, CK_ULONG count);
    CK_RV SetAttributeValue(CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length);

    // The entry of that type (type, value pointer and length copied).
    static bool FindInTemplate(const CK_ATTRIBUTE *pTemplate, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                               CK_ATTRIBUTE *out);
    static bool ReadRecordHandle(const uint8_t *bytes, CK_ULONG length, uint16_t *handle);
    static bool FindInRecord(const uint8_t *bytes, CK_ULONG length, CK_ATTRIBUTE_TYPE type, CK_ATTRIBUTE *out);

protected:
    // What a record leaves out and which types it writes as 4-byte integers.
    // The key classes write their records with their own rules.
    struct RecordRules {
        bool (*leftOut)(CK_ATTRIBUTE_TYPE type);
        bool (*isInteger)(CK_ATTRIBUTE_TYPE type);
    };
    static const RecordRules kStandardRecord;

    bool SerialiseWith(const RecordRules &rules, const uint8_t **data, CK_ULONG *length);
    // The shared reader behind Load, with the integer types of the caller's record.
    CK_RV LoadWith(bool (*isInteger)(CK_ATTRIBUTE_TYPE type), bool isPublic, const uint8_t *bytes,
                   CK_ULONG length);

    void SetTypeName(const char *name) { typeName_ = name; }

private:
    static CK_RV AddTo(AttributeMap &map, const CK_ATTRIBUTE *pTemplate, CK_ULONG count);
    // A caller's entry, into the attribute it names (existing: as
    // C_SetAttributeValue changes it).
    CK_RV PutCallerValue(const CK_ATTRIBUTE &entry, bool existing);
    CK_RV PutValue(CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length);

    CK_OBJECT_HANDLE handle_ = 0;
    CK_SESSION_HANDLE ownerSession_ = 0;
    uint8_t private_ = 1;
    uint8_t token_ = 0;
    SecureBytes record_;
    AttributeMap main_;
    CK_SLOT_ID slotId_;
    std::string typeName_ = "Obj_base";
    AttributeMap optional_;
};
