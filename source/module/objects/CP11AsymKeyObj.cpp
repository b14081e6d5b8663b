/*
 * Keeps an asymmetric key in two forms: its PKCS#11 attributes, and an mbed TLS RSA context whose
 * numbers are read from those attributes or generated. CryptInit decides whether the context has
 * to be loaded, and RunPublic and RunPrivate then compute with it, taking operationLock_ around
 * the shared numbers. Template changes pass through SetAttributesAndStore, which sends RSA and SM2
 * token keys on to be written; ChooseKeyFile finds the key file and records its index. An SM2 key
 * keeps its public point in CKA_MODULUS, which is why code for both kinds reads that attribute.
 */
#include "objects/CP11AsymKeyObj.h"

#include "drivers/CTokenBase.h"
#include "objects/ContainerName.h"
#include "objects/IntegerAttributes.h"
#include "objects/KeySpec.h"
#include "objects/ObjectSlotResolver.h"
#include "objects/RandomFill.h"

namespace {

constexpr int kSoftExponent = 65537;
// The largest key the software generation makes.
constexpr CK_ULONG kMaxSoftBits = 4096;

// The key material lives in the key file; these are derived again on loading.
bool IsKeyRecordLeftOut(CK_ATTRIBUTE_TYPE type)
{
    switch (type) {
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_MODULUS:
    case CKA_MODULUS_BITS:
    case CKA_PUBLIC_EXPONENT:
    case CKA_PRIVATE_EXPONENT:
    case CKA_PRIME_1:
    case CKA_PRIME_2:
    case CKA_EXPONENT_1:
    case CKA_EXPONENT_2:
    case CKA_COEFFICIENT:
    case CKA_CONTAINER_NAME:
    case CKA_TRUSTED:
        return true;
    default:
        return false;
    }
}

} // namespace

CP11AsymKeyObj::CP11AsymKeyObj(CK_SLOT_ID slotId, uint8_t keyFileIndex)
    : CKeyObject(slotId), keyFileIndex_(keyFileIndex)
{
    mbedtls_rsa_init(&rsa_, MBEDTLS_RSA_PKCS_V15, 0);
}

// mbedtls_rsa_free zeroes every number of the context.
CP11AsymKeyObj::~CP11AsymKeyObj() { mbedtls_rsa_free(&rsa_); }

// N and the length are zero afterwards, so ContextEmpty is true and the next GetModulusLength
// reads the attributes again.
void CP11AsymKeyObj::ResetContext()
{
    mbedtls_rsa_free(&rsa_);
    mbedtls_rsa_init(&rsa_, MBEDTLS_RSA_PKCS_V15, 0);
}

void CP11AsymKeyObj::SetKeyFileIndex(uint8_t index)
{
    keyFileIndex_ = index;
    CP11ObjAttr *attr = GetAttr(CKA_KEY_FILE_INDEX);
    if (!attr || index >= kNoKeyFile)
        return;
    // The attribute takes the index only while its first byte still says that there is no key
    // file; an index recorded earlier is kept, though keyFileIndex_ has already changed.
    if (attr->GetValueLen() >= 1 && attr->GetValue()[0] == kNoKeyFile)
        attr->SetValue(&index, 1);
}

uint32_t CP11AsymKeyObj::GetKeySpec() const { return KeySpecOf(*this); }

bool CP11AsymKeyObj::Serialise(const uint8_t **data, CK_ULONG *length, int flag)
{
    (void)flag;
    static const RecordRules kKeyRecord = {IsKeyRecordLeftOut, IsKeyRecordIntegerType};
    return SerialiseWith(kKeyRecord, data, length);
}

bool CP11AsymKeyObj::IsPublicKeyClass() const
{
    const CP11ObjAttr *cls = GetAttr(CKA_CLASS);
    return cls && cls->GetULong() == CKO_PUBLIC_KEY;
}

