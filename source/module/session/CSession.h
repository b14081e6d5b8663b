#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "objects/CDigestObj.h"
#include "pkcs11/varnex_pkcs11.h"
#include "session/CMechanismCopy.h"
#include "session/DataSlicer.h"
#include "session/DigestInfoPrefixTable.h"

class CP11ObjBase;
class CP11Obj_RSAPrvKey;
class CSlot;
class CTokenBase;
struct CipherMechanism;

// One PKCS#11 session: its slot, whether it is read-write, and the contexts
// of the operations in progress on it. Its calls run under its call lock,
// and while the caller holds the session's slot (CSlot::Lock), except the
// calls of an operation that RunsInSoftware, which hold the slot only with
// CSlot::HoldForSoftwareUse. The slot id, the read-write flag and the
// handle never change.
//
// The session keeps no plain pointer to a cached object across calls: keys
// of operations in progress are shared references, which outlive a destroy,
// a token removal or a store reload in the middle of the operation.
class CSession {
public:
    CSession(CK_SLOT_ID slotId, bool readWrite, CK_SESSION_HANDLE handle);
    virtual ~CSession();
    CSession(const CSession &) = delete;
    CSession &operator=(const CSession &) = delete;

    CK_SLOT_ID GetSlotId() const { return slotId_; }
    bool IsReadWrite() const { return readWrite_; }
    CK_SESSION_HANDLE GetHandle() const { return handle_; }
    uint64_t GetActiveOperations() const { return active_; }
    // Held by every call on the session, so that calls of several threads
    // take turns; recursive for a call that re-enters the module on its own
    // thread (a PIN window's event loop).
    std::recursive_mutex &CallLock() { return callLock_; }
    // Whether the active operation of that bit uses only session objects
    // and the module's own software, so that its calls need neither the
    // slot lock nor the token: a digest, a signature with a session RSA
    // key, a cipher with a session key that is not one of the token's own
    // ciphers.
    bool RunsInSoftware(uint64_t operation) const;

    // The driver of the session's slot; null when the slot or its token has
    // gone. Valid while the slot is held.
    CTokenBase *GetToken() const;
    CK_RV GetSessionInfo(CK_SESSION_INFO *info) const;

    // A context-specific login serves the one key operation in progress.
    void SetContextLogin() { contextLogin_ = true; }
    bool IsContextLoginDone() const { return contextLogin_; }
    void ClearContextLogin() { contextLogin_ = false; }
    // Exactly one encryption, decryption or signature is active, nothing else.
    bool HasActiveKeyOperation() const;
    // The key of that one operation, else null.
    std::shared_ptr<CP11ObjBase> GetActiveOperationKey() const;

    // Keeps a copy of a caller's buffer; refused while a decryption or a
    // signature is active.
    CK_RV SetExtraData(const uint8_t *data, uint64_t size);
    const std::vector<uint8_t> &GetExtraData() const { return extraData_; }

    // A search over the slot's objects. The snapshot holds handles only:
    // each is looked up again in the slot's cache at every FindObjects.
    CK_RV FindObjectsInit(const CK_ATTRIBUTE *pTemplate, CK_ULONG count);
    CK_RV FindObjects(CK_OBJECT_HANDLE *handles, CK_ULONG maxCount, CK_ULONG *count);
    CK_RV FindObjectsFinal();

