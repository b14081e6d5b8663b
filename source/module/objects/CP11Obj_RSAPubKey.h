#pragma once

#include "objects/CP11AsymKeyObj.h"

// A public RSA or SM2 key. RSA runs in software, token keys included, on
// the modulus and exponent loaded from the attributes; SM2 on the token.
class CP11Obj_RSAPubKey : public CP11AsymKeyObj {
public:
    explicit CP11Obj_RSAPubKey(CK_SLOT_ID slotId, uint8_t keyFileIndex = kNoKeyFile);
    CK_RV InitDefaultAttributes() override;

    CK_RV WriteRsaKeyToToken() override;
    CK_RV WriteSm2KeyToToken() override;

    // Raw public operation on one modulus-length block; *outLength is the
    // room at out on entry and the result's length after.
    bool PublicOperation(const uint8_t *in, CK_ULONG length, uint8_t *out, CK_ULONG *outLength);
    // Raw signature: the recovered block and the data equal once their
    // leading zero bytes are dropped.
    CK_RV VerifyRaw(const uint8_t *signature, CK_ULONG signatureLength, const uint8_t *data, CK_ULONG dataLength);
    // PKCS#1 v1.5: the recovered block is 00 01 FF..FF 00 data.
    CK_RV VerifyPkcs1(const uint8_t *signature, CK_ULONG signatureLength, const uint8_t *data, CK_ULONG dataLength);
    // Verification with recovery: the whole block, or the block without its
    // leading zero bytes, by the two-call length rules.
    CK_RV RecoverFullBlock(const uint8_t *signature, CK_ULONG signatureLength, uint8_t *out, CK_ULONG *outLength);
    CK_RV RecoverStripped(const uint8_t *signature, CK_ULONG signatureLength, uint8_t *out, CK_ULONG *outLength);
    CK_RV EncryptSm2(const uint8_t *in, CK_ULONG length, uint8_t *out, CK_ULONG *outLength);

private:
    // The public operation into a zeroed modulus-length block.
    bool Recover(const uint8_t *signature, CK_ULONG signatureLength, SecureBytes *block);
    CK_RV Deliver(const uint8_t *data, CK_ULONG length, uint8_t *out, CK_ULONG *outLength);
};
