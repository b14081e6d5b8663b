// A session's verifications, also with recovery: RSA public operations in
// software. Every call runs under the slot lock taken by its entry point.
#include <algorithm>
#include <vector>

#include "objects/CP11ObjAttr.h"
#include "objects/CP11Obj_RSAPubKey.h"
#include "objects/Pkcs1Padding.h"
#include "session/CSession.h"
#include "session/KeyUsage.h"
#include "session/OutputLength.h"
#include "session/SessionOperations.h"

namespace {

// The block's 00 01, eight bytes of 0xFF at least, and the 00 before the data.
constexpr CK_ULONG kPkcs1Overhead = 11;

// Set-up and Verify both ask this, so a mechanism that gets its key prepared is also one that
// Verify will run.
bool IsRsaVerify(CK_MECHANISM_TYPE mechanism)
{
    return mechanism == CKM_RSA_PKCS || mechanism == CKM_RSA_X_509 || DigestInfoPrefixTable::IsHashAndSign(mechanism);
}

// The public key's context from its modulus and exponent.
CK_RV PrepareRsaPublicKey(CP11ObjBase &key)
{
    // The key must be an RSA public key object with both modulus and exponent present. Any failure
    // of CryptInit is reported as CKR_GENERAL_ERROR, whatever its own code.
    auto *rsa = dynamic_cast<CP11Obj_RSAPubKey *>(&key);
    if (!rsa)
        return CKR_KEY_HANDLE_INVALID;
    if (!key.GetAttr(CKA_MODULUS) || !key.GetAttr(CKA_PUBLIC_EXPONENT))
        return CKR_GENERAL_ERROR;
    // The context is opened for the raw operation whichever mechanism the caller chose; the
    // padding variants are chosen later by the Verify and Recover calls on the key.
    const CK_MECHANISM raw{CKM_RSA_X_509, nullptr, 0};
    return rsa->CryptInit(&raw) == CKR_OK ? CKR_OK : CKR_GENERAL_ERROR;
}

} // namespace

// Only the parameter check can fail, and it comes before any member changes. digest_ is shared
// with signing, so it is emptied before the first part.
CK_RV CSession::StartVerification(const std::shared_ptr<CP11ObjBase> &key, const CK_MECHANISM *mechanism)
{
    if (!mechanism->pParameter && mechanism->ulParameterLen)
        return CKR_ARGUMENTS_BAD;
    const auto *parameter = static_cast<const uint8_t *>(mechanism->pParameter);
    verifyParameter_.assign(parameter, parameter + (parameter ? mechanism->ulParameterLen : 0));
    verifyMechanism_ = mechanism->mechanism;
    verifyKey_ = key;
    digest_.reset();
    SetActive(kOpVerify);
    return CKR_OK;
}

// Dropping verifyKey_ may destroy the key, so this has to follow the last use of a pointer taken
// from it. The context login is left alone, as no verification tests it.
void CSession::EndVerify()
{
    verifyKey_.reset();
    verifyMechanism_ = 0;
    verifyParameter_.clear();
    digest_.reset();
    ClearActive(kOpVerify);
}

// VerifyInit and VerifyRecoverInit: the recover set-up takes no parameter
// and the two RSA block mechanisms only.
CK_RV CSession::SetUpVerification(CK_SLOT_ID slotId, const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE handle,
                                  bool recover)
{
    // As in the signing set-up, the session's members change only in StartVerification, after
    // every check has passed.
    if (!mechanism)
        return CKR_ARGUMENTS_BAD;
    std::shared_ptr<CP11ObjBase> key;
    CTokenBase *token = nullptr;
    CK_RV rv = FindOperationKey(slotId, handle, false, &key, &token);
    if (rv != CKR_OK)
        return rv;
    if (recover && (mechanism->pParameter || mechanism->ulParameterLen))
        return CKR_MECHANISM_PARAM_INVALID;
    if (!MayStart(SessionStart::Verify, GetActiveOperations()))
        return CKR_OPERATION_ACTIVE;
    const CK_MECHANISM_TYPE type = mechanism->mechanism;
    if (recover && type != CKM_RSA_PKCS && type != CKM_RSA_X_509)
        return CKR_MECHANISM_INVALID;
    // The SM2 mechanisms can be set up, but Verify answers them with CKR_MECHANISM_INVALID.
    if (!IsRsaVerify(type) && type != CKM_SM2_SIGN_VERIFY && type != CKM_SM2_SM3_SIGN_VERIFY)
        return CKR_MECHANISM_INVALID;
    if ((rv = CheckKeyUsage(*key, recover ? CKA_VERIFY_RECOVER : CKA_VERIFY)) != CKR_OK)
        return rv;
    if ((rv = CheckMechanismKeyType(*key, type, true)) != CKR_OK)
        return rv;
    // Only the RSA mechanisms need the key's context. It is prepared before the operation becomes
    // active, so a key that cannot be prepared leaves no verification behind.
    if (IsRsaVerify(type) && (rv = PrepareRsaPublicKey(*key)) != CKR_OK)
        return rv;
    return StartVerification(key, mechanism);
}