bool CP11AsymKeyObj::HasValue(CK_ATTRIBUTE_TYPE type) const
{
    const CP11ObjAttr *attr = GetAttr(type);
    return attr && attr->GetValueLen() > 0;
}

bool CP11AsymKeyObj::HasSm2Point() const
{
    // The record's tag fixes the length; the token reads X || Y after the 04.
    constexpr CK_ULONG kPointLength = 65;
    const CP11ObjAttr *point = GetAttr(CKA_MODULUS);
    // One tag byte and two 32-byte coordinates make the 65.
    return point && point->GetValueLen() == kPointLength && point->GetValue()[0] == 0x04;
}

IObjectSlot *CP11AsymKeyObj::Slot() const { return FindObjectSlot(GetSlotId()); }

CTokenBase *CP11AsymKeyObj::Token() const
{
    IObjectSlot *slot = Slot();
    return slot ? slot->GetToken() : nullptr;
}

CK_RV CP11AsymKeyObj::MakeContainerName()
{
    CP11ObjAttr *name = GetAttr(CKA_CONTAINER_NAME);
    if (!name)
        return CKR_TEMPLATE_INCOMPLETE;
    // A value of 0 or 1 bytes counts as unset; a longer one is a name already given and is kept.
    // Otherwise the name is derived from CKA_ID, which therefore must not be empty.
    if (name->GetValueLen() > 1)
        return CKR_OK;
    const CP11ObjAttr *id = GetAttr(CKA_ID);
    if (!id || id->GetValueLen() == 0)
        return CKR_TEMPLATE_INCOMPLETE;
    uint8_t derived[kContainerNameLength];
    if (!DeriveContainerName(id->GetValue(), static_cast<uint32_t>(id->GetValueLen()), derived))
        return CKR_GENERAL_ERROR;
    return name->SetValue(derived, sizeof derived);
}

CK_RV CP11AsymKeyObj::SetAttributesAndStore(const CK_ATTRIBUTE *pTemplate, CK_ULONG count)
{
    CK_RV rv = SetAttributes(pTemplate, count);
    if (rv != CKR_OK)
        return rv;
    RefreshFlags();
    // A session object is finished once its attributes are set. A token object goes on to the
    // writer for its key type, so a missing or empty CKA_KEY_TYPE is an error from here on.
    if (!IsTokenObject())
        return CKR_OK;
    const CP11ObjAttr *keyType = GetAttr(CKA_KEY_TYPE);
    if (!keyType || keyType->GetValueLen() == 0)
        return CKR_DATA_INVALID;
    switch (keyType->GetULong()) {
    case CKK_RSA:
        return WriteRsaKeyToToken();
    case CKK_SM2:
        return WriteSm2KeyToToken();
    default:
        return CKR_OK;
    }
}

// CKA_MODULUS must be present, since both branches dereference it. An RSA key goes to the file
// that already has its modulus, which brings the two halves of a pair together, and to a free file
// when that search fails.
CK_RV CP11AsymKeyObj::ChooseKeyFile(IObjectSlot &slot, bool sm2, uint8_t *index)
{
    const CP11ObjAttr *modulus = GetAttr(CKA_MODULUS);
    CK_RV rv;
    if (!sm2) {
        rv = slot.FindRsaKeyIndexByModulus(modulus->GetValue(), modulus->GetValueLen(), index);
        if (rv != CKR_OK)
            rv = slot.FindFreeRsaKeyIndex(index);
    } else {
        rv = FindSm2KeyFile(slot, index);
    }
    if (rv == CKR_OK)
        SetKeyFileIndex(*index);
    return rv;
}

