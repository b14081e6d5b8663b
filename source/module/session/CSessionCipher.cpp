// What encryption and decryption share: the set-up, the checks of every data
// call, the multi-part update and the cipher dispatch.
#include "p11/QXCSP11Env.h"
#include "objects/CKeyObject.h"
#include "objects/SecretKeyClasses.h"
#include "session/CSession.h"
#include "session/CipherMechanisms.h"
#include "session/KeyUsage.h"
#include "session/OutputLength.h"
#include "session/RsaBlocks.h"
#include "session/SessionOperations.h"
#include "slots/CSlot.h"

namespace {

CSlot *SlotOf(CK_SLOT_ID slotId) { return QXCSP11Env::Instance()->GetSlotManager()->GetSlot(slotId); }

// The operation's key as the class the mechanism needs: the type name says
// which class an object is.
template <typename Key>
Key *CastKeyByTypeName(CP11ObjBase *key, const char *className)
{
    // The name has to match before the cast is tried, so a key of another class gives nullptr even
    // where the cast would succeed. CryptBlocks turns nullptr into CKR_KEY_HANDLE_INVALID.
    if (!key || !className || key->GetTypeName() != className)
        return nullptr;
    return dynamic_cast<Key *>(key);
}

// The four block operations that the DES, AES and on-card key classes share.
template <typename Key>
auto RunMode(Key &key, bool cbc, bool encrypt, const uint8_t *in, CK_ULONG length, uint8_t *out, uint8_t *iv)
{
    // The return type follows the key class. CryptBlocks keeps the DES and AES result as a bool,
    // but returns the on-card result directly as a CK_RV. Only the CBC calls take the IV.
    if (cbc)
        return encrypt ? key.EncryptCbc(in, length, out, iv) : key.DecryptCbc(in, length, out, iv);
    return encrypt ? key.EncryptEcb(in, length, out) : key.DecryptEcb(in, length, out);
}

} // namespace

CK_RV CSession::EncryptInit(CK_SLOT_ID slotId, const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key,
                            CK_ATTRIBUTE_TYPE usage)
{
    return StartCrypt(slotId, mechanism, key, kOpEncrypt, usage);
}

CK_RV CSession::DecryptInit(CK_SLOT_ID slotId, const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key,
                            CK_ATTRIBUTE_TYPE usage)
{
    return StartCrypt(slotId, mechanism, key, kOpDecrypt, usage);
}

// Checks everything that can be checked before it touches the running operation: a wrong handle,
// usage or key type returns with the session as it was. From EndCrypt on, a failure leaves the
// session with no cipher operation in either direction.
CK_RV CSession::StartCrypt(CK_SLOT_ID slotId, const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key, uint64_t bit,
                           CK_ATTRIBUTE_TYPE usage)
{
    if (!mechanism)
        return CKR_ARGUMENTS_BAD;
    // The shared context is replaced when it runs the other direction, so
    // only the other operations and one of this direction count.
    const uint64_t other = bit == kOpEncrypt ? kOpDecrypt : kOpEncrypt;
    if (!MayStart(bit == kOpEncrypt ? SessionStart::Encrypt : SessionStart::Decrypt, GetActiveOperations() & ~other))
        return CKR_OPERATION_ACTIVE;
    CSlot *slot = SlotOf(slotId);
    if (!slot)
        return CKR_SESSION_HANDLE_INVALID;
    std::shared_ptr<CP11ObjBase> object = slot->FindObject(key);
    if (!object)
        return CKR_OBJECT_HANDLE_INVALID;
    // Only decryption asks for a present, recognized token here; an encryption set-up goes on with
    // the cached key object alone.
    if (bit == kOpDecrypt) {
        if (!slot->IsTokenPresent() || !slot->IsTokenRecognized() || !slot->GetToken())
            return CKR_DEVICE_ERROR;
    }
    auto *keyObject = dynamic_cast<CKeyObject *>(object.get());
    if (!keyObject)
        return CKR_KEY_HANDLE_INVALID;
    if (CK_RV rv = CheckKeyUsage(*object, usage); rv != CKR_OK)
        return rv;
    if (CK_RV rv = CheckMechanismKeyType(*object, mechanism->mechanism, bit == kOpEncrypt); rv != CKR_OK)
        return rv;
    // The key's schedule or stream belongs to the new operation from here
    // on, so the other direction's ends whatever the set-up gives.
    EndCrypt();
    // Held over both CryptInit and the reading of CryptState, so that no other holder of this lock
    // can set the key up in between and have its state recorded as this session's.
    std::lock_guard<std::recursive_mutex> hold(keyObject->OperationLock());
    if (CK_RV rv = keyObject->CryptInit(mechanism); rv != CKR_OK)
        return rv;
    // The key and the active bit are stored only after this succeeds, so a failed copy leaves
    // nothing that CheckCryptCall would accept.
    if (CK_RV rv = cryptMechanism_.Assign(mechanism); rv != CKR_OK)
        return rv;
    // CheckCryptCall compares this value with the key's current one on each data call to notice
    // that the key was set up again elsewhere.
    cryptKeyState_ = keyObject->CryptState();
    cryptKey_ = std::move(object);
    cryptKeyHandle_ = key;
    SetActive(bit);
    return CKR_OK;
}

