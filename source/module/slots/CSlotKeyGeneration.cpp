/*
 * Generates secret keys in host memory and enters them in the slot's object cache, and for token
 * keys in the store as well. A table row chosen by mechanism supplies the key type, the object to
 * build and the permitted lengths. GenerateSecretKey merges the caller's template into the
 * defaults, fills in a random value and returns an object that is not yet cached. GenerateKey then
 * checks login and session rights against the finished object, because only the merged attributes
 * tell whether it is private or a token object. The caller gets a handle only after all steps have
 * succeeded.
 */
#include <memory>

#include "core/SecureBuffer.h"
#include "drivers/CTokenBase.h"
#include "objects/CDESKeyObj.h"
#include "objects/CP11ObjAttr.h"
#include "objects/KeyOrigin.h"
#include "objects/RandomFill.h"
#include "objects/SecretKeyClasses.h"
#include "session/CSession.h"
#include "session/SessionHandle.h"
#include "slots/CSlot.h"
#include "slots/GeneratedKeyTemplate.h"
#include "store/CStoreBase.h"

namespace {

// A secret key mechanism: its class, default length and the lengths a
// caller may ask for.
struct SecretKeyKind {
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE keyType;
    std::shared_ptr<CP11ObjBase> (*make)(CK_SLOT_ID slotId);
    // In bytes, and used when the object carries no CKA_VALUE_LEN of CK_ULONG size.
    CK_ULONG defaultLength;
    bool (*lengthAllowed)(CK_ULONG length);
};

// Gives every key class a plain function of one signature, so that its address fits the make
// field.
template <typename Key>
std::shared_ptr<CP11ObjBase> Make(CK_SLOT_ID slotId)
{
    return std::make_shared<Key>(slotId);
}

template <CK_ULONG N>
bool Exactly(CK_ULONG length)
{
    return length == N;
}

template <CK_ULONG Max>
bool UpTo(CK_ULONG length)
{
    return length >= 1 && length <= Max;
}

bool AesLength(CK_ULONG length) { return length == 16 || length == 24 || length == 32; }
bool Scb2Length(CK_ULONG length) { return length == 16 || length == 32; }

// A mechanism without a row here is refused with CKR_MECHANISM_INVALID. Each default length must
// pass the row's own length test, or a template without a length would fail.
const SecretKeyKind kSecretKeys[] = {
    {CKM_RC2_KEY_GEN, CKK_RC2, &Make<CRC2KeyObj>, 8, &UpTo<128>},
    {CKM_RC4_KEY_GEN, CKK_RC4, &Make<CRC4KeyObj>, 8, &UpTo<256>},
    {CKM_DES_KEY_GEN, CKK_DES, &Make<CDESKeyObj>, 8, &Exactly<8>},
    {CKM_DES3_KEY_GEN, CKK_DES3, &Make<C3DESKeyObj>, 24, &Exactly<24>},
    {CKM_GENERIC_SECRET_KEY_GEN, CKK_GENERIC_SECRET, &Make<CGenericSKObj>, 8, &UpTo<256>},
    {CKM_AES_KEY_GEN, CKK_AES, &Make<CAESKeyObj>, 16, &AesLength},
    {CKM_SSF33_KEY_GEN, CKK_SSF33, &Make<CSSF33KeyObj>, 16, &Exactly<16>},
    {CKM_SCB2_KEY_GEN, CKK_SCB2, &Make<CSCB2KeyObj>, 32, &Scb2Length},
};

// A template the key's attributes refuse is the caller's fault and keeps
// its code; anything else is the module's.
CK_RV TemplateRefusal(CK_RV rv)
{
    switch (rv) {
    case CKR_HOST_MEMORY:
    case CKR_ATTRIBUTE_TYPE_INVALID:
    case CKR_ATTRIBUTE_VALUE_INVALID:
    case CKR_ATTRIBUTE_READ_ONLY:
    case CKR_TEMPLATE_INCONSISTENT:
        return rv;
    default:
        return CKR_GENERAL_ERROR;
    }
}

const SecretKeyKind *FindSecretKeyKind(CK_MECHANISM_TYPE mechanism)
{
    for (const SecretKeyKind &kind : kSecretKeys)
        if (kind.mechanism == mechanism)
            return &kind;
    return nullptr;
}

} // namespace

