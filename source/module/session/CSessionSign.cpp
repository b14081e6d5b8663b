// A session's signatures, also with recovery. Every call runs under the
// slot lock taken by its entry point, but C_Sign and C_SignUpdate with a
// session RSA key, which run in software under the session's call lock.
#include <cstring>

#include "drivers/banking/CBankingToken.h"
#include "drivers/CTokenBase.h"
#include "objects/CP11Obj_RSAPrvKey.h"
#include "session/CSession.h"
#include "session/KeyUsage.h"
#include "session/OutputLength.h"
#include "session/SessionOperations.h"
#include "session/SessionSlot.h"
#include "session/Sm2Signature.h"
#include "slots/CSlot.h"

namespace {

// PKCS#1 type 1: 00 01, eight FF bytes at least, 00.
constexpr CK_ULONG kPkcs1SignOverhead = 11;

bool IsSm2Sign(CK_MECHANISM_TYPE mechanism)
{
    return mechanism == CKM_SM2_SIGN_VERIFY || mechanism == CKM_SM2_SM3_SIGN_VERIFY;
}

bool IsSignMechanism(CK_MECHANISM_TYPE mechanism)
{
    // This is the list SetUpSignature admits for plain signing. Sign takes whatever is neither SM2
    // nor a raw RSA mechanism through the digestInfo_ table, so a hash mechanism added here needs
    // its entry there.
    return mechanism == CKM_RSA_PKCS || mechanism == CKM_RSA_X_509 || IsSm2Sign(mechanism) ||
           DigestInfoPrefixTable::IsHashAndSign(mechanism);
}

// The mechanisms the banking token hashes itself, showing the transaction.
bool IsTokenHashMechanism(CK_MECHANISM_TYPE mechanism)
{
    return mechanism == CKM_MD5_RSA_PKCS || mechanism == CKM_SHA1_RSA_PKCS || mechanism == CKM_SHA256_RSA_PKCS;
}

bool IsBankingTokenKey(const CP11ObjBase &key, CTokenBase *token)
{
    // Without a token the answer is false, so callers may pass a null pointer.
    return key.IsTokenObject() && token && token->GetTokenType() == CBankingToken::kDeviceType;
}

} // namespace

// Signing and verification set-ups both resolve their key here, with wantPrivate true and false
// respectively. A key of the other kind is reported as an invalid handle, and the handle is judged
// before the token's presence.
CK_RV CSession::FindOperationKey(CK_SLOT_ID slotId, CK_OBJECT_HANDLE handle, bool wantPrivate,
                                 std::shared_ptr<CP11ObjBase> *key, CTokenBase **token)
{
    CSlot *slot = SessionSlot(slotId);
    if (!slot)
        return CKR_SESSION_HANDLE_INVALID;
    *key = slot->FindObject(handle);
    if (!*key || (*key)->IsPrivate() != wantPrivate)
        return CKR_OBJECT_HANDLE_INVALID;
    if (!HasUsableToken(*slot))
        return CKR_TOKEN_NOT_PRESENT;
    *token = slot->GetToken();
    return CKR_OK;
}

// Sign, SignFinal and SignRecover all pass through here first. A failure leaves the operation
// active, so a caller told to log in can do so and repeat the call. The key handed back is
// borrowed from signKey_ and must not be used after EndSign.
CK_RV CSession::CheckSignReady(CK_SLOT_ID slotId, CP11Obj_RSAPrvKey **key, CTokenBase **token)
{
    CSlot *slot = SessionSlot(slotId);
    if (!slot)
        return CKR_SESSION_HANDLE_INVALID;
    if (!HasUsableToken(*slot))
        return CKR_DEVICE_ERROR;
    *key = dynamic_cast<CP11Obj_RSAPrvKey *>(signKey_.get());
    if (!*key || !IsActive(kOpSign))
        return CKR_OPERATION_NOT_INITIALIZED;
    // Login is tested again at each signature, so a logout after the set-up blocks a private key.
    // A context login serves instead of the user's login.
    if (signKey_->IsPrivate() && !slot->IsUserLoggedIn() && !IsContextLoginDone())
        return CKR_USER_NOT_LOGGED_IN;
    *token = slot->GetToken();
    return CKR_OK;
}

// signKey_ must be set before this is called. SignUpdate and SignFinal have to get the same
// answer: the first collects the raw message on it, the second hands that message to the token.
bool CSession::SignsWithTokenHash(CTokenBase *token) const
{
    return IsTokenHashMechanism(signMechanism_) && IsBankingTokenKey(*signKey_, token);
}

