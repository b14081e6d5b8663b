// The RSA envelope: a 3DES session key encrypted under the unwrapping key,
// and under that session key a 2048-bit RSAPrivateKey, which becomes a
// private and a public token key.
#include <cstring>
#include <iterator>

#include "p11/UnwrapBody.h"
#include "objects/RsaPrivateKeyDer.h"
#include "objects/WrappedKeyDer.h"
#include "slots/CSlot.h"

namespace {

constexpr size_t kSessionKeyBytes = 24;
constexpr size_t kDesBlock = 8;
// The readers take 32-bit signed lengths.
constexpr CK_ULONG kLongestEnvelope = 0x7FFFFFFF;

// A number of the key right-aligned in its field, leading zeros aside. A
// zero is no part of any key: the card would take it and the import would
// report a key that cannot work.
bool Fit(const DerComponent &number, SecureBuffer *field)
{
    const uint8_t *value = number.value;
    uint32_t length = number.length;
    while (length > 0 && value[0] == 0) {
        ++value;
        --length;
    }
    if (length == 0 || length > field->size())
        return false;
    field->Wipe();
    if (length)
        std::memcpy(field->data() + field->size() - length, value, length);
    return true;
}

constexpr CK_BBOOL kTrue = CK_TRUE;
constexpr CK_BBOOL kFalse = CK_FALSE;
constexpr CK_KEY_TYPE kRsa = CKK_RSA;
constexpr CK_OBJECT_CLASS kPrivateKey = CKO_PRIVATE_KEY;
constexpr CK_OBJECT_CLASS kPublicKey = CKO_PUBLIC_KEY;

// A decryption-only private key and an encryption-only public key, both
// token objects, made without a session.
CK_RV CreateRsaKeys(CSlot *slot, const RsaKeyNames &names, const RsaKeyParts &parts, CK_OBJECT_HANDLE *privateKey)
{
    const CK_ATTRIBUTE privateTemplate[] = {
        UnwrapEntry(CKA_CLASS, kPrivateKey),        UnwrapEntry(CKA_TOKEN, kTrue),
        UnwrapEntry(CKA_PRIVATE, kTrue),            UnwrapEntry(CKA_LABEL, names.label),
        UnwrapEntry(CKA_ID, names.id),              UnwrapEntry(CKA_KEY_TYPE, kRsa),
        UnwrapEntry(CKA_LOCAL, kFalse),             UnwrapEntry(CKA_SIGN, kFalse),
        UnwrapEntry(CKA_DECRYPT, kTrue),            UnwrapEntry(CKA_MODULUS, parts.n),
        UnwrapEntry(CKA_PUBLIC_EXPONENT, parts.e),  UnwrapEntry(CKA_PRIVATE_EXPONENT, parts.d),
        UnwrapEntry(CKA_PRIME_1, parts.p),          UnwrapEntry(CKA_PRIME_2, parts.q),
        UnwrapEntry(CKA_EXPONENT_1, parts.dP),      UnwrapEntry(CKA_EXPONENT_2, parts.dQ),
        UnwrapEntry(CKA_COEFFICIENT, parts.qInv),
        // A signature with recovery is a signature too: the class's default
        // would let the decryption key sign.
        UnwrapEntry(CKA_SIGN_RECOVER, kFalse),
    };
    static_assert(std::size(privateTemplate) == 18);

    const CK_ATTRIBUTE publicTemplate[] = {
        UnwrapEntry(CKA_CLASS, kPublicKey), UnwrapEntry(CKA_TOKEN, kTrue),   UnwrapEntry(CKA_PRIVATE, kFalse),
        UnwrapEntry(CKA_LABEL, names.label), UnwrapEntry(CKA_ID, names.id),  UnwrapEntry(CKA_KEY_TYPE, kRsa),
        UnwrapEntry(CKA_LOCAL, kFalse),     UnwrapEntry(CKA_VERIFY, kFalse), UnwrapEntry(CKA_ENCRYPT, kTrue),
        UnwrapEntry(CKA_MODULUS, parts.n),  UnwrapEntry(CKA_PUBLIC_EXPONENT, parts.e),
    };
    static_assert(std::size(publicTemplate) == 11);
    // Both halves in one commit: a failure leaves neither on the token.
    CK_OBJECT_HANDLE created = CK_INVALID_HANDLE, publicKey = CK_INVALID_HANDLE;
    CK_RV rv = slot->CreateObjectPair(privateTemplate, std::size(privateTemplate), nullptr, publicTemplate,
                                      std::size(publicTemplate), nullptr, &created, &publicKey);
    if (rv != CKR_OK)
        return rv;
    *privateKey = created;
    return CKR_OK;
}

} // namespace