CK_RV CP11AsymKeyObj::FindSm2KeyFile(IObjectSlot &slot, uint8_t *index)
{
    const CP11ObjAttr *modulus = GetAttr(CKA_MODULUS);
    // The other half of an SM2 pair already on the token names the file.
    bool found = false;
    slot.VisitObjects([&](CP11ObjBase &object) {
        auto *key = dynamic_cast<CP11AsymKeyObj *>(&object);
        const CP11ObjAttr *type = object.GetAttr(CKA_KEY_TYPE);
        const CP11ObjAttr *other = object.GetAttr(CKA_MODULUS);
        // A match is another token object of either SM2 key type that has a key file and the same
        // point. The null tests stand first because the later terms dereference key, type and
        // other.
        if (!key || key == this || !object.IsTokenObject() || !type || !other ||
            (type->GetULong() != CKK_SM2 && type->GetULong() != CKK_VENDOR_SM2) ||
            key->GetKeyFileIndex() == kNoKeyFile || !other->Equals(*modulus))
            return true;
        *index = key->GetKeyFileIndex();
        found = true;
        return false;
    });
    return found ? CKR_OK : slot.FindFreeSm2KeyIndex(index);
}

CK_ATTRIBUTE_TYPE CP11AsymKeyObj::AttributeOf(RsaPart part)
{
    switch (part) {
    case RsaPart::N:
        return CKA_MODULUS;
    case RsaPart::E:
        return CKA_PUBLIC_EXPONENT;
    case RsaPart::D:
        return CKA_PRIVATE_EXPONENT;
    case RsaPart::P:
        return CKA_PRIME_1;
    case RsaPart::Q:
        return CKA_PRIME_2;
    case RsaPart::DP:
        return CKA_EXPONENT_1;
    case RsaPart::DQ:
        return CKA_EXPONENT_2;
    case RsaPart::QP:
        return CKA_COEFFICIENT;
    }
    return CKA_MODULUS;
}

mbedtls_mpi *CP11AsymKeyObj::PartOf(RsaPart part)
{
    // The object itself is not const here, so the const lookup can be shared and its result cast
    // back.
    return const_cast<mbedtls_mpi *>(static_cast<const CP11AsymKeyObj *>(this)->PartOf(part));
}

const mbedtls_mpi *CP11AsymKeyObj::PartOf(RsaPart part) const
{
    switch (part) {
    case RsaPart::N:
        return &rsa_.N;
    case RsaPart::E:
        return &rsa_.E;
    case RsaPart::D:
        return &rsa_.D;
    case RsaPart::P:
        return &rsa_.P;
    case RsaPart::Q:
        return &rsa_.Q;
    case RsaPart::DP:
        return &rsa_.DP;
    case RsaPart::DQ:
        return &rsa_.DQ;
    case RsaPart::QP:
        return &rsa_.QP;
    }
    return &rsa_.N;
}

CK_RV CP11AsymKeyObj::SetPartFromAttr(RsaPart part)
{
    const CP11ObjAttr *attr = GetAttr(AttributeOf(part));
    if (!attr)
        return CKR_GENERAL_ERROR;
    mbedtls_mpi *number = PartOf(part);
    // The attribute bytes are read as a big-endian number, so leading zero bytes do not change the
    // value.
    if (mbedtls_mpi_read_binary(number, attr->GetValue(), attr->GetValueLen()) != 0)
        return CKR_HOST_MEMORY;
    // Values the library derived from the old numbers (Montgomery constants,
    // blinding pair) no longer hold.
    mbedtls_mpi_free(&rsa_.RN);
    mbedtls_mpi_free(&rsa_.RP);
    mbedtls_mpi_free(&rsa_.RQ);
    mbedtls_mpi_free(&rsa_.Vi);
    mbedtls_mpi_free(&rsa_.Vf);
    if (part != RsaPart::N)
        return CKR_OK;
    // The length comes from the number, not the attribute: 257 bytes starting with 00 and then a
    // nonzero byte give 256. The library takes this as its block size.
    rsa_.len = mbedtls_mpi_size(number);
    if (rsa_.len > kMaxModulusLength) {
        // An oversized modulus empties the whole context, including parts loaded before it, so
        // that it cannot be taken for a loaded key.
        ResetContext();
        return CKR_KEY_SIZE_RANGE;
    }
    return CKR_OK;
}

