/*
 * Runs RSA over data one modulus-length block at a time and prepares the padded blocks for PKCS#1
 * encryption. For encryption, PadRsaPkcsPieces first splits the data into type-2 blocks, whose
 * number RsaPkcsBlockCount gives; RunRsaBlocks then takes whole blocks of k bytes.
 */
#include "session/RsaBlocks.h"

#include "drivers/CTokenBase.h"
#include "objects/CP11Obj_RSAPrvKey.h"
#include "objects/CP11Obj_RSAPubKey.h"
#include "objects/Pkcs1Padding.h"
#include "session/CipherMechanisms.h"

namespace {

// The token type of the banking tokens.
constexpr uint32_t kBankingTokenType = 35;

// Both the class name and the C++ type must match; a null key gives null.
template <typename Key>
Key *KeyOfClass(CP11ObjBase *key, const char *className)
{
    if (!key || key->GetTypeName() != className)
        return nullptr;
    return dynamic_cast<Key *>(key);
}

} // namespace

CK_RV RunRsaBlocks(CP11ObjBase *key, CK_ULONG k, const uint8_t *in, uint8_t *out, CK_ULONG length, bool encrypt,
                   bool stripped, CK_ULONG *lengths)
{
    auto *publicKey = encrypt ? KeyOfClass<CP11Obj_RSAPubKey>(key, kRsaPublicKeyClass) : nullptr;
    auto *privateKey = encrypt ? nullptr : KeyOfClass<CP11Obj_RSAPrvKey>(key, kRsaPrivateKeyClass);
    if (!publicKey && !privateKey)
        return CKR_KEY_HANDLE_INVALID;
    // length must be a multiple of k, since each pass reads k full bytes. On a failure, the blocks
    // before it have already been written to out.
    for (CK_ULONG offset = 0, block = 0; offset < length; offset += k, ++block) {
        CK_ULONG result = k;
        const bool done = publicKey ? publicKey->PublicOperation(in + offset, k, out + offset, &result)
                                    : privateKey->PrivateOperation(in + offset, k, out + offset, &result);
        if (!done || result > k || (!stripped && result != k))
            return CKR_GENERAL_ERROR;
        // A shorter result still starts at its block's offset in out, so the caller needs these
        // lengths to close the gaps.
        if (lengths)
            lengths[block] = result;
    }
    return CKR_OK;
}

bool DecryptsStripped(const CP11ObjBase &key, CTokenBase *token)
{
    return key.IsTokenObject() && token && token->GetTokenType() == kBankingTokenType;
}

// With k = 128 a piece holds 117 bytes: 116 bytes make one block, 117 make two, the second empty,
// and no data still makes one. The test on k keeps k - 11 from wrapping or being a zero divisor.
CK_ULONG RsaPkcsBlockCount(CK_ULONG k, CK_ULONG length) { return k > 11 ? length / (k - 11) + 1 : 0; }

CK_RV PadRsaPkcsPieces(CK_ULONG k, const uint8_t *data, CK_ULONG length, uint8_t *blocks)
{
    const CK_ULONG count = RsaPkcsBlockCount(k, length);
    if (count == 0)
        return CKR_KEY_SIZE_RANGE;
    static const uint8_t kNothing = 0;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ULONG taken = i * (k - 11);
        // For k = 128 and 250 bytes the pieces are 117, 117 and 16.
        const CK_ULONG piece = length - taken < k - 11 ? length - taken : k - 11;
        // An empty piece gets a valid address, as data may be null when length is 0.
        const uint8_t *from = piece ? data + taken : &kNothing;
        if (!Pkcs1PadType2(blocks + i * k, static_cast<uint32_t>(k), from, static_cast<uint32_t>(piece)))
            return CKR_GENERAL_ERROR;
    }
    return CKR_OK;
}