// The parameter check is the only one that can fail and comes before any member changes. The
// parameter bytes are copied, so the caller's mechanism need not outlive the set-up.
CK_RV CSession::StartSignature(const std::shared_ptr<CP11ObjBase> &key, const CK_MECHANISM *mechanism)
{
    if (!mechanism->pParameter && mechanism->ulParameterLen)
        return CKR_ARGUMENTS_BAD;
    const auto *parameter = static_cast<const uint8_t *>(mechanism->pParameter);
    signParameter_.assign(parameter, parameter + (parameter ? mechanism->ulParameterLen : 0));
    signMechanism_ = mechanism->mechanism;
    signKey_ = key;
    auto *rsa = dynamic_cast<CP11Obj_RSAPrvKey *>(key.get());
    // Software signing needs an RSA private key object that is no token object, a mechanism other
    // than SM2, and a session context in the key. RunsInSoftware reads this flag later, so it is
    // settled once per operation.
    signInSoftware_ = rsa && !rsa->IsTokenObject() && !IsSm2Sign(signMechanism_) && rsa->HasSessionContext();
    // The verification uses this same member, so a hash left there must not run on into the new
    // signature.
    digest_.reset();
    rawSignData_.clear();
    SetActive(kOpSign);
    return CKR_OK;
}

// Clearing the context login here limits it to one signature. Dropping signKey_ may destroy the
// key, so the callers do this after their last use of it.
void CSession::EndSign()
{
    signKey_.reset();
    signInSoftware_ = false;
    signMechanism_ = 0;
    signParameter_.clear();
    rawSignData_.clear();
    digest_.reset();
    ClearActive(kOpSign);
    ClearContextLogin();
}

// SignInit and SignRecoverInit: the recover set-up takes no parameter and
// the two RSA block mechanisms only.
CK_RV CSession::SetUpSignature(CK_SLOT_ID slotId, const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE handle,
                               bool recover)
{
    // The session's state changes only in StartSignature at the very end, so a set-up refused by
    // any check before it leaves the session as it was. The order of the checks decides which
    // error a caller sees when several apply.
    if (!mechanism)
        return CKR_ARGUMENTS_BAD;
    std::shared_ptr<CP11ObjBase> key;
    CTokenBase *token = nullptr;
    CK_RV rv = FindOperationKey(slotId, handle, true, &key, &token);
    if (rv != CKR_OK)
        return rv;
    if (recover && (mechanism->pParameter || mechanism->ulParameterLen))
        return CKR_MECHANISM_PARAM_INVALID;
    if (!MayStart(SessionStart::Sign, GetActiveOperations()))
        return CKR_OPERATION_ACTIVE;
    const CK_MECHANISM_TYPE type = mechanism->mechanism;
    // The condition splits on recover: CKM_SHA256_RSA_PKCS, for example, passes for SignInit and
    // is refused for SignRecoverInit.
    if (recover ? type != CKM_RSA_PKCS && type != CKM_RSA_X_509 : !IsSignMechanism(type))
        return CKR_MECHANISM_INVALID;
    // SM2 signing keys need this class too, since SignSm2 takes the same key type as the RSA
    // paths.
    if (!dynamic_cast<CP11Obj_RSAPrvKey *>(key.get()))
        return CKR_KEY_HANDLE_INVALID;
    if ((rv = CheckKeyUsage(*key, recover ? CKA_SIGN_RECOVER : CKA_SIGN)) != CKR_OK)
        return rv;
    if ((rv = CheckMechanismKeyType(*key, type, false)) != CKR_OK)
        return rv;
    // The banking token deciphers any block that is not a DigestInfo and
    // strips what it takes for padding: a raw signature would be garbage.
    if (type == CKM_RSA_X_509 && IsBankingTokenKey(*key, token))
        return CKR_MECHANISM_INVALID;
    return StartSignature(key, mechanism);
}

CK_RV CSession::SignInit(CK_SLOT_ID slotId, const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE handle)
{
    return SetUpSignature(slotId, mechanism, handle, false);
}

// The caller must have finished the hash into entry->Hash() beforehand, because the signed bytes
// are read from that same entry.
CK_RV CSession::SignDigestInfo(CP11Obj_RSAPrvKey *key, DigestInfoPrefixTable::Entry *entry, uint8_t *signature,
                               CK_ULONG *signatureLength)
{
    return key->SignPkcs1(entry->DigestInfo(), entry->DigestInfoLength(), signature, signatureLength)
               ? CKR_OK
               : CKR_GENERAL_ERROR;
}