CK_RV CP11AsymKeyObj::SetModulusFromAttr() { return SetPartFromAttr(RsaPart::N); }

CK_RV CP11AsymKeyObj::SetExponentFromAttr() { return SetPartFromAttr(RsaPart::E); }

bool CP11AsymKeyObj::GetPartBytes(RsaPart part, SecureBytes *out) const
{
    const mbedtls_mpi *number = PartOf(part);
    // The buffer gets the shortest length that holds the number: 65537 gives the three bytes 01 00
    // 01, and zero gives an empty buffer.
    out->assign(mbedtls_mpi_size(number), 0);
    return mbedtls_mpi_write_binary(number, out->data(), out->size()) == 0;
}

bool CP11AsymKeyObj::ContextEmpty() const { return mbedtls_mpi_cmp_int(&rsa_.N, 0) == 0; }

CK_ULONG CP11AsymKeyObj::GetModulusLength()
{
    // Loads N and E on first use; a context that already has a modulus answers without looking at
    // the attributes. The result is in bytes, and 0 means there is no usable modulus, which
    // RunPublic refuses.
    if (ContextEmpty()) {
        if (!GetAttr(CKA_MODULUS) || !GetAttr(CKA_PUBLIC_EXPONENT))
            return 0;
        if (SetModulusFromAttr() != CKR_OK || SetExponentFromAttr() != CKR_OK)
            return 0;
    }
    return rsa_.len;
}

bool CP11AsymKeyObj::GenerateSoftKey(CK_ULONG modulusBits)
{
    ResetContext();
    if (modulusBits > kMaxSoftBits ||
        mbedtls_rsa_gen_key(&rsa_, RandomFillForMbedtls, nullptr, static_cast<unsigned>(modulusBits),
                            kSoftExponent) != 0) {
        // A failed generation may leave some numbers set, so the context is emptied again and
        // ContextEmpty stays truthful. 4096 bits are still accepted, 4097 are not.
        ResetContext();
        return false;
    }
    return true;
}

CK_RV CP11AsymKeyObj::CryptInit(const CK_MECHANISM *mechanism)
{
    if (!mechanism)
        return CKR_ARGUMENTS_BAD;
    if (mechanism->mechanism != CKM_RSA_PKCS && mechanism->mechanism != CKM_RSA_X_509 &&
        mechanism->mechanism != CKM_SM2_CRYPT)
        return CKR_MECHANISM_INVALID;
    auto load = [this](RsaPart part) {
        CK_RV rv = SetPartFromAttr(part);
        // Only the size error keeps its own code; a missing attribute or a failed read becomes
        // CKR_GENERAL_ERROR.
        return rv == CKR_KEY_SIZE_RANGE || rv == CKR_OK ? rv : CKR_GENERAL_ERROR;
    };
    // Public-key RSA always runs in software, token keys included.
    if (IsPublicKeyClass()) {
        CK_RV rv = load(RsaPart::N);
        return rv == CKR_OK ? load(RsaPart::E) : rv;
    }
    if (IsTokenObject()) {
        CTokenBase *token = Token();
        // A token that does RSA itself needs no numbers in the context. The question is put for
        // CKM_RSA_PKCS whichever mechanism was asked for; if the answer is no, the private key is
        // loaded below for software use.
        if (!token || token->IsMechanismInHardware(CKM_RSA_PKCS))
            return CKR_OK;
    } else if (!ContextEmpty()) {
        // A session key keeps the context it was generated or loaded with.
        return CKR_OK;
    }
    // N goes first because an oversized modulus resets the context and ends the loop before the
    // private numbers are read. Each of the eight attributes has to exist, the CRT values
    // included.
    for (RsaPart part : {RsaPart::N, RsaPart::E, RsaPart::D, RsaPart::P, RsaPart::Q, RsaPart::DP, RsaPart::DQ,
                         RsaPart::QP}) {
        CK_RV rv = load(part);
        if (rv != CKR_OK)
            return rv;
    }
    return CKR_OK;
}

