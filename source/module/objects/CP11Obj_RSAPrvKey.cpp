/*
 * Runs private key operations either on the token, where the key file index names the key, or in
 * software with an mbedtls context; IsTokenObject decides which. SignPkcs1 and
 * PrivateOperationPadded build a block of modulus length and pass it to RunBlock, which makes that
 * choice. PrivateOperation sends a token key's input straight to the token and uses RunBlock for
 * session keys. Session keys fill their context from the attributes on first use.
 * SignWithTokenHash and DecryptSm2 serve token keys only and return the token's own result code.
 */
#include "objects/CP11Obj_RSAPrvKey.h"

#include <cstring>

#include "drivers/CTokenBase.h"
#include "objects/DefaultAttributeTemplate.h"
#include "objects/Pkcs1Padding.h"

namespace {

using namespace DefaultAttributeTemplate;

constexpr CK_OBJECT_CLASS kClass = CKO_PRIVATE_KEY;
constexpr CK_KEY_TYPE kKeyType = CKK_RSA;
// The template row takes the address of its value, so the constant needs an object of its own
// here.
constexpr uint8_t kNoFile = CP11AsymKeyObj::kNoKeyFile;

const CK_ATTRIBUTE kTemplate[] = {
    Row(CKA_CLASS, &kClass, sizeof kClass),
    Bool(CKA_TOKEN, false),
    Bool(CKA_PRIVATE, true),
    Bool(CKA_MODIFIABLE, true),
    Empty(CKA_LABEL),
    Row(CKA_KEY_TYPE, &kKeyType, sizeof kKeyType),
    Empty(CKA_ID),
    Empty(CKA_START_DATE),
    Empty(CKA_END_DATE),
    Bool(CKA_DERIVE, false),
    Bool(CKA_LOCAL, false),
    Empty(CKA_SUBJECT),
    Bool(CKA_SENSITIVE, true),
    Bool(CKA_DECRYPT, true),
    Bool(CKA_SIGN, true),
    Bool(CKA_SIGN_RECOVER, true),
    Bool(CKA_UNWRAP, true),
    Bool(CKA_EXTRACTABLE, false),
    Bool(CKA_ALWAYS_SENSITIVE, true),
    Bool(CKA_NEVER_EXTRACTABLE, true),
    Empty(CKA_MODULUS),
    Empty(CKA_PUBLIC_EXPONENT),
    Empty(CKA_PRIVATE_EXPONENT),
    Empty(CKA_PRIME_1),
    Empty(CKA_PRIME_2),
    Empty(CKA_EXPONENT_1),
    Empty(CKA_EXPONENT_2),
    Empty(CKA_COEFFICIENT),
    Empty(CKA_CONTAINER_NAME),
    Row(CKA_KEY_FILE_INDEX, &kNoFile, sizeof kNoFile),
};

const CK_ATTRIBUTE kOptional[] = {
    Bool(CKA_ALWAYS_AUTHENTICATE, false),
    Bool(CKA_WRAP_WITH_TRUSTED, false),
    Empty(CKA_UNWRAP_TEMPLATE),
};

} // namespace

CP11Obj_RSAPrvKey::CP11Obj_RSAPrvKey(CK_SLOT_ID slotId, uint8_t keyFileIndex) : CP11AsymKeyObj(slotId, keyFileIndex)
{
    SetTypeName("RSA Private Key Object");
    AddOptionalAttributes(kOptional, sizeof kOptional / sizeof kOptional[0]);
}

CK_RV CP11Obj_RSAPrvKey::InitDefaultAttributes()
{
    return AddAttributes(kTemplate, sizeof kTemplate / sizeof kTemplate[0]);
}

// A nonzero D is the mark of a fully loaded context; N and E alone do not count, and all eight
// parts are then loaded again.
bool CP11Obj_RSAPrvKey::HasSessionContext()
{
    // GetModulusLength may have loaded N and E alone.
    if (!ContextEmpty() && mbedtls_mpi_cmp_int(&GetRsaContext()->D, 0) != 0)
        return true;
    for (RsaPart part : {RsaPart::N, RsaPart::E, RsaPart::D, RsaPart::P, RsaPart::Q, RsaPart::DP, RsaPart::DQ,
                         RsaPart::QP}) {
        if (SetPartFromAttr(part) != CKR_OK) {
            // Without the reset, a failure at P or later would leave D set, and the next call
            // would take the half-filled context for a complete one.
            ResetContext();
            return false;
        }
    }
    return true;
}

