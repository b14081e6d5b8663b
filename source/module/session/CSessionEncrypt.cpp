/*
 * Encrypts a whole message in one call, or closes an encryption fed in parts. Both calls pass
 * CheckCryptCall, settle the output length before the cipher runs, and work on a copy of the
 * mechanism, so a failed run leaves the stored one unchanged. Padded mechanisms get their last
 * block built here; success ends the operation.
 */
#include <climits>
#include <cstring>

#include "core/SecureBuffer.h"
#include "objects/Pkcs5Padding.h"
#include "session/CSession.h"
#include "session/CipherMechanisms.h"
#include "session/OutputLength.h"
#include "session/SessionOperations.h"

CK_RV CSession::Encrypt(CK_SLOT_ID, const uint8_t *data, CK_ULONG length, uint8_t *out, CK_ULONG *outLength)
{
    const CipherMechanism *row = nullptr;
    CK_ULONG k = 0;
    if (CK_RV rv = CheckCryptCall(kOpEncrypt, outLength, true, &row, &k); rv != CKR_OK)
        return rv;
    if (!data && length)
        return CKR_ARGUMENTS_BAD;
    // SM2 has no encryption through this call.
    if (!row || !row->encryptKey)
        return CKR_MECHANISM_INVALID;
    if (row->family == CipherFamily::Rsa)
        return EncryptRsa(row->type, k, data, length, out, outLength);

    const CK_ULONG whole = length / k * k;
    if (!row->pkcs5 && whole != length) {
        *outLength = 0;
        return CKR_DATA_LEN_RANGE;
    }
    // Adding the padding block must not wrap round, or a huge length would pass the buffer check
    // as a tiny one.
    if (row->pkcs5 && whole > ULONG_MAX - k) {
        *outLength = 0;
        return CKR_DATA_LEN_RANGE;
    }
    // With 16-byte blocks, 20 bytes give whole = 16 and n = 32. A full 32 bytes give n = 48,
    // because padding is added even when the data fills its blocks.
    const CK_ULONG n = row->pkcs5 ? whole + k : length;
    if (n == 0) {
        *outLength = 0;
        return CKR_OK;
    }
    bool answered = false;
    if (CK_RV rv = CheckOutputLength(out, outLength, n, &answered); rv != CKR_OK || answered)
        return rv;

    CK_RV rv = CKR_OK;
    CMechanismCopy work(cryptMechanism_.Get(), &rv);
    if (rv != CKR_OK)
        return rv;
    // The whole blocks straight from the caller's data; the padded last
    // block from a copy of the rest.
    if ((rv = CryptBlocks(k, data, out, whole, true, &work)) != CKR_OK)
        return rv;
    if (row->pkcs5) {
        SecureBuffer last(k);
        uint32_t pad = 0;
        if (length > whole)
            std::memcpy(last.data(), data + whole, length - whole);
        // For 20 bytes, the last 4 are copied to the front of the block and the padding fills the
        // 12 after them.
        if (!MakePkcs5Padding(last.data() + (length - whole), static_cast<uint32_t>(k), length, &pad))
            return CKR_GENERAL_ERROR;
        // Uses the same mechanism copy as the first run, so in CBC the padded block chains on from
        // the whole blocks.
        if ((rv = CryptBlocks(k, last.data(), out + whole, k, true, &work)) != CKR_OK)
            return rv;
    }
    *outLength = n;
    EndCrypt();
    return CKR_OK;
}

CK_RV CSession::EncryptFinal(uint8_t *out, CK_ULONG *outLength)
{
    const CipherMechanism *row = nullptr;
    CK_ULONG k = 0;
    // The last part uses the key as much as the others: no user, no part.
    if (CK_RV rv = CheckCryptCall(kOpEncrypt, outLength, true, &row, &k); rv != CKR_OK)
        return rv;
    if (!row || !row->encryptKey || row->family == CipherFamily::Rsa)
        return CKR_MECHANISM_INVALID;
    const uint64_t carried = cryptCarry_.GetSize();
    if (!row->pkcs5) {
        if (carried)
            return CKR_DATA_LEN_RANGE;
        *outLength = 0;
        // A call without a buffer is a length query and keeps the operation; one with a buffer
        // finishes it.
        if (out)
            EndCrypt();
        return CKR_OK;
    }
    // Updates leave less than one block: the rest and its padding are one.
    bool answered = false;
    // The answer is one block whatever is carried: 5 bytes get 11 of padding, none get a whole
    // block of it. Settled before the cipher, so a short buffer leaves the carry-over for a retry.
    if (CK_RV rv = CheckOutputLength(out, outLength, k, &answered); rv != CKR_OK || answered)
        return rv;
    SecureBuffer last(k);
    uint32_t pad = 0;
    if (carried)
        std::memcpy(last.data(), cryptCarry_.Peek(0, 0), carried);
    if (carried >= k || !MakePkcs5Padding(last.data() + carried, static_cast<uint32_t>(k), carried, &pad))
        return CKR_GENERAL_ERROR;
    CK_RV rv = CKR_OK;
    CMechanismCopy work(cryptMechanism_.Get(), &rv);
    if (rv != CKR_OK)
        return rv;
    if ((rv = CryptBlocks(k, last.data(), out, k, true, &work)) != CKR_OK)
        return rv;
    *outLength = k;
    EndCrypt();
    return CKR_OK;
}
