// A created private token key written to the token's key file.
#include <cstring>

#include "drivers/CTokenBase.h"
#include "objects/CP11Obj_RSAPrvKey.h"
#include "objects/IObjectSlot.h"

namespace {

// Must keep the same order as kPrivateParts: WriteRsaKeyToToken walks both arrays with one index,
// so a change in one needs the same change in the other.
constexpr CK_ATTRIBUTE_TYPE kPrivateValues[] = {CKA_PRIVATE_EXPONENT, CKA_PRIME_1,     CKA_PRIME_2,
                                                CKA_EXPONENT_1,       CKA_EXPONENT_2, CKA_COEFFICIENT};
constexpr CK_ULONG kSm2ScalarLength = 32;
constexpr RsaPart kPrivateParts[] = {RsaPart::D, RsaPart::P, RsaPart::Q, RsaPart::DP, RsaPart::DQ, RsaPart::QP};

// The value as an integer of exactly that width: leading zero bytes dropped,
// then zero bytes put in front. False when it is wider.
bool ToWidth(const CP11ObjAttr &attr, CK_ULONG width, SecureBytes *out)
{
    const uint8_t *value = attr.GetValue();
    CK_ULONG length = attr.GetValueLen();
    // Dropping the zeros first makes the width test judge the number and not its encoding: for
    // width 128, a 129-byte value with one leading zero byte fits. An empty or all-zero value ends
    // with length 0 and becomes a block of zeros.
    while (length && *value == 0) {
        ++value;
        --length;
    }
    if (length > width)
        return false;
    out->assign(width, 0);
    if (length)
        std::memcpy(out->data() + (width - length), value, length);
    return true;
}

} // namespace

// Absent attributes are passed over, because this also runs after a failure caused by a missing
// one.
void CP11Obj_RSAPrvKey::EmptyPrivateValues()
{
    for (CK_ATTRIBUTE_TYPE type : kPrivateValues)
        if (CP11ObjAttr *attr = GetAttr(type))
            attr->SetValue(nullptr, 0);
}

