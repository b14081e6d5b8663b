// The SM2 envelope: X || Y || d of a new SM2 key, SM2-encrypted under a
// temporary token key pair, which the import destroys.
#include <cstring>
#include <iterator>

#include "p11/UnwrapBody.h"
#include "slots/CSlot.h"

namespace {

constexpr uint8_t kSm2Header[] = {0x04, 0x81, 0xC0};
constexpr size_t kC1Bytes = 64;
constexpr size_t kC2Bytes = 96;
constexpr size_t kC3Bytes = 32;
constexpr size_t kCoordinateBytes = 32;

constexpr CK_BBOOL kTrue = CK_TRUE;
constexpr CK_BBOOL kFalse = CK_FALSE;
constexpr CK_KEY_TYPE kSm2 = CKK_SM2;
constexpr CK_OBJECT_CLASS kPublicKey = CKO_PUBLIC_KEY;

// The plaintext: decrypted C1 || C3 || C2 first, and when that fails the
// envelope as it came.
CK_RV DecryptEnvelope(const UnwrapRequest &request, SecureBuffer *plain)
{
    const uint8_t *received = request.data + std::size(kSm2Header);
    uint8_t arranged[kSm2CiphertextBytes];
    Sm2EnvelopeC3First(request.data, arranged);
    CK_ULONG needed = 0;
    CK_RV rv = UnwrapDecryptLength(request, arranged, sizeof arranged, &needed);
    if (rv != CKR_OK)
        return rv;
    plain->resize(needed);
    rv = UnwrapDecryptInto(request, arranged, sizeof arranged, plain);
    if (rv == CKR_OK)
        return rv;
    plain->resize(needed);
    return UnwrapDecryptInto(request, received, kSm2CiphertextBytes, plain);
}

} // namespace

CK_RV CheckSm2Envelope(const uint8_t *data, CK_ULONG length)
{
    if (!data || length < kSm2EnvelopeBytes || std::memcmp(data, kSm2Header, sizeof kSm2Header) != 0)
        return CKR_TEMPLATE_INCOMPLETE;
    return CKR_OK;
}

void Sm2EnvelopeC3First(const uint8_t *data, uint8_t out[kSm2CiphertextBytes])
{
    const uint8_t *c1 = data + std::size(kSm2Header);
    std::memcpy(out, c1, kC1Bytes);
    std::memcpy(out + kC1Bytes, c1 + kC1Bytes + kC2Bytes, kC3Bytes);
    std::memcpy(out + kC1Bytes + kC3Bytes, c1 + kC1Bytes, kC2Bytes);
}

CK_RV UnwrapSm2Envelope(const UnwrapRequest &request)
{
    CK_RV rv = CheckSm2Envelope(request.data, request.length);
    Sm2KeyNames names;
    if (rv == CKR_OK)
        rv = ReadSm2KeyNames(request.pTemplate, request.count, &names);
    UnwrapDecryption decryption(request);
    if (rv == CKR_OK)
        rv = decryption.Begin();
    SecureBuffer plain;
    if (rv == CKR_OK)
        rv = DecryptEnvelope(request, &plain);
    if (rv != CKR_OK)
        return rv;
    if (plain.size() < kSm2PlainBytes)
        return CKR_TEMPLATE_INCOMPLETE;

    // The point as 04 || X || Y and the scalar d.
    SecureBuffer point(1 + 2 * kCoordinateBytes);
    point[0] = 0x04;
    std::memcpy(point.data() + 1, plain.data(), 2 * kCoordinateBytes);
    SecureBuffer scalar(plain.data() + 2 * kCoordinateBytes, kCoordinateBytes);
    plain.clear();

    // Checked before the unwrapping pair goes: a template mistake must not
    // destroy the only key that opens the envelope.
    rv = CheckTemplateClass(request.pTemplate, request.count, {CKO_PRIVATE_KEY, CKO_SECRET_KEY});
    if (rv != CKR_OK)
        return rv;
    std::vector<CK_ATTRIBUTE> privateTemplate(request.pTemplate, request.pTemplate + request.count);
    privateTemplate.push_back(UnwrapEntry(CKA_MODULUS, point));
    privateTemplate.push_back(UnwrapEntry(CKA_PRIVATE_EXPONENT, scalar));

    // The temporary pair has served; it goes whatever happens next.
    (void)request.slot->DestroyObjectsById(request.unwrappingKey);

    const CK_ATTRIBUTE publicTemplate[] = {
        UnwrapEntry(CKA_CLASS, kPublicKey),  UnwrapEntry(CKA_TOKEN, kTrue),   UnwrapEntry(CKA_PRIVATE, kFalse),
        UnwrapEntry(CKA_LABEL, names.label), UnwrapEntry(CKA_ID, names.id),   UnwrapEntry(CKA_KEY_TYPE, kSm2),
        UnwrapEntry(CKA_LOCAL, kFalse),      UnwrapEntry(CKA_VERIFY, kFalse), UnwrapEntry(CKA_ENCRYPT, kTrue),
        UnwrapEntry(CKA_MODULUS, point),     UnwrapEntry(CKA_SM2_CURVE_NAME, names.curve),
    };
    static_assert(std::size(publicTemplate) == 11);
    // With the session: a key the caller's template makes a session object
    // ends with it. Both halves in one commit: a failure leaves neither on
    // the token.
    CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE, publicKey = CK_INVALID_HANDLE;
    rv = request.slot->CreateObjectPair(privateTemplate.data(), privateTemplate.size(), request.session,
                                        publicTemplate, std::size(publicTemplate), nullptr, &privateKey, &publicKey);
    if (rv != CKR_OK)
        return rv;
    *request.key = privateKey;
    return CKR_OK;
}