bool CP11Obj_RSAPrvKey::RunBlock(const uint8_t *block, CK_ULONG k, uint8_t *out, CK_ULONG *outLength)
{
    if (IsTokenObject()) {
        CTokenBase *token = Token();
        return token && token->RsaPrivateOperation(GetKeyFileIndex(), block, k, out, outLength) == CKR_OK;
    }
    // For a session key *outLength is read as the room first and changed only on success: with k =
    // 256, room for 255 bytes fails before anything is computed.
    if (!out || *outLength < k || !HasSessionContext() || !RunPrivate(block, k, out))
        return false;
    *outLength = k;
    return true;
}

bool CP11Obj_RSAPrvKey::PrivateOperation(const uint8_t *in, CK_ULONG length, uint8_t *out, CK_ULONG *outLength)
{
    CTokenBase *token = Token();
    if (!outLength || !token)
        return false;
    // Only this raw path asks whether the token has CKM_RSA_X_509 in hardware; RunBlock sends a
    // token key's block without asking.
    if (IsTokenObject())
        return token->IsMechanismInHardware(CKM_RSA_X_509) &&
               token->RsaPrivateOperation(GetKeyFileIndex(), in, length, out, outLength) == CKR_OK;
    if (!HasSessionContext())
        return false;
    return RunBlock(in, length, out, outLength);
}

bool CP11Obj_RSAPrvKey::SignPkcs1(const uint8_t *data, CK_ULONG length, uint8_t *out, CK_ULONG *outLength)
{
    // Null data is accepted only with length 0.
    if (!outLength || !Token() || (!data && length))
        return false;
    // Token keys are padded here too: the drivers' own padded operation
    // signs nothing.
    if (!IsTokenObject() && !HasSessionContext())
        return false;
    const CK_ULONG k = GetModulusLength();
    // Bounded before the padding's 32-bit length sees it.
    if (k == 0 || k > kMaxModulusLength || length > k)
        return false;
    SecureBytes block(k, 0);
    // A type 1 block is 00 01, a run of FF bytes, 00 and then the data: with k = 256 and a 51-byte
    // DigestInfo, 202 bytes are FF.
    if (!FillPkcs1Type1Block(block.data(), static_cast<uint32_t>(k), data, static_cast<int32_t>(length)))
        return false;
    return RunBlock(block.data(), k, out, outLength);
}

bool CP11Obj_RSAPrvKey::PrivateOperationPadded(const uint8_t *data, CK_ULONG length, uint8_t *out,
                                               CK_ULONG *outLength)
{
    if (!outLength || !Token() || (!data && length))
        return false;
    if (!IsTokenObject() && !HasSessionContext())
        return false;
    const CK_ULONG k = GetModulusLength();
    if (k == 0 || k > kMaxModulusLength || length > k)
        return false;
    SecureBytes block(k, 0);
    // The zero bytes in front leave the data's value as a big-endian number unchanged: with k =
    // 256, 20 bytes start at offset 236. With length 0 the copy is skipped, as data may be null.
    if (length)
        std::memcpy(block.data() + (k - length), data, length);
    return RunBlock(block.data(), k, out, outLength);
}

CK_RV CP11Obj_RSAPrvKey::SignWithTokenHash(const CK_MECHANISM *mechanism, const uint8_t *data, CK_ULONG length,
                                           uint8_t *out, CK_ULONG *outLength)
{
    if (!outLength)
        return CKR_ARGUMENTS_BAD;
    CTokenBase *token = Token();
    if (!token)
        return CKR_DEVICE_REMOVED;
    // A session key has no key file to sign with.
    if (!IsTokenObject())
        return CKR_KEY_HANDLE_INVALID;
    return token->Sign(mechanism, GetKeyFileIndex(), GetModulusLength(), data, length, out, outLength, true);
}

CK_RV CP11Obj_RSAPrvKey::DecryptSm2(const uint8_t *in, CK_ULONG length, uint8_t *out, CK_ULONG *outLength)
{
    // The out pointer is not tested here; it goes to the token as the caller gave it.
    if (!in || !outLength)
        return CKR_DATA_INVALID;
    CTokenBase *token = Token();
    if (!token)
        return CKR_DEVICE_REMOVED;
    if (!IsTokenObject())
        return CKR_KEY_HANDLE_INVALID;
    return token->Sm2Decrypt(GetKeyFileIndex(), in, length, out, outLength);
}