// Each type in kPrivateValues must exist, since GetAttr's result is used without a null test;
// WriteRsaKeyToToken checks this beforehand. For a modulus of 256 bytes, the private exponent
// becomes 256 bytes long and the other values 128.
CK_RV CP11Obj_RSAPrvKey::FixPrivateWidths(CK_ULONG modulusLength)
{
    // The token reads the private exponent at the modulus length and each
    // CRT value at half of it, without lengths.
    for (CK_ATTRIBUTE_TYPE type : kPrivateValues) {
        CP11ObjAttr *attr = GetAttr(type);
        // An empty value stays empty, so that a part the caller left out does not turn into the
        // number zero.
        if (attr->GetValueLen() == 0)
            continue;
        SecureBytes fixed;
        if (!ToWidth(*attr, type == CKA_PRIVATE_EXPONENT ? modulusLength : modulusLength / 2, &fixed))
            return CKR_TEMPLATE_INCONSISTENT;
        CK_RV rv = attr->SetValue(fixed.data(), fixed.size());
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

// Makes D the inverse of E modulo (P-1)(Q-1), so N, E, P and Q must already be in the context. The
// result can differ from the caller's D and still be right: P = 5, Q = 11 and E = 3 give D = 27
// modulo 40, though 7 works too.
CK_RV CP11Obj_RSAPrvKey::RecomputePrivateExponent(CK_ULONG modulusLength)
{
    mbedtls_rsa_context *rsa = GetRsaContext();
    mbedtls_mpi p1, q1, phi;
    mbedtls_mpi_init(&p1);
    mbedtls_mpi_init(&q1);
    mbedtls_mpi_init(&phi);
    // The chain stops at the first failure, and its last step checks the new D against the rest of
    // the key. The three temporaries are freed either way; P-1, Q-1 and their product would reveal
    // the key, and mbedtls_mpi_free clears them.
    bool ok = mbedtls_mpi_sub_int(&p1, &rsa->P, 1) == 0 && mbedtls_mpi_sub_int(&q1, &rsa->Q, 1) == 0 &&
              mbedtls_mpi_mul_mpi(&phi, &p1, &q1) == 0 && mbedtls_mpi_inv_mod(&rsa->D, &rsa->E, &phi) == 0 &&
              mbedtls_rsa_check_privkey(rsa) == 0;
    mbedtls_mpi_free(&p1);
    mbedtls_mpi_free(&q1);
    mbedtls_mpi_free(&phi);
    if (!ok)
        return CKR_TEMPLATE_INCONSISTENT;
    SecureBytes d(modulusLength, 0);
    // The number is written with zero bytes in front to fill the buffer, so the exponent keeps the
    // width the token reads.
    if (mbedtls_mpi_write_binary(&rsa->D, d.data(), d.size()) != 0)
        return CKR_TEMPLATE_INCONSISTENT;
    return SetAttributeValue(CKA_PRIVATE_EXPONENT, d.data(), d.size());
}

// Each step runs only while rv is CKR_OK, so a failure falls through to the clean-up at the end;
// an early return would leave private values behind. N and E are loaded first because the modulus
// length sets the widths, and the widths are fixed before the private parts are loaded.
CK_RV CP11Obj_RSAPrvKey::WriteRsaKeyToToken()
{
    CK_RV rv = CKR_OK;
    if (!HasValue(CKA_MODULUS) || !HasValue(CKA_PUBLIC_EXPONENT))
        rv = CKR_TEMPLATE_INCONSISTENT;
    // Only presence is required here; an attribute may be there and still be empty.
    for (CK_ATTRIBUTE_TYPE type : kPrivateValues)
        if (!GetAttr(type))
            rv = CKR_TEMPLATE_INCONSISTENT;
    if (rv == CKR_OK)
        rv = SetModulusFromAttr();
    if (rv == CKR_OK)
        rv = SetExponentFromAttr();
    const CK_ULONG k = rv == CKR_OK ? GetModulusLength() : 0;
    if (rv == CKR_OK)
        rv = FixPrivateWidths(k);
    for (size_t i = 0; rv == CKR_OK && i < sizeof kPrivateParts / sizeof kPrivateParts[0]; ++i)
        if (HasValue(kPrivateValues[i]))
            rv = SetPartFromAttr(kPrivateParts[i]) == CKR_OK ? CKR_OK : CKR_HOST_MEMORY;
    // The key check and the new exponent need the five CRT values; when one is missing, the
    // exponent goes to the token as the caller gave it, apart from its width.
    bool crt = true;
    for (CK_ATTRIBUTE_TYPE type : {CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT})
        crt = crt && HasValue(type);
    // A key the library accepts gets its private exponent made again; one it
    // does not is handed over as it came.
    if (rv == CKR_OK && crt && mbedtls_rsa_check_privkey(GetRsaContext()) == 0)
        rv = RecomputePrivateExponent(k);

    IObjectSlot *slot = rv == CKR_OK ? Slot() : nullptr;
    if (rv == CKR_OK && !slot)
        rv = CKR_GENERAL_ERROR;
    CTokenBase *token = slot ? slot->GetToken() : nullptr;
    if (rv == CKR_OK && !token)
        rv = CKR_TOKEN_NOT_PRESENT;
    uint8_t index = kNoKeyFile;
    if (rv == CKR_OK)
        rv = ChooseKeyFile(*slot, false, &index);
    if (rv == CKR_OK) {
        SecureBytes n, e;
        if (!GetModulusBytes(&n) || !GetExponentBytes(&e)) {
            rv = CKR_HOST_MEMORY;
        } else {
            // The pointers are fetched only now, so they see the recomputed exponent, and they
            // lead into the attributes, so these may be emptied only after the import. The size is
            // passed in bits: k = 256 gives 2048.
            auto value = [this](CK_ATTRIBUTE_TYPE type) { return GetAttr(type)->GetValue(); };
            rv = token->ImportRsaPrivateKey(index, e.data(), e.size(), 8 * k, n.data(), value(CKA_PRIVATE_EXPONENT),
                                            value(CKA_PRIME_1), value(CKA_PRIME_2), value(CKA_EXPONENT_1),
                                            value(CKA_EXPONENT_2), value(CKA_COEFFICIENT));
        }
    }
    // No private value stays in the object, its record or its context.
    EmptyPrivateValues();
    ResetContext();
    return rv;
}

// An SM2 key uses the RSA attribute types: CKA_MODULUS holds the public point and
// CKA_PRIVATE_EXPONENT the scalar.
CK_RV CP11Obj_RSAPrvKey::WriteSm2KeyToToken()
{
    CK_RV rv = CKR_OK;
    const CP11ObjAttr *point = GetAttr(CKA_MODULUS);
    const CP11ObjAttr *value = GetAttr(CKA_PRIVATE_EXPONENT);
    if (!HasValue(CKA_MODULUS) || !value)
        rv = CKR_TEMPLATE_INCONSISTENT;
    // The token's records hold exactly 04 || X || Y and a 32-byte scalar.
    else if (!HasSm2Point())
        rv = CKR_ATTRIBUTE_VALUE_INVALID;
    SecureBytes scalar;
    // A shorter scalar is padded to 32 bytes and a longer one passes if the excess is leading
    // zeros. Zero is refused because it is not a valid SM2 private key.
    if (rv == CKR_OK &&
        (!ToWidth(*value, kSm2ScalarLength, &scalar) || scalar == SecureBytes(kSm2ScalarLength, 0)))
        rv = CKR_ATTRIBUTE_VALUE_INVALID;
    IObjectSlot *slot = rv == CKR_OK ? Slot() : nullptr;
    if (rv == CKR_OK && !slot)
        rv = CKR_SLOT_ID_INVALID;
    CTokenBase *token = slot ? slot->GetToken() : nullptr;
    if (rv == CKR_OK && !token)
        rv = CKR_DEVICE_REMOVED;
    uint8_t index = kNoKeyFile;
    if (rv == CKR_OK)
        rv = ChooseKeyFile(*slot, true, &index);
    if (rv == CKR_OK)
        rv = token->ImportSm2PrivateKey(index, scalar.data(), scalar.size());
    // The public half goes to the same index, and only after the private half was accepted.
    if (rv == CKR_OK)
        rv = token->ImportSm2PublicKey(index, point->GetValue(), point->GetValueLen());
    EmptyPrivateValues();
    return rv;
}
