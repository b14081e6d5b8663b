#pragma once

#include "objects/CP11ObjBase.h"

// An X.509 certificate object. It joins the container of its key pair by
// CKA_CONTAINER_NAME; when a container lists it, the container's name wins.
class CP11Obj_Cert : public CP11ObjBase {
public:
    explicit CP11Obj_Cert(CK_SLOT_ID slotId);
    CK_RV InitDefaultAttributes() override;

    // Creation from a caller's template: a certificate without a name (one
    // byte or less) gets the one derived from its CKA_ID.
    CK_RV SetAttributesAndName(const CK_ATTRIBUTE *pTemplate, CK_ULONG count);
    // The container position of this certificate's key pair: 3 (exchange),
    // 6 (signature) or 0 when no RSA key of the slot shares its modulus and name.
    uint32_t MatchKeyPair() const;
    // Names a certificate without a name from the SHA-1 of its RSA modulus.
    CK_RV MakeContainerName();
    // The shared reader, then trust flag and name from the listing container.
    CK_RV Load(bool isPublic, const uint8_t *bytes, CK_ULONG length) override;
};
