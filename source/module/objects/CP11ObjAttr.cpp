/*
 * Owns the bytes of one attribute value and reads them as a flag, a number or a search operand.
 * The constructors, SetFromAttribute and SetBool all end in SetValue, which alone changes the
 * buffer, its length and its capacity. Bytes between length_ and capacity_ have already been
 * wiped, which is why emptying a value wipes just length_ bytes.
 */
#include "objects/CP11ObjAttr.h"

#include <cstring>
#include <new>

#include "objects/SecureWipe.h"

CP11ObjAttr::CP11ObjAttr(CK_ATTRIBUTE_TYPE type, const void *value, CK_ULONG length) : type_(type)
{
    (void)SetValue(value, length);
}

CP11ObjAttr::CP11ObjAttr(const CK_ATTRIBUTE &attribute) : type_(attribute.type)
{
    (void)SetValue(attribute.pValue, attribute.ulValueLen);
}

CP11ObjAttr::~CP11ObjAttr()
{
    SecureWipe(buffer_.get(), capacity_);
}

CK_RV CP11ObjAttr::SetValue(const void *value, CK_ULONG length)
{
    if (length == 0) {
        SecureWipe(buffer_.get(), length_);
        length_ = 0;
        return CKR_OK;
    }
    if (!value)
        return CKR_ARGUMENTS_BAD;
    if (capacity_ < length) {
        std::unique_ptr<uint8_t[]> larger(new (std::nothrow) uint8_t[length]);
        if (!larger)
            return CKR_HOST_MEMORY;
        // The new buffer is filled before the old one is wiped and released; a failed allocation
        // has returned by now with the old value intact.
        std::memcpy(larger.get(), value, length);
        SecureWipe(buffer_.get(), capacity_);
        buffer_ = std::move(larger);
        capacity_ = length;
    } else {
        // The source may overlap the buffer (a value set from itself).
        std::memmove(buffer_.get(), value, length);
        // Going from 32 bytes to 5 wipes the 27 bytes from offset 5 on.
        if (length_ > length)
            SecureWipe(buffer_.get() + length, length_ - length);
    }
    length_ = length;
    return CKR_OK;
}

CK_RV CP11ObjAttr::SetFromAttribute(const CK_ATTRIBUTE *attribute)
{
    if (!attribute)
        return CKR_ARGUMENTS_BAD;
    // The type changes even when the value is then refused; AddTo drops its new attribute in that
    // case.
    type_ = attribute->type;
    return SetValue(attribute->pValue, attribute->ulValueLen);
}

CK_RV CP11ObjAttr::SetBool(bool value)
{
    CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
    return SetValue(&b, 1);
}

bool CP11ObjAttr::GetBool() const
{
    return length_ > 0 && buffer_[0] != 0;
}

uint32_t CP11ObjAttr::GetULong() const
{
    uint32_t v = 0;
    // Bytes 01 02 give 0x0201, that is 513; of an 8-byte value the last four bytes do not count.
    for (CK_ULONG i = 0; i < 4 && i < length_; ++i)
        v |= static_cast<uint32_t>(buffer_[i]) << (8 * i);
    return v;
}

bool CP11ObjAttr::Equals(const CP11ObjAttr &templateAttribute) const
{
    if (templateAttribute.type_ != type_)
        return false;
    if (type_ == CKA_SERIAL_NUMBER) {
        if (templateAttribute.length_ != length_)
            return false;
    } else if (templateAttribute.length_ != length_ && !(templateAttribute.length_ == 8 && length_ == 4)) {
        return false;
    }
    // The stored length sets how much is compared: an 8-byte 03 00 00 00 00 00 00 00 in the
    // template matches a stored 03 00 00 00. Two empty values match without touching the buffers,
    // which may be null.
    return length_ == 0 || std::memcmp(templateAttribute.buffer_.get(), buffer_.get(), length_) == 0;
}
