// The RSA and SM2 rows of encryption and decryption: single-part only, on
// whole modulus-length blocks.
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "core/SecureBuffer.h"
#include "p11/QXCSP11Env.h"
#include "objects/CP11Obj_RSAPrvKey.h"
#include "objects/Pkcs1Padding.h"
#include "session/CSession.h"
#include "session/CipherMechanisms.h"
#include "session/OutputLength.h"
#include "session/RsaBlocks.h"
#include "slots/CSlot.h"

// Raw blocks go to the key as given; for CKM_RSA_PKCS the data is first padded into n bytes of
// whole k-byte blocks. EndCrypt is reached only after success, so a size query returns before it
// and the caller can repeat the call. k must not be zero, as the raw branch divides by it.
CK_RV CSession::EncryptRsa(CK_MECHANISM_TYPE type, CK_ULONG k, const uint8_t *data, CK_ULONG length, uint8_t *out,
                           CK_ULONG *outLength)
{
    const bool pkcs = type == CKM_RSA_PKCS;
    CK_ULONG n = length;
    if (pkcs) {
        const CK_ULONG blocks = RsaPkcsBlockCount(k, length);
        // This bound keeps blocks * k from wrapping, which would give a padded buffer smaller than
        // its pieces. The test for zero blocks comes first, so a k that holds no data never
        // reaches the division.
        if (blocks == 0 || blocks > ULONG_MAX / k)
            return CKR_KEY_SIZE_RANGE;
        n = blocks * k;
    } else if (length % k != 0 || length == 0) {
        *outLength = 0;
        // With k = 256, 512 bytes go on as two blocks and 300 are refused; empty raw input
        // succeeds with no output.
        return length ? CKR_DATA_LEN_RANGE : CKR_OK;
    }
    bool done = false;
    if (CK_RV rv = CheckOutputLength(out, outLength, n, &done); rv != CKR_OK || done)
        return rv;
    // This buffer has to outlive RunRsaBlocks, since in points into it for CKM_RSA_PKCS.
    SecureBuffer padded;
    const uint8_t *in = data;
    if (pkcs) {
        try {
            padded.resize(n);
        } catch (const std::bad_alloc &) {
            return CKR_HOST_MEMORY;
        }
        if (CK_RV rv = PadRsaPkcsPieces(k, data, length, padded.data()); rv != CKR_OK)
            return rv;
        in = padded.data();
    }
    if (CK_RV rv = RunRsaBlocks(cryptKey_.get(), k, in, out, n, true, false, nullptr); rv != CKR_OK)
        return rv;
    *outLength = n;
    EndCrypt();
    return CKR_OK;
}

// The plaintext length is known only after unpadding, so even a size query decrypts everything
// first. The caller's buffer is written only once all blocks have passed and the length fits.
CK_RV CSession::DecryptRsa(CK_MECHANISM_TYPE type, CK_ULONG k, const uint8_t *data, CK_ULONG length, uint8_t *out,
                           CK_ULONG *outLength)
{
    const bool pkcs = type == CKM_RSA_PKCS;
    // A banking token key's driver hands back the plaintext itself.
    const bool stripped = pkcs && DecryptsStripped(*cryptKey_, GetToken());
    SecureBuffer blocks, plain;
    std::vector<CK_ULONG> lengths;
    try {
        blocks.resize(length);
        plain.resize(length);
        lengths.resize(length / k);
    } catch (const std::bad_alloc &) {
        return CKR_HOST_MEMORY;
    }
    if (CK_RV rv = RunRsaBlocks(cryptKey_.get(), k, data, blocks.data(), length, false, stripped, lengths.data());
        rv != CKR_OK)
        return rv;
    CK_ULONG result = 0;
    for (CK_ULONG i = 0; i < lengths.size(); ++i) {
        // Blocks lie k bytes apart in the source but are packed in plain. With k = 256 and pieces
        // of 100 and 50 bytes, reads start at 0 and 256, writes at 0 and 100, and result ends at
        // 150.
        const uint8_t *block = blocks.data() + i * k;
        if (!pkcs || stripped) {
            std::memcpy(plain.data() + result, block, lengths[i]);
            result += lengths[i];
            continue;
        }
        // The unpadding starts behind the leading 00, hence block + 1 and k - 1; that first byte
        // is tested separately below.
        const int piece = Pkcs1UnpadType2(plain.data() + result, static_cast<int32_t>(k), block + 1,
                                          static_cast<uint32_t>(k - 1), static_cast<int32_t>(k));
        if (piece < 0 || block[0] != 0)
            return CKR_DATA_LEN_RANGE;
        result += static_cast<CK_ULONG>(piece);
    }
    bool done = false;
    if (CK_RV rv = CheckOutputLength(out, outLength, result, &done); rv != CKR_OK || done)
        return rv;
    std::memcpy(out, plain.data(), result);
    *outLength = result;
    EndCrypt();
    return CKR_OK;
}

CK_RV CSession::DecryptSm2ByHandle(CK_SLOT_ID slotId, CK_OBJECT_HANDLE key, const uint8_t *in, CK_ULONG length,
                                   uint8_t *out, CK_ULONG *outLength)
{
    CSlot *slot = QXCSP11Env::Instance()->GetSlotManager()->GetSlot(slotId);
    if (!slot)
        return CKR_SESSION_HANDLE_INVALID;
    std::shared_ptr<CP11ObjBase> object = slot->FindObject(key);
    if (!object)
        return CKR_OBJECT_HANDLE_INVALID;
    // A handle freed with its key goes to the next key made: the set-up's
    // own key decrypts, or none.
    if (object != cryptKey_)
        return CKR_KEY_HANDLE_INVALID;
    // Both the type name and the cast have to match. The local shared_ptr keeps the key alive for
    // the whole decryption.
    auto *privateKey = object->GetTypeName() == kRsaPrivateKeyClass ? dynamic_cast<CP11Obj_RSAPrvKey *>(object.get())
                                                                     : nullptr;
    if (!privateKey)
        return CKR_KEY_HANDLE_INVALID;
    return privateKey->DecryptSm2(in, length, out, outLength);
}
