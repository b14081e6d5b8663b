/*
 * Ties an X.509 certificate to its key pair through CKA_CONTAINER_NAME. At creation a certificate
 * without a name gets one derived from its CKA_ID, and MakeContainerName derives one from the RSA
 * modulus instead. On load, the name of a container that lists the certificate replaces the one
 * from the record. MatchKeyPair uses the link in the other direction, searching the slot for an
 * RSA key with the same modulus and name. InitDefaultAttributes has to run first, because the
 * naming code fills an existing attribute and does not add one.
 */
#include "objects/CP11Obj_Cert.h"

#include <vector>

#include "objects/CertificateModulus.h"
#include "objects/ContainerName.h"
#include "objects/DefaultAttributeTemplate.h"
#include "objects/KeySpec.h"
#include "objects/ObjectSlotResolver.h"

namespace {

using namespace DefaultAttributeTemplate;

constexpr CK_OBJECT_CLASS kClass = CKO_CERTIFICATE;
constexpr CK_CERTIFICATE_TYPE kCertificateType = CKC_X_509;
constexpr CK_ULONG kCategory = 0;

const CK_ATTRIBUTE kTemplate[] = {
    Row(CKA_CLASS, &kClass, sizeof kClass),
    Bool(CKA_TOKEN, false),
    Bool(CKA_PRIVATE, false),
    Bool(CKA_MODIFIABLE, true),
    Empty(CKA_LABEL),
    Row(CKA_CERTIFICATE_TYPE, &kCertificateType, sizeof kCertificateType),
    Empty(CKA_SUBJECT),
    Empty(CKA_ID),
    Empty(CKA_ISSUER),
    Empty(CKA_SERIAL_NUMBER),
    Empty(CKA_VALUE),
    Empty(CKA_CONTAINER_NAME),
    Bool(CKA_TRUSTED, true),
};

// These go into the optional map, so GetAttr finds them while GetAttributes, which returns the
// main map, does not show them.
const CK_ATTRIBUTE kOptional[] = {
    Row(CKA_CERTIFICATE_CATEGORY, &kCategory, sizeof kCategory),
    Empty(CKA_CHECK_VALUE),
};

} // namespace

CP11Obj_Cert::CP11Obj_Cert(CK_SLOT_ID slotId) : CP11ObjBase(slotId)
{
    SetTypeName("Certificate Object");
    (void)AddOptionalAttributes(kOptional, sizeof kOptional / sizeof kOptional[0]);
}

CK_RV CP11Obj_Cert::InitDefaultAttributes()
{
    return AddAttributes(kTemplate, sizeof kTemplate / sizeof kTemplate[0]);
}

CK_RV CP11Obj_Cert::SetAttributesAndName(const CK_ATTRIBUTE *pTemplate, CK_ULONG count)
{
    CK_RV rv = SetAttributes(pTemplate, count);
    if (rv != CKR_OK)
        return rv;
    CP11ObjAttr *name = GetAttr(CKA_CONTAINER_NAME);
    if (!name)
        return CKR_TEMPLATE_INCOMPLETE;
    // Lengths 0 and 1 both count as no name and go on to the derivation; a value of two bytes or
    // more stays as the caller gave it.
    if (name->GetValueLen() > 1)
        return CKR_OK;
    const CP11ObjAttr *id = GetAttr(CKA_ID);
    // The upper bound protects the cast below: where CK_ULONG has 64 bits, a length of 2^32 + 5
    // would otherwise be cut to 5.
    if (!id || id->GetValueLen() == 0 || id->GetValueLen() > UINT32_MAX)
        return CKR_TEMPLATE_INCOMPLETE;
    uint8_t derived[kContainerNameLength];
    if (!DeriveContainerName(id->GetValue(), static_cast<uint32_t>(id->GetValueLen()), derived))
        return CKR_TEMPLATE_INCOMPLETE;
    return name->SetValue(derived, sizeof derived);
}