CK_RV CSession::VerifyInit(CK_SLOT_ID slotId, const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE handle)
{
    return SetUpVerification(slotId, mechanism, handle, false);
}

// Once an operation is active, every outcome ends it, argument errors included: there is no output
// buffer and so no size query to repeat.
CK_RV CSession::Verify(CK_SLOT_ID, const uint8_t *data, CK_ULONG length, const uint8_t *signature,
                       CK_ULONG signatureLength)
{
    auto *key = dynamic_cast<CP11Obj_RSAPubKey *>(verifyKey_.get());
    if (!verifyKey_ || !IsActive(kOpVerify))
        return CKR_OPERATION_NOT_INITIALIZED;
    // This result stands for a mechanism that is not RSA or a key that is not an RSA public key
    // object.
    CK_RV rv = CKR_MECHANISM_INVALID;
    // The module verifies no SM2 signature.
    if (key && IsRsaVerify(verifyMechanism_)) {
        // The order matters: once signatureLength is known to equal the modulus length, the later
        // tests use it as that length. For 256 bytes CKM_RSA_PKCS allows 245 data bytes and
        // CKM_RSA_X_509 allows 256.
        if ((!data && length) || !signature)
            rv = CKR_ARGUMENTS_BAD;
        else if (signatureLength != key->GetModulusLength())
            rv = CKR_SIGNATURE_LEN_RANGE;
        // Eight bytes of padding at least, as the signer gives: with fewer,
        // a random number would pass for a signature now and then.
        else if (verifyMechanism_ == CKM_RSA_PKCS &&
                 (signatureLength < kPkcs1Overhead || length > signatureLength - kPkcs1Overhead))
            rv = CKR_DATA_LEN_RANGE;
        // A raw block holds no more than the modulus.
        else if (verifyMechanism_ == CKM_RSA_X_509 && length > signatureLength)
            rv = CKR_DATA_LEN_RANGE;
        else if (verifyMechanism_ == CKM_RSA_PKCS)
            rv = key->VerifyPkcs1(signature, signatureLength, data, length);
        else if (verifyMechanism_ == CKM_RSA_X_509)
            rv = key->VerifyRaw(signature, signatureLength, data, length);
        else {
            DigestInfoPrefixTable::Entry *entry = digestInfo_.Find(verifyMechanism_);
            // The hash is started anew, so parts given earlier to VerifyUpdate do not count here.
            digest_ = DigestInfoPrefixTable::StartHash(verifyMechanism_);
            Absorb(data, length);
            // Final writes the digest into the entry, so DigestInfo() must be read only after it.
            digest_->Final(entry->Hash());
            rv = key->VerifyPkcs1(signature, signatureLength, entry->DigestInfo(), entry->DigestInfoLength());
        }
    }
    EndVerify();
    return rv;
}

// The hash is created by the first accepted part and kept in digest_ until VerifyFinal or
// EndVerify.
CK_RV CSession::VerifyUpdate(const uint8_t *part, CK_ULONG length)
{
    if (!verifyKey_ || !IsActive(kOpVerify))
        return CKR_OPERATION_NOT_INITIALIZED;
    // A refused part ends the verification, as every failed update does; a
    // single-part mechanism has no update.
    const CK_RV refused = !DigestInfoPrefixTable::IsHashAndSign(verifyMechanism_) ? CKR_FUNCTION_NOT_SUPPORTED
                          : !part && length                                    ? CKR_ARGUMENTS_BAD
                                                                               : CKR_OK;
    if (refused != CKR_OK) {
        EndVerify();
        return refused;
    }
    if (!digest_)
        digest_ = DigestInfoPrefixTable::StartHash(verifyMechanism_);
    Absorb(part, length);
    return CKR_OK;
}

