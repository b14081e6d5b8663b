/*
 * Computes message digests for a session, in one call or in parts. DigestInit creates the digest
 * object and sets the active bit, which the later calls both require. Data goes in through Absorb,
 * and the one-shot and final calls write the result and drop the object. Output checks come before
 * any state changes, so a length query can be repeated.
 */
#include <limits>

#include "session/CSession.h"
#include "session/DigestMechanisms.h"
#include "session/SessionOperations.h"

CK_RV CSession::DigestInit(const CK_MECHANISM *mechanism)
{
    if (!mechanism)
        return CKR_ARGUMENTS_BAD;
    if (!MayStart(SessionStart::Digest, GetActiveOperations()))
        return CKR_OPERATION_ACTIVE;
    // The bit is set only once a digest exists; an unknown mechanism leaves the operation
    // inactive.
    digest_ = MakeDigest(mechanism->mechanism);
    if (!digest_)
        return CKR_MECHANISM_INVALID;
    SetActive(kOpDigest);
    return CKR_OK;
}

CK_RV CSession::Digest(const uint8_t *data, CK_ULONG length, uint8_t *digest, CK_ULONG *digestLength)
{
    bool done = false;
    // Checked before Absorb, so a retry after a short buffer does not hash the data twice.
    CK_RV rv = CheckDigestOutput(digest, digestLength, &done);
    if (rv != CKR_OK || done)
        return rv;
    if (!data && length)
        return CKR_ARGUMENTS_BAD;
    Absorb(data, length);
    digest_->Final(digest);
    EndDigest();
    return CKR_OK;
}

CK_RV CSession::DigestUpdate(const uint8_t *part, CK_ULONG length)
{
    if (!digest_ || !IsActive(kOpDigest))
        return CKR_OPERATION_NOT_INITIALIZED;
    if (!part && length)
        return CKR_ARGUMENTS_BAD;
    Absorb(part, length);
    return CKR_OK;
}

CK_RV CSession::DigestFinal(uint8_t *digest, CK_ULONG *digestLength)
{
    bool done = false;
    CK_RV rv = CheckDigestOutput(digest, digestLength, &done);
    if (rv != CKR_OK || done)
        return rv;
    digest_->Final(digest);
    EndDigest();
    return CKR_OK;
}

CK_RV CSession::CheckDigestOutput(const uint8_t *digest, CK_ULONG *digestLength, bool *done) const
{
    if (!digest_ || !IsActive(kOpDigest))
        return CKR_OPERATION_NOT_INITIALIZED;
    if (!digestLength)
        return CKR_ARGUMENTS_BAD;
    const CK_ULONG needed = digest_->GetDigestLength();
    // A length query and a short buffer leave the digest running as it was.
    const CK_ULONG given = *digestLength;
    *digestLength = needed;
    // The needed length is already stored: if 32 bytes are needed and 20 given, the caller reads
    // 32 beside CKR_BUFFER_TOO_SMALL.
    if (!digest) {
        *done = true;
        return CKR_OK;
    }
    if (given < needed)
        return CKR_BUFFER_TOO_SMALL;
    return CKR_OK;
}

void CSession::Absorb(const uint8_t *data, CK_ULONG length)
{
    // Update takes a 32-bit length, so longer data goes in pieces: 4294967301 bytes become one
    // piece of 4294967295 and one of 6.
    constexpr CK_ULONG kPiece = std::numeric_limits<uint32_t>::max();
    while (length) {
        const CK_ULONG piece = length < kPiece ? length : kPiece;
        digest_->Update(data, static_cast<uint32_t>(piece));
        data += piece;
        length -= piece;
    }
}

void CSession::EndDigest()
{
    digest_.reset();
    ClearActive(kOpDigest);
}