// The common gate of the one-shot, update and final calls. It hands back the mechanism's table row
// and the block size; the row may be null on success, so callers test it before use.
CK_RV CSession::CheckCryptCall(uint64_t bit, const CK_ULONG *outLength, bool login, const CipherMechanism **row,
                               CK_ULONG *blockSize) const
{
    if (!cryptKey_ || !IsActive(bit))
        return CKR_OPERATION_NOT_INITIALIZED;
    if (!outLength)
        return CKR_ARGUMENTS_BAD;
    // The login is asked for on each call, not only at the set-up: a user who logs out between two
    // updates stops a private key's operation, unless the context login was done. EndFailedCrypt
    // keeps the operation for this error, so it can go on after a new login.
    if (login && cryptKey_->IsPrivate() && !IsContextLoginDone()) {
        const CSlot *slot = SlotOf(GetSlotId());
        if (!slot || !slot->IsUserLoggedIn())
            return CKR_USER_NOT_LOGGED_IN;
    }
    *row = FindCipherMechanism(cryptMechanism_.Type());
    auto *key = dynamic_cast<CKeyObject *>(cryptKey_.get());
    if (!key)
        return CKR_KEY_HANDLE_INVALID;
    // Another session's set-up took the key's stream or schedule over.
    if (key->CryptState() != cryptKeyState_)
        return CKR_OPERATION_NOT_INITIALIZED;
    // Callers divide by the block size, so a zero is let through only for an SM2 row.
    if (CK_RV rv = key->GetBlockSize(cryptMechanism_.Get(), blockSize); rv != CKR_OK)
        return rv;
    // SM2 works on the whole ciphertext, not on blocks.
    return *blockSize || (*row && (*row)->family == CipherFamily::Sm2) ? CKR_OK : CKR_GENERAL_ERROR;
}