// CKM_RSA_PKCS and CKM_RSA_X_509 of Sign and SignRecover.
CK_RV CSession::SignRaw(CP11Obj_RSAPrvKey *key, const uint8_t *data, CK_ULONG length,
                        uint8_t *signature, CK_ULONG *signatureLength, bool *keepActive)
{
    const CK_ULONG k = key->GetModulusLength();
    // For CKM_RSA_PKCS a zero modulus length is caught further down by the minimum of 11 bytes.
    if (signMechanism_ == CKM_RSA_X_509 && k == 0)
        return CKR_KEY_SIZE_RANGE;
    bool done = false;
    CK_RV rv = CheckOutputLength(signature, signatureLength, k, &done);
    // A size query or a short buffer must not use up the operation, so keepActive tells the caller
    // to skip EndSign. The other failures below leave it false and end the signature.
    if (rv == CKR_BUFFER_TOO_SMALL || done) {
        *keepActive = true;
        return rv;
    }
    if (rv != CKR_OK)
        return rv;
    if (!data && length)
        return CKR_ARGUMENTS_BAD;
    // With k = 256 at most 245 data bytes pass. k is compared with 11 first, as the unsigned
    // subtraction would otherwise wrap to a huge limit.
    if (signMechanism_ == CKM_RSA_PKCS) {
        // The key object pads every key's block, the token's too: eight
        // bytes of padding and three of framing leave k - 11 for the data.
        if (k < kPkcs1SignOverhead || length > k - kPkcs1SignOverhead)
            return CKR_DATA_LEN_RANGE;
        return key->SignPkcs1(data, length, signature, signatureLength) ? CKR_OK : CKR_GENERAL_ERROR;
    }
    // A raw block may be shorter than the modulus; it is passed on with its own length.
    if (length > k)
        return CKR_DATA_LEN_RANGE;
    return key->PrivateOperationPadded(data, length, signature, signatureLength) ? CKR_OK : CKR_SIGNATURE_INVALID;
}

// The mechanism stored by the set-up picks one of three paths: SM2, a raw RSA block, or hash and
// sign. The first two report through keepActive whether the operation survives; the third returns
// early for that.
CK_RV CSession::Sign(CK_SLOT_ID slotId, const uint8_t *data, CK_ULONG length, uint8_t *signature,
                     CK_ULONG *signatureLength)
{
    CP11Obj_RSAPrvKey *key = nullptr;
    CTokenBase *token = nullptr;
    CK_RV rv = CheckSignReady(slotId, &key, &token);
    if (rv != CKR_OK)
        return rv;
    // SignSm2 reads *signatureLength at once, so this test has to come before the dispatch. The
    // signature stays active here.
    if (!signatureLength)
        return CKR_ARGUMENTS_BAD;
    bool keepActive = false;
    if (IsSm2Sign(signMechanism_)) {
        rv = SignSm2(key, data, length, signature, signatureLength, &keepActive);
    } else if (signMechanism_ == CKM_RSA_PKCS || signMechanism_ == CKM_RSA_X_509) {
        rv = SignRaw(key, data, length, signature, signatureLength, &keepActive);
    } else {
        bool done = false;
        rv = CheckOutputLength(signature, signatureLength, key->GetModulusLength(), &done);
        // Returning here skips EndSign, so the caller can come back with a large enough buffer;
        // nothing has been hashed yet.
        if (rv != CKR_OK || done)
            return rv;
        if (!data && length) {
            rv = CKR_ARGUMENTS_BAD;
        } else if (SignsWithTokenHash(token)) {
            // The token gets the whole message, not a digest, and a mechanism without parameter.
            const CK_MECHANISM mechanism{signMechanism_, nullptr, 0};
            rv = key->SignWithTokenHash(&mechanism, data, length, signature, signatureLength);
        } else {
            DigestInfoPrefixTable::Entry *entry = digestInfo_.Find(signMechanism_);
            std::unique_ptr<CDigestObj> hash = DigestInfoPrefixTable::StartHash(signMechanism_);
            // A fresh hash replaces any that SignUpdate began, so the signature covers only the
            // data of this call.
            digest_ = std::move(hash);
            Absorb(data, length);
            digest_->Final(entry->Hash());
            rv = SignDigestInfo(key, entry, signature, signatureLength);
        }
    }
    if (!keepActive)
        EndSign();
    return rv;
}

