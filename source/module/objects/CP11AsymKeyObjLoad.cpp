// A token key rebuilt from its record and the public values of its key file.
#include "drivers/CTokenBase.h"
#include "objects/CP11AsymKeyObj.h"
#include "objects/IntegerAttributes.h"
#include "objects/IObjectSlot.h"
#include "store/CStoreBase.h"

namespace {

// The widest public value any key file holds.
constexpr uint64_t kReadBuffer = CP11AsymKeyObj::kMaxModulusLength;
// What a key of an unknown type shows as its modulus.
constexpr CK_ULONG kUnknownModulusLength = 256;

} // namespace

// Works in a fixed order: LoadWith restores the attributes from the record, these name the key
// file and the key type, the token then supplies the public values, and the container search comes
// last because it goes by the handle that LoadWith sets. A failure part way returns at once and
// leaves the attributes changed so far as they are.
CK_RV CP11AsymKeyObj::Load(bool isPublic, const uint8_t *bytes, CK_ULONG length)
{
    // A damaged record is reported, so that the store drops the object.
    CK_RV rv = LoadWith(IsKeyRecordIntegerType, isPublic, bytes, length);
    if (rv != CKR_OK)
        return rv;
    IObjectSlot *slot = Slot();
    CTokenBase *token = slot ? slot->GetToken() : nullptr;
    if (!token || !slot->GetStore())
        return CKR_DEVICE_REMOVED;
    const CP11ObjAttr *index = GetAttr(CKA_KEY_FILE_INDEX);
    if (!index || index->GetValueLen() == 0)
        return CKR_TEMPLATE_INCOMPLETE;
    // The index is one byte from the front of the value, so a stored 03 00 00 00 means key file 3.
    keyFileIndex_ = index->GetValue()[0];
    const CP11ObjAttr *keyType = GetAttr(CKA_KEY_TYPE);
    if (!keyType || keyType->GetValueLen() == 0)
        return CKR_TEMPLATE_INCOMPLETE;

    SecureBytes modulus(kReadBuffer, 0);
    SecureBytes exponent(kReadBuffer, 0);
    // Both lengths go in as the buffer size, 512, and come back as the length read.
    uint64_t modulusLength = modulus.size();
    uint64_t exponentLength = exponent.size();
    switch (keyType->GetULong()) {
    case CKK_RSA:
        rv = token->ReadRsaPublicKey(keyFileIndex_, modulus.data(), &modulusLength, exponent.data(), &exponentLength,
                                     0);
        break;
    case CKK_SM2:
    case CKK_VENDOR_SM2:
        rv = token->ReadSm2PublicKey(keyFileIndex_, modulus.data(), &modulusLength, exponent.data(), &exponentLength);
        // No exponent is kept for SM2: length 0 makes the SetValue further down empty
        // CKA_PUBLIC_EXPONENT.
        exponentLength = 0;
        break;
    default:
        // Nothing is read from the token here; rv is still CKR_OK and the modulus becomes 256
        // bytes of the zero-filled buffer.
        modulusLength = kUnknownModulusLength;
        exponentLength = 0;
        break;
    }
    if (rv != CKR_OK)
        return rv;
    // These lengths decide how much SetValue copies out of the 512-byte buffers, so a reported 513
    // has to stop here.
    if (modulusLength > modulus.size() || exponentLength > exponent.size())
        return CKR_DEVICE_ERROR;

    // The context follows the key file again on its next use.
    ResetContext();
    CP11ObjAttr *modulusAttr = GetAttr(CKA_MODULUS);
    if (!modulusAttr)
        return CKR_TEMPLATE_INCOMPLETE;
    rv = modulusAttr->SetValue(modulus.data(), modulusLength);
    if (rv != CKR_OK)
        return rv;
    if (IsPublicKeyClass()) {
        // A 256-byte modulus gives 2048 bits.
        const uint32_t bits = static_cast<uint32_t>(modulusLength * 8);
        rv = SetAttributeValue(CKA_MODULUS_BITS, &bits, sizeof bits);
        if (rv == CKR_OK) {
            const CK_BBOOL trusted = CK_TRUE;
            rv = SetAttributeValue(CKA_TRUSTED, &trusted, sizeof trusted);
        }
        if (rv != CKR_OK)
            return rv;
    }
    if (CP11ObjAttr *exponentAttr = GetAttr(CKA_PUBLIC_EXPONENT)) {
        rv = exponentAttr->SetValue(exponent.data(), exponentLength);
        if (rv != CKR_OK)
            return rv;
    }

    // A key that no container lists still loads and keeps whatever name its record gave; otherwise
    // the container's present name replaces it.
    CP11ObjBase *container = slot->FindContainer(GetHandle());
    if (!container)
        return CKR_OK;
    const CP11ObjAttr *containerName = container->GetAttr(CKA_CONTAINER_NAME);
    CP11ObjAttr *name = GetAttr(CKA_CONTAINER_NAME);
    if (!containerName || !name)
        return CKR_TEMPLATE_INCOMPLETE;
    return name->SetValue(containerName->GetValue(), containerName->GetValueLen());
}