// Joins the carried bytes with the new part, runs as many whole blocks as it may and carries the
// remainder to the next call. The stored mechanism and the carry-over change only at the end,
// after each step that can fail.
CK_RV CSession::CryptUpdate(bool encrypt, const uint8_t *part, CK_ULONG length, uint8_t *out, CK_ULONG *outLength)
{
    const CipherMechanism *row = nullptr;
    CK_ULONG k = 0;
    if (CK_RV rv = CheckCryptCall(encrypt ? kOpEncrypt : kOpDecrypt, outLength, true, &row, &k); rv != CKR_OK)
        return rv;
    if (!part && length)
        return CKR_ARGUMENTS_BAD;
    // Updates encrypt whole raw RSA blocks; decryption has no RSA or SM2 parts.
    // CKM_RSA_PKCS has no parts either: a block put through the bare public
    // operation would leave unpadded.
    if (!row || !(encrypt ? row->encryptKey : row->decryptKey) || row->type == CKM_RSA_PKCS ||
        (!encrypt && (row->family == CipherFamily::Rsa || row->family == CipherFamily::Sm2)))
        return CKR_MECHANISM_INVALID;

    // The carry-over and the part as one run; the part alone, uncopied, when
    // nothing is carried.
    CORVALENT_VANDREL_INTERNAL::DataSlicer joined;
    const uint8_t *work = part;
    CK_ULONG total = length;
    if (cryptCarry_.GetSize()) {
        const uint8_t *carried = cryptCarry_.Peek(0, 0);
        if (joined.Append(carried, cryptCarry_.GetSize()) != CKR_OK || joined.Append(part, length) != CKR_OK)
            return CKR_HOST_MEMORY;
        work = joined.Peek(0, 0);
        total = joined.GetSize();
    }
    // A padded decryption holds one block back for the final call.
    const CK_ULONG reserve = !encrypt && row->pkcs5 ? k : 0;
    // With 16-byte blocks and 40 bytes at hand, encryption runs 32 and carries 8. A padded
    // decryption reserves 16, runs (40 - 16) / 16 * 16 = 16 and carries 24. With exactly 32 it
    // runs 16 and keeps the last block, which may hold the padding. The comparison comes first
    // because total - reserve is unsigned and would wrap on a short run.
    const CK_ULONG n = total >= reserve + k ? (total - reserve) / k * k : 0;

    bool answered = false;
    // Asked before the cipher runs, so after a length query or a short buffer the caller can pass
    // the same part again: neither the carry-over nor the chaining has moved.
    if (CK_RV rv = CheckOutputLength(out, outLength, n, &answered); rv != CKR_OK || answered)
        return rv;
    // The new remainder is set aside before the cipher runs; running out of memory afterwards
    // would lose bytes of a stream that had already advanced.
    CORVALENT_VANDREL_INTERNAL::DataSlicer rest;
    if (rest.Append(work + n, total - n) != CKR_OK)
        return CKR_HOST_MEMORY;
    if (n) {
        CK_RV rv = CKR_OK;
        // CBC gets its IV as a pointer into this copy, so a failed run leaves the stored mechanism
        // unchanged. The swap below makes the advanced copy the starting point of the next part.
        CMechanismCopy next(cryptMechanism_.Get(), &rv);
        if (rv != CKR_OK)
            return rv;
        if ((rv = CryptBlocks(k, work, out, n, encrypt, &next)) != CKR_OK)
            return rv;
        cryptMechanism_.Swap(next);
    }
    // Done even when no block ran: a part too short to fill a block only makes the carry-over
    // longer.
    cryptCarry_.Swap(rest);
    *outLength = n;
    return CKR_OK;
}

CK_RV CSession::EncryptUpdate(const uint8_t *part, CK_ULONG length, uint8_t *out, CK_ULONG *outLength)
{
    return CryptUpdate(true, part, length, out, outLength);
}

CK_RV CSession::DecryptUpdate(const uint8_t *part, CK_ULONG length, uint8_t *out, CK_ULONG *outLength)
{
    return CryptUpdate(false, part, length, out, outLength);
}

