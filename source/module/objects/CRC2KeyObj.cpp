// The RC2 calls are deprecated in OpenSSL 3 but still its plain key
// schedule and block functions, which need no provider.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "objects/CRC2KeyObj.h"

#include <climits>
#include <cstring>

#include <openssl/rc2.h>

#include "core/SecureBuffer.h"
#include "objects/CP11ObjAttr.h"

namespace {

// Also keeps the cast of the bits to int in CryptInit in range.
constexpr uint64_t kMaxEffectiveBits = 1024;
constexpr CK_ULONG kMaxKeyLength = 128;

// The effective bits the mechanism's parameter gives, or its error.
CK_RV EffectiveBits(const CK_MECHANISM &mechanism, uint64_t *bits)
{
    switch (mechanism.mechanism) {
    case CKM_RC2_ECB: {
        // A whole CK_ULONG: read as half of one, 2^32 + 64 would pass as 64.
        CK_ULONG value = 0;
        if (mechanism.ulParameterLen != sizeof value)
            return CKR_MECHANISM_PARAM_INVALID;
        std::memcpy(&value, mechanism.pParameter, sizeof value);
        *bits = value;
        return CKR_OK;
    }
    case CKM_RC2_CBC:
    case CKM_RC2_CBC_PAD: {
        // Eight bytes of effective bits and then the 8-byte IV. Only the first eight are read
        // here; Cbc gets its IV as an argument.
        if (mechanism.ulParameterLen != 16)
            return CKR_MECHANISM_PARAM_INVALID;
        uint64_t value = 0;
        std::memcpy(&value, mechanism.pParameter, sizeof value);
        *bits = value;
        return CKR_OK;
    }
    default:
        return CKR_MECHANISM_INVALID;
    }
}

} // namespace

// Defined here because sizeof and delete need the full type, which the header only declares. The
// wipe must come before the delete, while the memory is still owned.
void CRC2KeyObj::Wiper::operator()(rc2_key_st *schedule) const
{
    SecureWipe(schedule, sizeof *schedule);
    delete schedule;
}

CRC2KeyObj::CRC2KeyObj(CK_SLOT_ID slotId) : SecretKeyOfType(slotId, "RC2 Object") {}

CRC2KeyObj::~CRC2KeyObj() = default;

CK_RV CRC2KeyObj::CryptInit(const CK_MECHANISM *mechanism)
{
    const CP11ObjAttr *value = nullptr;
    if (CK_RV rv = KeyValueFor(mechanism, &value); rv != CKR_OK)
        return rv;
    // EffectiveBits copies from the parameter without a null check of its own.
    if (!mechanism->pParameter)
        return CKR_MECHANISM_PARAM_INVALID;
    uint64_t bits = 0;
    if (CK_RV rv = EffectiveBits(*mechanism, &bits); rv != CKR_OK)
        return rv;
    // OpenSSL would take 0 and anything above 1024 as 1024 without a word.
    if (bits == 0 || bits > kMaxEffectiveBits)
        return CKR_MECHANISM_PARAM_INVALID;
    if (value->GetValueLen() == 0 || value->GetValueLen() > kMaxKeyLength)
        return CKR_KEY_SIZE_RANGE;
    std::unique_ptr<rc2_key_st, Wiper> schedule(new RC2_KEY());
    // Key length and effective bits are independent: a 16-byte value with 64 effective bits passes
    // 16 and 64, and all 16 bytes still enter the schedule.
    RC2_set_key(schedule.get(), static_cast<int>(value->GetValueLen()), value->GetValue(), static_cast<int>(bits));
    // Reached only after all checks have passed, so a failed call leaves the previous schedule in
    // place. The assignment wipes the old one through Wiper.
    schedule_ = std::move(schedule);
    NewCryptState();
    return CKR_OK;
}

CK_RV CRC2KeyObj::GetBlockSize(const CK_MECHANISM *mechanism, CK_ULONG *size)
{
    if (!mechanism || !size)
        return CKR_ARGUMENTS_BAD;
    *size = 8;
    return CKR_OK;
}

bool CRC2KeyObj::Ecb(const uint8_t *in, size_t length, uint8_t *out, bool encrypt)
{
    if (!schedule_ || length % 8 != 0)
        return false;
    // Blocks are independent: 24 bytes run at offsets 0, 8 and 16. A length of 0 succeeds and
    // writes nothing.
    for (size_t offset = 0; offset < length; offset += 8)
        RC2_ecb_encrypt(in + offset, out + offset, schedule_.get(), encrypt ? RC2_ENCRYPT : RC2_DECRYPT);
    return true;
}

bool CRC2KeyObj::Cbc(const uint8_t *in, size_t length, uint8_t *out, uint8_t iv[8], bool encrypt)
{
    // OpenSSL would fill up a trailing partial block and write all 8 bytes of it, past a buffer of
    // that length, so 20 bytes are refused. The LONG_MAX bound protects the cast to long.
    if (!schedule_ || length % 8 != 0 || length > static_cast<size_t>(LONG_MAX))
        return false;
    RC2_cbc_encrypt(in, out, static_cast<long>(length), schedule_.get(), iv, encrypt ? RC2_ENCRYPT : RC2_DECRYPT);
    return true;
}
