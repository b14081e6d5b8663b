#pragma once

#include <cstdint>
#include <memory>

#include "pkcs11/varnex_pkcs11.h"

// One attribute of a PKCS#11 object. The value buffer may be longer than the
// value so that repeated changes do not allocate; every byte that leaves use
// (emptied, shortened, reallocated, destroyed) is wiped, since attributes
// carry key values and private components.
class CP11ObjAttr {
public:
    static constexpr CK_ATTRIBUTE_TYPE kUnsetType = 0xFFFFFFFFUL;

    CP11ObjAttr() = default;
    // Type and value copied; use Init when the copy's result matters.
    CP11ObjAttr(CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length);
    explicit CP11ObjAttr(const CK_ATTRIBUTE &attribute);
    virtual ~CP11ObjAttr();
    CP11ObjAttr(const CP11ObjAttr &) = delete;
    CP11ObjAttr &operator=(const CP11ObjAttr &) = delete;

    // Length 0 empties the value and keeps the buffer; a null value with a
    // non-zero length is CKR_ARGUMENTS_BAD; CKR_HOST_MEMORY when a larger
    // buffer cannot be had (the old value then stays).
    CK_RV SetValue(const void *value, CK_ULONG length);
    CK_RV SetFromAttribute(const CK_ATTRIBUTE *attribute);
    void SetType(CK_ATTRIBUTE_TYPE type) { type_ = type; }

    CK_RV SetBool(bool value);
    // First value byte; false for an empty value.
    bool GetBool() const;
    // First four value bytes as a little-endian number, missing bytes zero.
    uint32_t GetULong() const;

    CK_ATTRIBUTE_TYPE GetType() const { return type_; }
    const uint8_t *GetValue() const { return length_ ? buffer_.get() : nullptr; }
    CK_ULONG GetValueLen() const { return length_; }

    // Search-template comparison: equal types, then equal lengths or an
    // 8-byte template integer against a 4-byte stored one (serial numbers
    // need exact lengths), then the stored bytes.
    bool Equals(const CP11ObjAttr &templateAttribute) const;

private:
    CK_ATTRIBUTE_TYPE type_ = kUnsetType;
    CK_ULONG length_ = 0;
    std::unique_ptr<uint8_t[]> buffer_;
    CK_ULONG capacity_ = 0;
};