uint32_t CP11Obj_Cert::MatchKeyPair() const
{
    const CP11ObjAttr *value = GetAttr(CKA_VALUE);
    std::vector<uint8_t> modulus;
    if (!value || !ReadCertificateRsaModulus(value->GetValue(), value->GetValueLen(), &modulus))
        return 0;
    IObjectSlot *slot = FindObjectSlot(GetSlotId());
    if (!slot)
        return 0;

    const CP11ObjAttr *name = GetAttr(CKA_CONTAINER_NAME);
    CK_ATTRIBUTE wanted[] = {
        {CKA_MODULUS, modulus.data(), modulus.size()},
        {CKA_CONTAINER_NAME, name ? const_cast<uint8_t *>(name->GetValue()) : nullptr, name ? name->GetValueLen() : 0},
    };
    // The search object holds just these two main attributes, so Match compares modulus and name
    // and nothing else.
    CP11ObjBase search(GetSlotId());
    if (search.ResetAttributes(wanted, 2) != CKR_OK)
        return 0;

    uint32_t position = 0;
    slot->VisitObjects([&](CP11ObjBase &object) {
        if (!object.Match(search))
            return true;
        const CP11ObjAttr *cls = object.GetAttr(CKA_CLASS);
        const CP11ObjAttr *keyType = object.GetAttr(CKA_KEY_TYPE);
        // Modulus and name alone do not prove that the object is a key, so its class and key type
        // are checked as well.
        if (!cls || !keyType || keyType->GetULong() != CKK_RSA ||
            (cls->GetULong() != CKO_PUBLIC_KEY && cls->GetULong() != CKO_PRIVATE_KEY))
            return true;
        // Specs 1 and 2 lead to position 3, the exchange certificate, and 4 and 5 to position 6,
        // the signature certificate. The first key with one of these specs decides; with another
        // spec the search goes on, and position stays 0 if nothing follows.
        switch (KeySpecOf(object)) {
        case 1:
        case 2:
            position = 3;
            return false;
        case 4:
        case 5:
            position = 6;
            return false;
        default:
            return true;
        }
    });
    return position;
}

CK_RV CP11Obj_Cert::MakeContainerName()
{
    CP11ObjAttr *name = GetAttr(CKA_CONTAINER_NAME);
    if (!name)
        return CKR_TEMPLATE_INCOMPLETE;
    if (name->GetValueLen() > 0)
        return CKR_OK;
    const CP11ObjAttr *value = GetAttr(CKA_VALUE);
    std::vector<uint8_t> modulus;
    if (!value || !ReadCertificateRsaModulus(value->GetValue(), value->GetValueLen(), &modulus))
        return CKR_TEMPLATE_INCONSISTENT;
    uint8_t derived[kContainerNameLength];
    if (!DeriveContainerName(modulus.data(), static_cast<uint32_t>(modulus.size()), derived))
        return CKR_TEMPLATE_INCOMPLETE;
    return name->SetValue(derived, sizeof derived);
}

CK_RV CP11Obj_Cert::Load(bool isPublic, const uint8_t *bytes, CK_ULONG length)
{
    // A damaged record is reported, so that the store drops the object.
    CK_RV rv = CP11ObjBase::Load(isPublic, bytes, length);
    if (rv != CKR_OK)
        return rv;
    IObjectSlot *slot = FindObjectSlot(GetSlotId());
    if (!slot)
        return CKR_DEVICE_REMOVED;
    // The container is found by this object's handle, so the handle must be set by now. When no
    // container lists it, the name and trust flag from the record stay.
    CP11ObjBase *container = slot->FindContainer(GetHandle());
    if (!container)
        return CKR_OK;
    CP11ObjAttr *trusted = GetAttr(CKA_TRUSTED);
    CP11ObjAttr *name = GetAttr(CKA_CONTAINER_NAME);
    const CP11ObjAttr *containerName = container->GetAttr(CKA_CONTAINER_NAME);
    if (!trusted || !name || !containerName)
        return CKR_TEMPLATE_INCOMPLETE;
    rv = trusted->SetBool(true);
    if (rv != CKR_OK)
        return rv;
    // This must come after the base Load, which would otherwise put the record's name back over
    // the container's.
    return name->SetValue(containerName->GetValue(), containerName->GetValueLen());
}
