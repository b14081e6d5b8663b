#include <cstring>
#include <new>

#include "core/SecureBuffer.h"
#include "objects/Pkcs5Padding.h"
#include "session/CSession.h"
#include "session/CipherMechanisms.h"
#include "session/OutputLength.h"
#include "session/SessionOperations.h"

namespace {

// The SM2 ciphertext carries 96 bytes besides the plaintext.
constexpr CK_ULONG kSm2Overhead = 96;

// Unpads a decrypted run and hands it to the caller under the two-call
// length rule; CKR_OK with *done when the operation may finish.
CK_RV DeliverUnpadded(const SecureBuffer &plain, CK_ULONG blockSize, uint8_t *out, CK_ULONG *outLength, bool *done)
{
    *done = false;
    uint64_t result = 0;
    if (!CheckPkcs5Padding(plain.data(), static_cast<uint32_t>(blockSize), plain.size(), &result))
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    bool answered = false;
    if (CK_RV rv = CheckOutputLength(out, outLength, result, &answered); rv != CKR_OK || answered)
        return rv;
    std::memcpy(out, plain.data(), result);
    *outLength = result;
    *done = true;
    return CKR_OK;
}

} // namespace

CK_RV CSession::Decrypt(CK_SLOT_ID slotId, const uint8_t *data, CK_ULONG length, uint8_t *out, CK_ULONG *outLength)
{
    const CipherMechanism *row = nullptr;
    CK_ULONG k = 0;
    if (CK_RV rv = CheckCryptCall(kOpDecrypt, outLength, true, &row, &k); rv != CKR_OK)
        return rv;
    if (!data && length)
        return CKR_ARGUMENTS_BAD;
    if (!row || !row->decryptKey)
        return CKR_MECHANISM_INVALID;
    if (row->family == CipherFamily::Sm2) {
        // No plaintext fits in 96 bytes or fewer.
        if (length <= kSm2Overhead)
            return CKR_ENCRYPTED_DATA_LEN_RANGE;
        if (!out) {
            *outLength = length - kSm2Overhead;
            return CKR_OK;
        }
        CK_RV rv = DecryptSm2ByHandle(slotId, cryptKeyHandle_, data, length, out, outLength);
        if (rv == CKR_OK)
            EndCrypt();
        return rv;
    }
    if (!out) {
        *outLength = length;
        return CKR_OK;
    }
    // Less than a block is no whole block either, not an empty plaintext;
    // only an unpadded cipher has an empty ciphertext.
    const bool padded = row->pkcs5 || row->family == CipherFamily::Rsa;
    if (length % k != 0 || (length == 0 && padded)) {
        *outLength = 0;
        return CKR_DATA_LEN_RANGE;
    }
    if (length == 0) {
        *outLength = 0;
        return CKR_OK;
    }

    CK_RV rv = CKR_OK;
    CMechanismCopy work(cryptMechanism_.Get(), &rv);
    if (rv != CKR_OK)
        return rv;
    if (!row->pkcs5 && row->family != CipherFamily::Rsa) {
        // The plaintext is as long as the data: the room is checked before
        // the cipher runs, so that a retry finds a stream that has not moved.
        bool answered = false;
        if (CK_RV answer = CheckOutputLength(out, outLength, length, &answered); answer != CKR_OK || answered)
            return answer;
        if ((rv = CryptBlocks(k, data, out, length, false, &work)) != CKR_OK)
            return rv;
        *outLength = length;
        EndCrypt();
        return CKR_OK;
    }

    if (row->family == CipherFamily::Rsa)
        return DecryptRsa(row->type, k, data, length, out, outLength);
    SecureBuffer plain;
    try {
        plain.resize(length);
    } catch (const std::bad_alloc &) {
        return CKR_HOST_MEMORY;
    }
    if ((rv = CryptBlocks(k, data, plain.data(), length, false, &work)) != CKR_OK)
        return rv;
    bool done = false;
    rv = DeliverUnpadded(plain, k, out, outLength, &done);
    if (done)
        EndCrypt();
    return rv;
}

CK_RV CSession::DecryptFinal(uint8_t *out, CK_ULONG *outLength)
{
    const CipherMechanism *row = nullptr;
    CK_ULONG k = 0;
    // The last part uses the key as much as the others: no user, no part.
    if (CK_RV rv = CheckCryptCall(kOpDecrypt, outLength, true, &row, &k); rv != CKR_OK)
        return rv;
    if (!row || !row->decryptKey || row->family == CipherFamily::Rsa || row->family == CipherFamily::Sm2)
        return CKR_MECHANISM_INVALID;
    const uint64_t carried = cryptCarry_.GetSize();
    if (!row->pkcs5) {
        if (carried)
            return CKR_ENCRYPTED_DATA_LEN_RANGE;
        *outLength = 0;
        if (out)
            EndCrypt();
        return CKR_OK;
    }
    // The held-back block unpads to fewer bytes than a block.
    if (!out) {
        *outLength = k;
        return CKR_OK;
    }
    if (carried == 0 || carried % k != 0) {
        *outLength = 0;
        return CKR_DATA_LEN_RANGE;
    }
    SecureBuffer plain(carried);
    CK_RV rv = CKR_OK;
    CMechanismCopy work(cryptMechanism_.Get(), &rv);
    if (rv != CKR_OK)
        return rv;
    if ((rv = CryptBlocks(k, cryptCarry_.Peek(0, 0), plain.data(), carried, false, &work)) != CKR_OK)
        return rv;
    bool done = false;
    rv = DeliverUnpadded(plain, k, out, outLength, &done);
    if (done)
        EndCrypt();
    return rv;
}