CK_RV ReadRsaEnvelope(const uint8_t *data, CK_ULONG length, RsaEnvelopeParts *out)
{
    EnvelopeRecord record{};
    if (!data || length > kLongestEnvelope || !ParseWrappedKeyDer(data, static_cast<uint32_t>(length), &record) ||
        record.encryptedContent.length % kDesBlock != 0)
        return CKR_TEMPLATE_INCOMPLETE;
    out->encryptedKey = record.encryptedKey.value;
    out->encryptedContent = record.encryptedContent.value;
    out->contentLength = record.encryptedContent.length;
    return CKR_OK;
}

CK_RV ReadRsaKeyParts(const SecureBuffer &decrypted, RsaKeyParts *parts)
{
    if (decrypted.size() < 4 || decrypted[0] != 0x30 || decrypted[1] != 0x82)
        return CKR_TEMPLATE_INCOMPLETE;
    const size_t derLength = 4 + (size_t{decrypted[2]} << 8 | decrypted[3]);
    RsaKeyComponents key{};
    if (derLength > decrypted.size() || !ParseRsaPrivateKeyDer(decrypted.data(), static_cast<uint32_t>(derLength), &key))
        return CKR_ARGUMENTS_BAD;
    // Exactly 2048 bits: 256 bytes with the top bit set.
    const bool modulusOk = key.n.length == kUnwrapModulusBytes && (key.n.value[0] & 0x80) != 0;
    if (!modulusOk || !Fit(key.n, &parts->n) || !Fit(key.e, &parts->e) ||
        !Fit(key.d, &parts->d) || !Fit(key.p, &parts->p) || !Fit(key.q, &parts->q) || !Fit(key.dP, &parts->dP) ||
        !Fit(key.dQ, &parts->dQ) || !Fit(key.qInv, &parts->qInv))
        return CKR_ARGUMENTS_BAD;
    return CKR_OK;
}

CK_RV UnwrapRsaEnvelope(const UnwrapRequest &request)
{
    RsaEnvelopeParts envelope;
    CK_RV rv = ReadRsaEnvelope(request.data, request.length, &envelope);
    RsaKeyNames names;
    if (rv == CKR_OK)
        rv = ReadRsaKeyNames(request.pTemplate, request.count, &names);
    UnwrapDecryption decryption(request);
    if (rv == CKR_OK)
        rv = decryption.Begin();
    SecureBuffer sessionKey;
    if (rv == CKR_OK)
        rv = UnwrapDecrypt(request, envelope.encryptedKey, kEnvelopeEncryptedKeyLength, &sessionKey);
    if (rv != CKR_OK)
        return rv;
    if (sessionKey.size() < kSessionKeyBytes)
        return CKR_TEMPLATE_INCOMPLETE;

    SecureBuffer decrypted(envelope.contentLength);
    rv = UnwrapDecrypt3DesEcb(request.slot->GetSlotId(), sessionKey.data(), envelope.encryptedContent, envelope.contentLength,
                              decrypted.data());
    sessionKey.clear();
    if (rv != CKR_OK)
        return rv;
    RsaKeyParts parts;
    rv = ReadRsaKeyParts(decrypted, &parts);
    decrypted.clear();
    if (rv != CKR_OK)
        return rv;
    return CreateRsaKeys(request.slot, names, parts, request.key);
}