// Runs whole blocks through the operation's key by the mechanism's family. It neither pads nor
// ends the operation; the callers do both.
CK_RV CSession::CryptBlocks(CK_ULONG blockSize, const uint8_t *in, uint8_t *out, CK_ULONG length, bool encrypt,
                            CMechanismCopy *mechanism)
{
    const CipherMechanism *row = mechanism ? FindCipherMechanism(mechanism->Type()) : nullptr;
    if (!row)
        return CKR_MECHANISM_INVALID;
    const char *keyClass = encrypt ? row->encryptKey : row->decryptKey;
    if (!keyClass)
        return CKR_MECHANISM_INVALID;
    if (blockSize == 0 || length % blockSize != 0)
        return CKR_DATA_LEN_RANGE;
    // A padded message shorter than one block reaches this with length 0, since Encrypt passes its
    // whole blocks first and the padded block in a second call.
    if (length == 0)
        return CKR_OK;
    uint8_t *iv = nullptr;
    // The IV may sit at an offset inside the parameter, so the parameter must reach to ivOffset
    // plus one block. The pointer goes into the caller's mechanism copy, which is how two calls
    // with the same copy can chain.
    if (row->cbc) {
        if (!mechanism->Parameter() || mechanism->ParameterLength() < row->ivOffset + blockSize)
            return CKR_MECHANISM_PARAM_INVALID;
        iv = mechanism->Parameter() + row->ivOffset;
    }
    CP11ObjBase *key = cryptKey_.get();
    auto *keyObject = dynamic_cast<CKeyObject *>(key);
    if (!keyObject)
        return CKR_KEY_HANDLE_INVALID;
    // Covers this one run only. Between runs another session may set the key up again, which the
    // state check in CheckCryptCall catches.
    std::lock_guard<std::recursive_mutex> hold(keyObject->OperationLock());
    bool done = false;
    switch (row->family) {
    case CipherFamily::Rsa:
        return RunRsaBlocks(key, blockSize, in, out, length, encrypt, false, nullptr);
    // SM2 decryption goes by key handle in Decrypt and has no block form.
    case CipherFamily::Sm2:
        return CKR_MECHANISM_INVALID;
    case CipherFamily::Rc2: {
        auto *rc2 = CastKeyByTypeName<CRC2KeyObj>(key, keyClass);
        if (!rc2)
            return CKR_KEY_HANDLE_INVALID;
        done = row->cbc ? rc2->Cbc(in, length, out, iv, encrypt) : rc2->Ecb(in, length, out, encrypt);
        break;
    }
    case CipherFamily::Rc4: {
        auto *rc4 = CastKeyByTypeName<CRC4KeyObj>(key, keyClass);
        if (!rc4)
            return CKR_KEY_HANDLE_INVALID;
        // No direction is passed: RC4 combines the data with a key stream, so encrypting and
        // decrypting are the same step.
        done = rc4->Crypt(in, length, out);
        break;
    }
    case CipherFamily::Des: {
        auto *des = CastKeyByTypeName<CDESKeyInterface>(key, keyClass);
        if (!des)
            return CKR_KEY_HANDLE_INVALID;
        done = RunMode(*des, row->cbc, encrypt, in, length, out, iv);
        break;
    }
    case CipherFamily::Aes: {
        auto *aes = CastKeyByTypeName<CAESKeyObj>(key, keyClass);
        if (!aes)
            return CKR_KEY_HANDLE_INVALID;
        done = RunMode(*aes, row->cbc, encrypt, in, length, out, iv);
        break;
    }
    case CipherFamily::OnCard: {
        auto *onCard = CastKeyByTypeName<CTokenCipherKeyObj>(key, keyClass);
        if (!onCard)
            return CKR_KEY_HANDLE_INVALID;
        // The token's own result, such as a private key without the user.
        return RunMode(*onCard, row->cbc, encrypt, in, length, out, iv);
    }
    }
    // The families that report a bare success or failure end here; RSA and on-card keys have
    // already returned their own codes.
    return done ? CKR_OK : CKR_GENERAL_ERROR;
}

// Leaves a running encryption alone, although both directions share one context that EndCrypt
// would clear.
void CSession::AbandonDecrypt()
{
    if (IsActive(kOpDecrypt))
        EndCrypt();
}

// The codes excluded here are those a caller can put right and retry: a larger buffer, a login,
// corrected arguments. Any other error ends the operation, but only if it runs in the direction
// that failed.
void CSession::EndFailedCrypt(bool encrypt, CK_RV rv)
{
    if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL && rv != CKR_USER_NOT_LOGGED_IN && rv != CKR_ARGUMENTS_BAD &&
        IsActive(encrypt ? kOpEncrypt : kOpDecrypt))
        EndCrypt();
}

void CSession::EndCrypt()
{
    // Must come before ClearActive, as it reads the same bits. A context login lasts for one
    // operation; with no cipher operation running, as on a first set-up, it is kept.
    if (IsActive(kOpEncrypt | kOpDecrypt))
        ClearContextLogin();
    cryptKey_.reset();
    cryptKeyHandle_ = 0;
    ClearActive(kOpEncrypt | kOpDecrypt);
    cryptMechanism_.Assign(nullptr);
    cryptCarry_.Clear();
}
