// SM2 signing of a session: the Z value over the signing key's public
// point, the token's signature of SM3(Z || data), its DER form.
#include <cstring>

#include "core/SecureBuffer.h"
#include "objects/CP11ObjAttr.h"
#include "objects/CP11Obj_RSAPrvKey.h"
#include "session/CSession.h"
#include "session/SessionSlot.h"
#include "session/Sm2Signature.h"
#include "slots/CSlot.h"

namespace {

constexpr CK_ULONG kZLength = 32;

bool SameValue(const CP11ObjAttr *a, const CP11ObjAttr *b)
{
    return a && b && a->GetValueLen() > 0 && a->GetValueLen() == b->GetValueLen() &&
           std::memcmp(a->GetValue(), b->GetValue(), a->GetValueLen()) == 0;
}

bool IsSm2PublicKey(const CP11ObjBase &object, CK_KEY_TYPE keyType)
{
    const CP11ObjAttr *objectClass = object.GetAttr(CKA_CLASS);
    const CP11ObjAttr *type = object.GetAttr(CKA_KEY_TYPE);
    if (!objectClass || objectClass->GetULong() != CKO_PUBLIC_KEY || !type)
        return false;
    return type->GetULong() == keyType || type->GetULong() == CKK_VENDOR_SM2;
}

// How surely a public key belongs to the private key's pair: the same key
// file for token keys, else the same CKA_ID, else the same container; 0 for
// none. Anyone may make a public key under another pair's CKA_ID.
int PairingStrength(const CP11ObjBase &publicKey, const CP11ObjBase &privateKey)
{
    if (publicKey.IsTokenObject() && privateKey.IsTokenObject()) {
        const CP11ObjAttr *a = publicKey.GetAttr(CKA_KEY_FILE_INDEX);
        const CP11ObjAttr *b = privateKey.GetAttr(CKA_KEY_FILE_INDEX);
        if (a && b && a->GetValueLen() && b->GetValueLen() && a->GetValue()[0] != 0xFF &&
            a->GetValue()[0] == b->GetValue()[0])
            return 3;
    }
    if (SameValue(publicKey.GetAttr(CKA_ID), privateKey.GetAttr(CKA_ID)))
        return 2;
    return SameValue(publicKey.GetAttr(CKA_CONTAINER_NAME), privateKey.GetAttr(CKA_CONTAINER_NAME)) ? 1 : 0;
}

} // namespace

bool CSession::FindSm2PublicKey(uint8_t *out, CK_ULONG *length, CK_KEY_TYPE keyType)
{
    CSlot *slot = SessionSlot(GetSlotId());
    if (!slot || !length)
        return false;
    // With two pairs the slot's first key would give another point's Z, and
    // no verifier would accept the signature; only an unpaired signing key
    // takes the first one.
    CP11ObjBase *paired = nullptr;
    CP11ObjBase *first = nullptr;
    int strongest = 0;
    slot->VisitObjects([&](CP11ObjBase &object) {
        if (!IsSm2PublicKey(object, keyType))
            return true;
        if (!first)
            first = &object;
        const int strength = signKey_ ? PairingStrength(object, *signKey_) : 0;
        if (strength > strongest) {
            strongest = strength;
            paired = &object;
        }
        return strongest < 3;
    });
    CP11ObjBase *key = paired ? paired : first;
    const CP11ObjAttr *modulus = key ? key->GetAttr(CKA_MODULUS) : nullptr;
    if (!modulus)
        return false;
    *length = modulus->GetValueLen();
    if (out && modulus->GetValueLen())
        std::memcpy(out, modulus->GetValue(), modulus->GetValueLen());
    return true;
}

CK_RV CSession::ComputeSm2Z(const uint8_t *point, CK_ULONG pointLength, const uint8_t *id, CK_ULONG idLength,
                            uint8_t *out, CK_ULONG *outLength)
{
    if (!outLength)
        return CKR_ARGUMENTS_BAD;
    *outLength = kZLength;
    if (!out)
        return CKR_OK;
    return Sm2ComputeZ(point, pointLength, id, idLength, out) ? CKR_OK : CKR_ARGUMENTS_BAD;
}

CK_RV CSession::SignSm2(CP11Obj_RSAPrvKey *key, const uint8_t *data, CK_ULONG length, uint8_t *signature,
                        CK_ULONG *signatureLength, bool *keepActive)
{
    *keepActive = true;
    const CK_ULONG given = *signatureLength;
    *signatureLength = kSm2SignatureQueryLength;
    if (!signature)
        return CKR_OK;
    if (given < kSm2SignatureQueryLength)
        return CKR_BUFFER_TOO_SMALL;
    if (!data)
        return CKR_DATA_INVALID;

    CK_ULONG pointLength = 0;
    if (!FindSm2PublicKey(nullptr, &pointLength, CKK_SM2) || pointLength < kSm2PointLength)
        return CKR_GENERAL_ERROR;
    std::vector<uint8_t> point(pointLength);
    if (!FindSm2PublicKey(point.data(), &pointLength, CKK_SM2))
        return CKR_GENERAL_ERROR;
    std::vector<uint8_t> message(kZLength + length);
    CK_ULONG zLength = kZLength;
    if (ComputeSm2Z(point.data(), pointLength, kSm2DefaultId, sizeof kSm2DefaultId, message.data(), &zLength) !=
        CKR_OK)
        return CKR_GENERAL_ERROR;
    if (length)
        std::memcpy(message.data() + kZLength, data, length);

    *keepActive = false;
    const CK_MECHANISM mechanism{signMechanism_, nullptr, 0};
    uint8_t rs[kSm2RawSignatureLength * 2] = {};
    CK_ULONG rsLength = sizeof rs;
    if (CK_RV rv = key->SignWithTokenHash(&mechanism, message.data(), message.size(), rs, &rsLength); rv != CKR_OK)
        return rv;
    if (rsLength != kSm2RawSignatureLength)
        return CKR_GENERAL_ERROR;
    *signatureLength = Sm2EncodeSignature(rs, signature);
    return CKR_OK;
}