    CK_RV GetAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE *pTemplate, CK_ULONG count);
    CK_RV SetAttributeValue(CK_OBJECT_HANDLE object, const CK_ATTRIBUTE *pTemplate, CK_ULONG count);
    // The first byte of a cached object's attribute.
    CK_RV GetObjectBoolAttr(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, uint8_t *value);

    CK_RV DigestInit(const CK_MECHANISM *mechanism);
    CK_RV Digest(const uint8_t *data, CK_ULONG length, uint8_t *digest, CK_ULONG *digestLength);
    CK_RV DigestUpdate(const uint8_t *part, CK_ULONG length);
    CK_RV DigestFinal(uint8_t *digest, CK_ULONG *digestLength);

    // Encryption and decryption share one context: a set-up of one
    // direction replaces the other's, and is refused while one of its own
    // runs. The key must allow the use (the module's own wrap and unwrap ask
    // for CKA_WRAP and CKA_UNWRAP). Every data call follows the two-call
    // length rule, and a length query, a short buffer or a failed cipher
    // leaves the operation as it was (the entry points then end a failed
    // one, EndFailedCrypt).
    CK_RV EncryptInit(CK_SLOT_ID slotId, const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key,
                      CK_ATTRIBUTE_TYPE usage = CKA_ENCRYPT);
    CK_RV Encrypt(CK_SLOT_ID slotId, const uint8_t *data, CK_ULONG length, uint8_t *out, CK_ULONG *outLength);
    CK_RV EncryptUpdate(const uint8_t *part, CK_ULONG length, uint8_t *out, CK_ULONG *outLength);
    CK_RV EncryptFinal(uint8_t *out, CK_ULONG *outLength);
    CK_RV DecryptInit(CK_SLOT_ID slotId, const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key,
                      CK_ATTRIBUTE_TYPE usage = CKA_DECRYPT);
    CK_RV Decrypt(CK_SLOT_ID slotId, const uint8_t *data, CK_ULONG length, uint8_t *out, CK_ULONG *outLength);
    CK_RV DecryptUpdate(const uint8_t *part, CK_ULONG length, uint8_t *out, CK_ULONG *outLength);
    CK_RV DecryptFinal(uint8_t *out, CK_ULONG *outLength);
    // Ends a decryption that is still active, for a caller inside the module
    // that began it and gave up.
    void AbandonDecrypt();
    // A caller's data call that failed ends its operation, so that a new
    // Init can follow; a short buffer, a bad argument or a missing login
    // (which a context-specific login answers) leaves it for the retry.
    void EndFailedCrypt(bool encrypt, CK_RV rv);
    // The mechanism's cipher over whole blocks with the operation's key,
    // moving the IV in the given copy of the mechanism on.
    CK_RV CryptBlocks(CK_ULONG blockSize, const uint8_t *in, uint8_t *out, CK_ULONG length, bool encrypt,
                      CMechanismCopy *mechanism);
    // SM2 decryption with a cached private key of the slot, on the token.
    CK_RV DecryptSm2ByHandle(CK_SLOT_ID slotId, CK_OBJECT_HANDLE key, const uint8_t *in, CK_ULONG length,
                             uint8_t *out, CK_ULONG *outLength);
    // Signing and verification, also with recovery. Init keeps the key and
    // the mechanism; the single-part call, the Final or the recover call
    // ends the operation, except a length query or a short buffer.
    CK_RV SignInit(CK_SLOT_ID slotId, const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key);
    CK_RV Sign(CK_SLOT_ID slotId, const uint8_t *data, CK_ULONG length, uint8_t *signature,
               CK_ULONG *signatureLength);
    CK_RV SignUpdate(const uint8_t *part, CK_ULONG length);
    CK_RV SignFinal(uint8_t *signature, CK_ULONG *signatureLength);
    CK_RV SignRecoverInit(CK_SLOT_ID slotId, const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key);
    CK_RV SignRecover(CK_SLOT_ID slotId, const uint8_t *data, CK_ULONG length, uint8_t *signature,
                      CK_ULONG *signatureLength);
    CK_RV VerifyInit(CK_SLOT_ID slotId, const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key);
    CK_RV Verify(CK_SLOT_ID slotId, const uint8_t *data, CK_ULONG length, const uint8_t *signature,
                 CK_ULONG signatureLength);
    CK_RV VerifyUpdate(const uint8_t *part, CK_ULONG length);
    CK_RV VerifyFinal(const uint8_t *signature, CK_ULONG signatureLength);
    CK_RV VerifyRecoverInit(CK_SLOT_ID slotId, const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key);
    CK_RV VerifyRecover(CK_SLOT_ID slotId, const uint8_t *signature, CK_ULONG signatureLength, uint8_t *data,
                        CK_ULONG *dataLength);

    // The SM2 public key of the signing key's pair (the same key file, else
    // the same CKA_ID, else the same container), else the slot's first SM2
    // public key: its CKA_MODULUS length, and its bytes when out is given.
    bool FindSm2PublicKey(uint8_t *out, CK_ULONG *length, CK_KEY_TYPE keyType);
    // C_WrapKey's encryption, ended whatever its answer.
    void EndWrapEncryption() { EndCrypt(); }
    // The SM2 Z value of a point 04 || X || Y: 32 bytes, written when out
    // is given.
    static CK_RV ComputeSm2Z(const uint8_t *point, CK_ULONG pointLength, const uint8_t *id, CK_ULONG idLength,
                             uint8_t *out, CK_ULONG *outLength);

protected:
    bool IsActive(uint64_t bits) const { return (active_ & bits) != 0; }
    void SetActive(uint64_t bits) { active_ |= bits; }
    void ClearActive(uint64_t bits) { active_ &= ~bits; }

    // Operation keys, filled by the encryption, decryption, signing and
    // verification contexts.
    std::shared_ptr<CP11ObjBase> cryptKey_;
    CK_OBJECT_HANDLE cryptKeyHandle_ = 0;
    std::shared_ptr<CP11ObjBase> signKey_;
    std::shared_ptr<CP11ObjBase> verifyKey_;
    // The hash of C_DigestInit, also the running hash of a multi-part
    // signature or verification.
    std::unique_ptr<CDigestObj> digest_;

