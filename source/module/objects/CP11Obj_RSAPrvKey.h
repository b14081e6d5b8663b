#pragma once

#include "objects/CP11AsymKeyObj.h"

// A private RSA or SM2 key. A token key signs and decrypts on the token; a
// session key in software with its own context, which it loads from its
// attributes when nothing filled it yet.
//
// The bool operations take *outLength as the room at out and leave the
// result's length there; they only tell success from failure.
class CP11Obj_RSAPrvKey : public CP11AsymKeyObj {
public:
    explicit CP11Obj_RSAPrvKey(CK_SLOT_ID slotId, uint8_t keyFileIndex = kNoKeyFile);
    CK_RV InitDefaultAttributes() override;

    // Writes the key to a key file (the other half's, when it is already
    // there); the private values are emptied in the object whatever happens.
    CK_RV WriteRsaKeyToToken() override;
    CK_RV WriteSm2KeyToToken() override;

    // Raw private operation on one modulus-length block.
    bool PrivateOperation(const uint8_t *in, CK_ULONG length, uint8_t *out, CK_ULONG *outLength);
    // PKCS#1 v1.5 signature of the data (a DigestInfo or the caller's bytes),
    // padded in the module.
    bool SignPkcs1(const uint8_t *data, CK_ULONG length, uint8_t *out, CK_ULONG *outLength);
    // Raw private operation on the data right-aligned in a zeroed block.
    bool PrivateOperationPadded(const uint8_t *data, CK_ULONG length, uint8_t *out, CK_ULONG *outLength);
    // A signature the token makes with its own hashing: the token's own
    // answer (a cancel on the token is CKR_CANCEL, nothing else is);
    // CKR_KEY_HANDLE_INVALID for a session key, CKR_DEVICE_REMOVED without
    // a token.
    CK_RV SignWithTokenHash(const CK_MECHANISM *mechanism, const uint8_t *data, CK_ULONG length, uint8_t *out,
                            CK_ULONG *outLength);
    CK_RV DecryptSm2(const uint8_t *in, CK_ULONG length, uint8_t *out, CK_ULONG *outLength);
    // A session key's context, loaded from its attributes when empty. A
    // loaded context is only read, so calls of several threads may use it.
    bool HasSessionContext();

private:
    // The private operation of the key's kind on one modulus-length block.
    bool RunBlock(const uint8_t *block, CK_ULONG k, uint8_t *out, CK_ULONG *outLength);
    // The private values at the widths the token reads, checked and stored.
    CK_RV FixPrivateWidths(CK_ULONG modulusLength);
    CK_RV RecomputePrivateExponent(CK_ULONG modulusLength);
    void EmptyPrivateValues();
};