CK_RV CP11AsymKeyObj::GetBlockSize(const CK_MECHANISM *, CK_ULONG *size)
{
    if (!size)
        return CKR_ARGUMENTS_BAD;
    *size = GetModulusLength();
    return CKR_OK;
}

bool CP11AsymKeyObj::RunPublic(const uint8_t *in, CK_ULONG length, uint8_t *out)
{
    const CK_ULONG k = GetModulusLength();
    // The operation keeps a cached value in the context.
    std::lock_guard<std::mutex> hold(operationLock_);
    // The input must be exactly as long as the modulus, 256 bytes for a 2048-bit key, and out
    // needs the same room. The library also fails an input whose number is not below N.
    return k != 0 && in && out && length == k && mbedtls_rsa_public(&rsa_, in, out) == 0;
}

namespace {

// x = x * x mod n.
bool SquareModulo(mbedtls_mpi *x, const mbedtls_mpi *n)
{
    return mbedtls_mpi_mul_mpi(x, x, x) == 0 && mbedtls_mpi_mod_mpi(x, x, n) == 0;
}

bool CopyIfEmpty(mbedtls_mpi *to, const mbedtls_mpi *from)
{
    // A null p means the number was never set. A filled target or an empty source counts as
    // success, so the caller's && chain moves on to the next number.
    return to->p || !from->p || mbedtls_mpi_copy(to, from) == 0;
}

} // namespace

// Works on a private copy of the context, so operationLock_ is held for the copying before and
// after but not during the slow exponentiation, and several threads can use one key at once.
bool CP11AsymKeyObj::RunPrivate(const uint8_t *in, CK_ULONG length, uint8_t *out)
{
    mbedtls_rsa_context copy;
    mbedtls_rsa_init(&copy, MBEDTLS_RSA_PKCS_V15, 0);
    bool ok = false;
    {
        std::lock_guard<std::mutex> hold(operationLock_);
        // Taken straight from the context, without the loading that GetModulusLength does: the
        // private numbers must already be there, through CryptInit or generation. An empty context
        // has length 0 and is refused.
        const CK_ULONG k = rsa_.len;
        ok = k != 0 && in && out && length == k && mbedtls_rsa_copy(&copy, &rsa_) == 0;
        // The copy squares the blinding values it took, as the context
        // would; the context moves on too, so that the next operation's
        // values are new.
        if (ok && rsa_.Vf.p)
            ok = SquareModulo(&rsa_.Vi, &rsa_.N) && SquareModulo(&rsa_.Vf, &rsa_.N);
    }
    // The random source lets the library blind the input; it makes a new blinding pair when the
    // copy brought none.
    ok = ok && mbedtls_rsa_private(&copy, RandomFillForMbedtls, nullptr, in, out) == 0;
    if (ok) {
        // What the first operation worked out is kept for the later ones.
        std::lock_guard<std::mutex> hold(operationLock_);
        // Vf is tested again because another thread may have stored its pair while the lock was
        // free; the first pair stays. Vi and Vf belong together, so if either copy fails both are
        // dropped and a later operation makes new ones.
        if (!rsa_.Vf.p && copy.Vf.p && copy.Vi.p &&
            (mbedtls_mpi_copy(&rsa_.Vi, &copy.Vi) != 0 || mbedtls_mpi_copy(&rsa_.Vf, &copy.Vf) != 0)) {
            mbedtls_mpi_free(&rsa_.Vi);
            mbedtls_mpi_free(&rsa_.Vf);
        }
        // These constants merely save work, so a failed copy is ignored and the library computes
        // them again.
        static_cast<void>(CopyIfEmpty(&rsa_.RN, &copy.RN) && CopyIfEmpty(&rsa_.RP, &copy.RP) &&
                          CopyIfEmpty(&rsa_.RQ, &copy.RQ));
    }
    // Reached on success and failure alike, so the copied private numbers do not outlive the call.
    mbedtls_rsa_free(&copy);
    return ok;
}