// The hash starts with the first part. Calling this with no data therefore guarantees that digest_
// exists, which SignFinal relies on.
void CSession::AbsorbSigned(CK_MECHANISM_TYPE mechanism, const uint8_t *part, CK_ULONG length)
{
    if (!digest_)
        digest_ = DigestInfoPrefixTable::StartHash(mechanism);
    Absorb(part, length);
}

CK_RV CSession::SignUpdate(const uint8_t *part, CK_ULONG length)
{
    if (!signKey_ || !IsActive(kOpSign))
        return CKR_OPERATION_NOT_INITIALIZED;
    CSlot *slot = SessionSlot(GetSlotId());
    // A missing slot counts as not logged in. This refusal leaves the signature active, unlike a
    // refused part below.
    if (signKey_->IsPrivate() && (!slot || !slot->IsUserLoggedIn()) && !IsContextLoginDone())
        return CKR_USER_NOT_LOGGED_IN;
    // A refused part ends the signature, as every failed update does. A
    // single-part mechanism has no update at all: the function, not the
    // mechanism, is what is missing.
    const CK_RV refused = !DigestInfoPrefixTable::IsHashAndSign(signMechanism_) ? CKR_FUNCTION_NOT_SUPPORTED
                          : !part && length                                  ? CKR_ARGUMENTS_BAD
                                                                             : CKR_OK;
    if (refused != CKR_OK) {
        EndSign();
        return refused;
    }
    // The token needs the message in one piece at the end, so the parts pile up in memory for as
    // long as the updates go on. The software hash runs alongside, but SignFinal does not use it
    // for such a key.
    if (slot && SignsWithTokenHash(slot->GetToken()))
        rawSignData_.insert(rawSignData_.end(), part, part + length);
    AbsorbSigned(signMechanism_, part, length);
    return CKR_OK;
}

CK_RV CSession::SignFinal(uint8_t *signature, CK_ULONG *signatureLength)
{
    if (!signKey_ || !IsActive(kOpSign))
        return CKR_OPERATION_NOT_INITIALIZED;
    CP11Obj_RSAPrvKey *key = nullptr;
    CTokenBase *token = nullptr;
    CK_RV rv = CheckSignReady(GetSlotId(), &key, &token);
    if (rv != CKR_OK)
        return rv;
    bool done = false;
    // The size is settled before the hash is finished: Final can run only once per hash, and a
    // size query has to leave the collected parts usable for the next call.
    rv = CheckOutputLength(signature, signatureLength, key->GetModulusLength(), &done);
    if (rv != CKR_OK || done)
        return rv;
    DigestInfoPrefixTable::Entry *entry = digestInfo_.Find(signMechanism_);
    if (!entry)
        return CKR_MECHANISM_INVALID;
    // A failed signature ends the operation too: its hash is finished.
    if (SignsWithTokenHash(token)) {
        const CK_MECHANISM mechanism{signMechanism_, nullptr, 0};
        rv = key->SignWithTokenHash(&mechanism, rawSignData_.data(), rawSignData_.size(), signature,
                                    signatureLength);
    } else {
        // No update: the signature of empty data.
        AbsorbSigned(signMechanism_, nullptr, 0);
        // The digest lands inside the table entry, from where SignDigestInfo takes it together
        // with its prefix.
        digest_->Final(entry->Hash());
        rv = SignDigestInfo(key, entry, signature, signatureLength);
    }
    EndSign();
    return rv;
}

CK_RV CSession::SignRecoverInit(CK_SLOT_ID slotId, const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE handle)
{
    return SetUpSignature(slotId, mechanism, handle, true);
}

// Recovery has no state of its own: it shares signKey_, signMechanism_ and the kOpSign flag with
// plain signing, and SignRaw does the work for both.
CK_RV CSession::SignRecover(CK_SLOT_ID slotId, const uint8_t *data, CK_ULONG length, uint8_t *signature,
                            CK_ULONG *signatureLength)
{
    CP11Obj_RSAPrvKey *key = nullptr;
    CTokenBase *token = nullptr;
    CK_RV rv = CheckSignReady(slotId, &key, &token);
    if (rv != CKR_OK)
        return rv;
    bool keepActive = false;
    rv = SignRaw(key, data, length, signature, signatureLength, &keepActive);
    // Only a size query or a short buffer keeps the operation for another call.
    if (!keepActive)
        EndSign();
    return rv;
}