private:
    // Absorbs any length, in pieces the hash objects take.
    void Absorb(const uint8_t *data, CK_ULONG length);
    // The length query and short-buffer answers of Digest and DigestFinal;
    // CKR_OK with done false lets the caller write the digest.
    CK_RV CheckDigestOutput(const uint8_t *digest, CK_ULONG *digestLength, bool *done) const;
    void EndDigest();

    // The encryption and decryption context.
    CK_RV StartCrypt(CK_SLOT_ID slotId, const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key, uint64_t bit,
                     CK_ATTRIBUTE_TYPE usage);
    // What every data call checks first: the set-up of its direction, the
    // length pointer, the login for a private key (with login), the
    // mechanism's row (null for one without a cipher) and the block size.
    CK_RV CheckCryptCall(uint64_t bit, const CK_ULONG *outLength, bool login, const CipherMechanism **row,
                         CK_ULONG *blockSize) const;
    CK_RV CryptUpdate(bool encrypt, const uint8_t *part, CK_ULONG length, uint8_t *out, CK_ULONG *outLength);
    // The single-part RSA rows, after the common checks.
    CK_RV EncryptRsa(CK_MECHANISM_TYPE type, CK_ULONG k, const uint8_t *data, CK_ULONG length, uint8_t *out,
                     CK_ULONG *outLength);
    CK_RV DecryptRsa(CK_MECHANISM_TYPE type, CK_ULONG k, const uint8_t *data, CK_ULONG length, uint8_t *out,
                     CK_ULONG *outLength);
    void EndCrypt();
    CMechanismCopy cryptMechanism_;
    CORVALENT_VANDREL_INTERNAL::DataSlicer cryptCarry_;
    // The key's CryptState() when this session's set-up ran.
    uint64_t cryptKeyState_ = 0;
    // Signing and verification.
    // The key of an Init: the slot, a cached private or public key as asked,
    // a usable token.
    CK_RV FindOperationKey(CK_SLOT_ID slotId, CK_OBJECT_HANDLE handle, bool wantPrivate,
                           std::shared_ptr<CP11ObjBase> *key, CTokenBase **token);
    // What Sign, SignRecover and SignFinal need first: the token, the key,
    // the login.
    CK_RV CheckSignReady(CK_SLOT_ID slotId, CP11Obj_RSAPrvKey **key, CTokenBase **token);
    // Only a token key of a banking token hashes on the token.
    bool SignsWithTokenHash(CTokenBase *token) const;
    CK_RV SignSm2(CP11Obj_RSAPrvKey *key, const uint8_t *data, CK_ULONG length, uint8_t *signature,
                  CK_ULONG *signatureLength, bool *keepActive);
    CK_RV SignDigestInfo(CP11Obj_RSAPrvKey *key, DigestInfoPrefixTable::Entry *entry, uint8_t *signature,
                         CK_ULONG *signatureLength);
    CK_RV SignRaw(CP11Obj_RSAPrvKey *key, const uint8_t *data, CK_ULONG length,
                  uint8_t *signature, CK_ULONG *signatureLength, bool *keepActive);
    CK_RV SetUpSignature(CK_SLOT_ID slotId, const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE handle, bool recover);
    CK_RV SetUpVerification(CK_SLOT_ID slotId, const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE handle,
                            bool recover);
    CK_RV StartSignature(const std::shared_ptr<CP11ObjBase> &key, const CK_MECHANISM *mechanism);
    CK_RV StartVerification(const std::shared_ptr<CP11ObjBase> &key, const CK_MECHANISM *mechanism);
    void EndSign();
    void EndVerify();
    // The running hash of a multi-part signature or verification, started
    // on first use.
    void AbsorbSigned(CK_MECHANISM_TYPE mechanism, const uint8_t *part, CK_ULONG length);

    // The search context.
    std::unique_ptr<CP11ObjBase> findTemplate_;
    std::vector<CK_OBJECT_HANDLE> findHandles_;
    size_t findCursor_ = 0;

    const CK_SLOT_ID slotId_;
    const bool readWrite_;
    const CK_SESSION_HANDLE handle_;
    uint64_t active_ = 0;
    // Cleared by a logout while a call without the slot lock may read it.
    std::atomic<bool> contextLogin_{false};
    // The signing key is a session key whose RSA context was loaded at the
    // set-up, under the slot lock.
    bool signInSoftware_ = false;
    std::recursive_mutex callLock_;
    std::vector<uint8_t> extraData_;

    DigestInfoPrefixTable digestInfo_;
    CK_MECHANISM_TYPE signMechanism_ = 0;
    std::vector<uint8_t> signParameter_;
    CK_MECHANISM_TYPE verifyMechanism_ = 0;
    std::vector<uint8_t> verifyParameter_;
    // The data of a multi-part signature that the token hashes itself.
    std::vector<uint8_t> rawSignData_;
};

// The session as the session manager keeps it.
class CP11Session : public CSession {
public:
    using CSession::CSession;
    ~CP11Session() override;
};
