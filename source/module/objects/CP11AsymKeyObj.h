#pragma once

#include <cstdint>
#include <mutex>

#include <mbedtls/rsa.h>

#include "objects/CKeyObject.h"
#include "objects/SecureWipe.h"

class CTokenBase;
class IObjectSlot;

// The numbers of an RSA context, by the attribute each comes from.
enum class RsaPart { N, E, D, P, Q, DP, DQ, QP };

// A public or private key object, RSA or SM2 (told apart by CKA_KEY_TYPE).
// A session key keeps its key in its attributes and in an RSA context of
// its own and runs RSA in software; a token key keeps its key material in
// the token's key file named by CKA_KEY_FILE_INDEX and hands its private
// operations and every SM2 operation to the token, which it reaches through
// its slot on each call. The context is wiped when the object goes.
class CP11AsymKeyObj : public CKeyObject {
public:
    static constexpr uint8_t kNoKeyFile = 255;
    // Longest modulus the objects handle, in bytes.
    static constexpr CK_ULONG kMaxModulusLength = 512;

    CP11AsymKeyObj(CK_SLOT_ID slotId, uint8_t keyFileIndex);
    ~CP11AsymKeyObj() override;
    CP11AsymKeyObj(const CP11AsymKeyObj &) = delete;
    CP11AsymKeyObj &operator=(const CP11AsymKeyObj &) = delete;

    // Keeps the index; writes it into CKA_KEY_FILE_INDEX only when that still
    // holds 255 and the index names a key file.
    void SetKeyFileIndex(uint8_t index);
    uint8_t GetKeyFileIndex() const { return keyFileIndex_; }

    // The shared reader, then the key file's public values and the name of
    // the container that lists the key.
    CK_RV Load(bool isPublic, const uint8_t *bytes, CK_ULONG length) override;
    // The record without key material, which the key file holds.
    bool Serialise(const uint8_t **data, CK_ULONG *length, int flag) override;

    // A key without a container name gets the one derived from its CKA_ID.
    CK_RV MakeContainerName();
    // Creation from a caller's template; a token key is written to the token.
    CK_RV SetAttributesAndStore(const CK_ATTRIBUTE *pTemplate, CK_ULONG count);
    virtual CK_RV WriteRsaKeyToToken() = 0;
    virtual CK_RV WriteSm2KeyToToken() = 0;
    // The key's position in its container (0 when its usage flag is missing).
    virtual uint32_t GetKeySpec() const;

    CK_RV CryptInit(const CK_MECHANISM *mechanism) override;
    CK_RV GetBlockSize(const CK_MECHANISM *mechanism, CK_ULONG *size) override;

    // The context. The setters load an attribute's value (empty: zero); the
    // modulus also sets the key length and is refused above 512 bytes.
    CK_RV SetModulusFromAttr();
    CK_RV SetExponentFromAttr();
    CK_RV SetPartFromAttr(RsaPart part);
    // Big-endian copies of the context's numbers.
    bool GetModulusBytes(SecureBytes *out) const { return GetPartBytes(RsaPart::N, out); }
    bool GetExponentBytes(SecureBytes *out) const { return GetPartBytes(RsaPart::E, out); }
    bool GetPartBytes(RsaPart part, SecureBytes *out) const;
    // Byte length of N; an empty context first loads N and E from the
    // attributes; 0 when either is missing.
    CK_ULONG GetModulusLength();
    mbedtls_rsa_context *GetRsaContext() { return &rsa_; }

    // A fresh software key of that size with public exponent 65537, from the
    // module's random generator. False leaves the context empty.
    bool GenerateSoftKey(CK_ULONG modulusBits);

protected:
    static CK_ATTRIBUTE_TYPE AttributeOf(RsaPart part);
    mbedtls_mpi *PartOf(RsaPart part);
    const mbedtls_mpi *PartOf(RsaPart part) const;
    bool IsPublicKeyClass() const;
    bool HasValue(CK_ATTRIBUTE_TYPE type) const;
    // CKA_MODULUS as the token's SM2 public record holds it: 04 || X || Y.
    bool HasSm2Point() const;
    bool ContextEmpty() const;
    // Empties the context and zeroes its numbers.
    void ResetContext();
    // The key's slot, and its token when it has one; null when gone.
    IObjectSlot *Slot() const;
    CTokenBase *Token() const;
    // The key file of a cached token key with this key's CKA_MODULUS, else
    // the first free one of the key's kind; the key keeps it.
    CK_RV ChooseKeyFile(IObjectSlot &slot, bool sm2, uint8_t *index);
    CK_RV FindSm2KeyFile(IObjectSlot &slot, uint8_t *index);
    // The software public operation on one key-length block.
    bool RunPublic(const uint8_t *in, CK_ULONG length, uint8_t *out);
    // The software private operation on one key-length block. Sessions of
    // several threads may run it on one key at once: each runs on a copy of
    // the context, with blinding values of its own.
    bool RunPrivate(const uint8_t *in, CK_ULONG length, uint8_t *out);

private:
    uint8_t keyFileIndex_;
    mbedtls_rsa_context rsa_;
    // Guards the context while an operation copies it or fills its caches.
    std::mutex operationLock_;
};