// Expects non-null mechanism and out, which GenerateKey ensures. *out is set only on success.
CK_RV CSlot::GenerateSecretKey(const CK_MECHANISM *mechanism, const CK_ATTRIBUTE *pTemplate, CK_ULONG count,
                               std::shared_ptr<CP11ObjBase> *out)
{
    // DES2 has no row, so without this test it would be reported as an invalid mechanism instead.
    if (mechanism->mechanism == CKM_DES2_KEY_GEN)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    const SecretKeyKind *kind = FindSecretKeyKind(mechanism->mechanism);
    if (!kind)
        return CKR_MECHANISM_INVALID;
    CK_RV rv = CheckGeneratedKeyTemplate(pTemplate, count, CKO_SECRET_KEY, {kind->keyType});
    if (rv != CKR_OK)
        return rv;
    // Defaults go in before the template, so that the caller's values replace them and not the
    // reverse.
    std::shared_ptr<CP11ObjBase> key = kind->make(slotId_);
    if (!key || key->InitDefaultAttributes() != CKR_OK)
        return CKR_GENERAL_ERROR;
    rv = key->SetAttributes(pTemplate, count);
    if (rv != CKR_OK)
        return TemplateRefusal(rv);

    // The length is read after the template was applied. For AES, a CKA_VALUE_LEN of 32 gives 32
    // bytes, 20 ends in CKR_KEY_SIZE_RANGE, and no length at all gives 16.
    CK_ULONG length = kind->defaultLength;
    const CP11ObjAttr *valueLen = key->GetAttr(CKA_VALUE_LEN);
    if (valueLen && valueLen->GetValueLen() == sizeof(CK_ULONG))
        length = valueLen->GetULong();
    // No empty, short or oversized keys.
    if (!kind->lengthAllowed(length))
        return CKR_KEY_SIZE_RANGE;
    CP11ObjAttr *value = key->GetAttr(CKA_VALUE);
    if (!value)
        return CKR_TEMPLATE_INCONSISTENT;
    // The buffer is sized only after the length test, which caps it at 256 bytes; the cast to 32
    // bits therefore loses nothing. For a 32-byte SCB2 key, bytes 0 to 15 stay random and 16 to 31
    // are cleared; a 16-byte one has nothing to clear.
    SecureBuffer bytes(length);
    RandomFill(bytes.data(), static_cast<uint32_t>(bytes.size()));
    // Only the first 16 bytes of an SCB2 key are secret.
    if (mechanism->mechanism == CKM_SCB2_KEY_GEN)
        for (size_t i = 16; i < bytes.size(); ++i)
            bytes[i] = 0;
    rv = value->SetValue(bytes.data(), bytes.size());
    if (rv != CKR_OK)
        return rv;
    // Written back because the length may have come from the table, and the attribute must agree
    // with the value.
    const CK_ULONG storedLength = length;
    rv = key->SetAttributeValue(CKA_VALUE_LEN, &storedLength, sizeof storedLength);
    if (rv != CKR_OK)
        return rv;
    static const CK_BBOOL kLocal = CK_TRUE;
    rv = key->SetAttributeValue(CKA_LOCAL, &kLocal, sizeof kLocal);
    if (rv != CKR_OK)
        return rv;
    RecordKeyOrigin(*key, true);
    key->RefreshFlags();
    *out = std::move(key);
    return CKR_OK;
}

CK_RV CSlot::GenerateKey(const CK_MECHANISM *mechanism, const CK_ATTRIBUTE *pTemplate, CK_ULONG count,
                         CK_OBJECT_HANDLE *key, CP11Session *session)
{
    if (!driver_)
        return CKR_TOKEN_NOT_PRESENT;
    if (!store_)
        return CKR_TOKEN_NOT_RECOGNIZED;
    if (!mechanism || !key || (!pTemplate && count != 0))
        return CKR_ARGUMENTS_BAD;
    // These two are accepted only if the driver reports them in hardware, although the value
    // itself is generated here like the others.
    if ((mechanism->mechanism == CKM_SCB2_KEY_GEN || mechanism->mechanism == CKM_SSF33_KEY_GEN) &&
        !driver_->IsMechanismInHardware(mechanism->mechanism))
        return CKR_MECHANISM_INVALID;
    std::shared_ptr<CP11ObjBase> object;
    CK_RV rv = GenerateSecretKey(mechanism, pTemplate, count, &object);
    if (rv != CKR_OK)
        return rv;
    // A refused key has not been cached yet, so it simply goes away with the shared pointer.
    if (object->IsPrivate() && !IsUserLoggedIn())
        return CKR_USER_NOT_LOGGED_IN;
    if (object->IsTokenObject()) {
        if (session && !session->IsReadWrite())
            return CKR_SESSION_READ_ONLY;
        if (!AddObject(object))
            return CKR_GENERAL_ERROR;
        // The object is cached first and then stored. If the store fails, it is taken out again by
        // its handle, so the cache doesn't list a token key that was never written.
        rv = store_->CreateKeyObject(object.get());
        if (rv != CKR_OK) {
            objects_.erase(object->GetHandle());
            return rv;
        }
        *key = object->GetHandle();
        return CKR_OK;
    }
    // A session key is never passed to the store. Its owner is set before it enters the cache;
    // without a session, the masked zero handle stands as owner.
    object->SetOwnerSession(session ? session->GetHandle() : MaskHandle(0));
    if (!AddObject(object))
        return CKR_GENERAL_ERROR;
    *key = object->GetHandle();
    return CKR_OK;
}