CK_RV CSession::VerifyFinal(const uint8_t *signature, CK_ULONG signatureLength)
{
    auto *key = dynamic_cast<CP11Obj_RSAPubKey *>(verifyKey_.get());
    // A null verifyKey_ also gives a null key here, so one test covers both.
    if (!key || !IsActive(kOpVerify))
        return CKR_OPERATION_NOT_INITIALIZED;
    DigestInfoPrefixTable::Entry *entry = digestInfo_.Find(verifyMechanism_);
    if (!entry)
        return CKR_MECHANISM_INVALID;
    CK_RV rv = CKR_OK;
    // A missing signature or one of the wrong length still ends the verification below, and the
    // collected hash is lost with it.
    if (!signature)
        rv = CKR_ARGUMENTS_BAD;
    else if (signatureLength != key->GetModulusLength())
        rv = CKR_SIGNATURE_LEN_RANGE;
    else {
        // No update: the hash of empty data.
        if (!digest_)
            digest_ = DigestInfoPrefixTable::StartHash(verifyMechanism_);
        digest_->Final(entry->Hash());
        rv = key->VerifyPkcs1(signature, signatureLength, entry->DigestInfo(), entry->DigestInfoLength());
    }
    EndVerify();
    return rv;
}

CK_RV CSession::VerifyRecoverInit(CK_SLOT_ID slotId, const CK_MECHANISM *mechanism, CK_OBJECT_HANDLE handle)
{
    return SetUpVerification(slotId, mechanism, handle, true);
}

CK_RV CSession::VerifyRecover(CK_SLOT_ID, const uint8_t *signature, CK_ULONG signatureLength, uint8_t *data,
                              CK_ULONG *dataLength)
{
    auto *key = dynamic_cast<CP11Obj_RSAPubKey *>(verifyKey_.get());
    if (!key || !IsActive(kOpVerify))
        return CKR_OPERATION_NOT_INITIALIZED;
    // These argument errors return with the operation still active, unlike a wrong signature
    // length.
    if (!signature || !dataLength)
        return CKR_ARGUMENTS_BAD;
    const CK_ULONG k = key->GetModulusLength();
    CK_RV rv = CKR_OK;
    bool done = false;
    if (signatureLength != k) {
        rv = CKR_SIGNATURE_LEN_RANGE;
    } else if (verifyMechanism_ == CKM_RSA_X_509) {
        rv = key->RecoverStripped(signature, signatureLength, data, dataLength);
        // done marks the two outcomes that keep the operation: a short buffer and a size query.
        done = rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && !data);
    } else if (verifyMechanism_ == CKM_RSA_PKCS) {
        // The data behind the type-1 padding, as any verifier gives it.
        std::vector<uint8_t> block(k);
        CK_ULONG blockLength = k;
        rv = key->RecoverFullBlock(signature, signatureLength, block.data(), &blockLength);
        // -1 stands for no valid padding, which keeps it apart from 0, a valid block with empty
        // data.
        int recovered = -1;
        std::vector<uint8_t> plain(k);
        // The leading 00 is tested here and the unpadding gets the rest. For k = 256 and 51
        // recovered bytes the block is 00 01, 202 bytes of FF, 00 and the data, so the scan below
        // covers offsets 2 to 203.
        if (rv == CKR_OK && blockLength == k && k > 11 && block.data()[0] == 0)
            recovered = Pkcs1UnpadType1(plain.data(), static_cast<int32_t>(k), block.data() + 1,
                                        static_cast<uint32_t>(k - 1), static_cast<int32_t>(k));
        // The unpadding finds the separator only: type 1 pads with 0xFF
        // alone, else any block of the raw operation would pass.
        if (recovered >= 0 && !std::all_of(block.begin() + 2, block.end() - recovered - 1,
                                           [](uint8_t byte) { return byte == 0xFF; }))
            recovered = -1;
        // An error from the public operation itself is passed on unchanged; only bad padding
        // becomes CKR_SIGNATURE_INVALID.
        if (rv == CKR_OK && recovered < 0)
            rv = CKR_SIGNATURE_INVALID;
        if (rv == CKR_OK) {
            // The length is known only now, so a size query runs the whole public operation and
            // the next call runs it again.
            rv = CheckOutputLength(data, dataLength, static_cast<CK_ULONG>(recovered), &done);
            done = done || rv == CKR_BUFFER_TOO_SMALL;
            if (rv == CKR_OK && !done)
                std::copy(plain.data(), plain.data() + recovered, data);
        }
    } else {
        rv = CKR_MECHANISM_INVALID;
    }
    // Every other outcome, success or failure, ends the verification.
    if (!done)
        EndVerify();
    return rv;
}
