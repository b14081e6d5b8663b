#pragma once

#include <cstddef>
#include <cstdint>

#include "core/SecureBuffer.h"
#include "objects/SecretKeyOfType.h"

class CTokenBase;

// The two block ciphers that only the token has: the object keeps a copy of
// the key, wiped when replaced or freed, and sends it with every block run
// to its slot's driver.
class CTokenCipherKeyObj : public CSecretKeyObj {
public:
    // The mechanisms and sizes of one cipher.
    struct Cipher {
        CK_MECHANISM_TYPE ecb;
        CK_MECHANISM_TYPE cbc;
        CK_MECHANISM_TYPE cbcPad;
        CK_ULONG algorithm;
        size_t keyLength;
    };

    CTokenCipherKeyObj(CK_SLOT_ID slotId, const Cipher &cipher);

    // A null mechanism is CKR_ARGUMENTS_BAD. Without the slot or its token nothing is prepared and the result is
    // CKR_OK (the cipher then fails). The token must list the cipher's ECB
    // mechanism in hardware.
    CK_RV CryptInit(const CK_MECHANISM *mechanism) override;
    CK_RV GetBlockSize(const CK_MECHANISM *mechanism, CK_ULONG *size) override;

    // The driver's result; CKR_DEVICE_REMOVED without the slot or token, and
    // CKR_USER_NOT_LOGGED_IN for a private key while the user is not.
    virtual CK_RV EncryptEcb(const uint8_t *in, size_t length, uint8_t *out);
    CK_RV DecryptEcb(const uint8_t *in, size_t length, uint8_t *out);
    CK_RV EncryptCbc(const uint8_t *in, size_t length, uint8_t *out, uint8_t iv[16]);
    CK_RV DecryptCbc(const uint8_t *in, size_t length, uint8_t *out, uint8_t iv[16]);

protected:
    // The key's value as the cipher takes it, or CKR_MECHANISM_PARAM_INVALID.
    virtual CK_RV CopyKey(const uint8_t *value, CK_ULONG length, SecureBuffer *key) const = 0;
    // The driver's ECB call and CBC calls for this cipher.
    virtual CK_RV RunEcb(CTokenBase &token, const uint8_t *in, size_t length, uint8_t *out, bool encrypt) = 0;
    virtual CK_RV RunCbc(CTokenBase &token, const uint8_t *in, size_t length, uint8_t *out, uint8_t iv[16],
                         bool encrypt) = 0;
    // The driver of a present token, once the login rule is met.
    CK_RV UsableToken(CTokenBase **token) const;

    const Cipher cipher_;
    SecureBuffer key_;
};

// SCB2: a 32-byte key; a 16-byte value fills its first half.
class CSCB2KeyObj : public CTokenCipherKeyObj {
public:
    explicit CSCB2KeyObj(CK_SLOT_ID slotId = 0);
    CK_RV InitDefaultAttributes() override;
    // Whole blocks only, else CKR_ARGUMENTS_BAD before the token is asked.
    CK_RV EncryptEcb(const uint8_t *in, size_t length, uint8_t *out) override;

protected:
    CK_RV CopyKey(const uint8_t *value, CK_ULONG length, SecureBuffer *key) const override;
    CK_RV RunEcb(CTokenBase &token, const uint8_t *in, size_t length, uint8_t *out, bool encrypt) override;
    CK_RV RunCbc(CTokenBase &token, const uint8_t *in, size_t length, uint8_t *out, uint8_t iv[16],
                 bool encrypt) override;
};

// SSF33: the first 16 bytes of the value.
class CSSF33KeyObj : public CTokenCipherKeyObj {
public:
    explicit CSSF33KeyObj(CK_SLOT_ID slotId = 0);
    CK_RV InitDefaultAttributes() override;

protected:
    CK_RV CopyKey(const uint8_t *value, CK_ULONG length, SecureBuffer *key) const override;
    CK_RV RunEcb(CTokenBase &token, const uint8_t *in, size_t length, uint8_t *out, bool encrypt) override;
    CK_RV RunCbc(CTokenBase &token, const uint8_t *in, size_t length, uint8_t *out, uint8_t iv[16],
                 bool encrypt) override;
};
