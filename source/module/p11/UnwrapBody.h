#pragma once

// The pieces of C_UnwrapKey: the dumps of the wrapped data, the template
// helpers, the readers of the envelopes and the three forms of import.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/SecureBuffer.h"
#include "pkcs11/varnex_pkcs11.h"

class CP11Session;
class CSlot;

// --- dumps ---

inline constexpr const char *kUnwrapDumpDerName = "zire.der";
inline constexpr const char *kUnwrapDumpName = "zire";

// Writes the wrapped data to both dumps in the user's runtime directory.
// False when zire.der cannot be had; a failure on zire is not reported.
bool WriteUnwrapDumps(const uint8_t *data, CK_ULONG length);
// The same in a given directory.
bool WriteUnwrapDumpsIn(const std::string &directory, const uint8_t *data, CK_ULONG length);
// One dump: created or emptied, mode 0600, never through a link and only a
// regular file, then the whole data written.
bool WriteUnwrapDump(const std::string &path, const uint8_t *data, CK_ULONG length);

// --- templates ---

// The first entry of that type; CKR_TEMPLATE_INCOMPLETE when there is none.
CK_RV FindTemplateAttribute(const CK_ATTRIBUTE *pTemplate, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                            const CK_ATTRIBUTE **entry);
// The class of the template, which must be one of the allowed ones;
// CKR_TEMPLATE_INCOMPLETE when it is missing, unreadable or another.
CK_RV CheckTemplateClass(const CK_ATTRIBUTE *pTemplate, CK_ULONG count, std::initializer_list<CK_OBJECT_CLASS> allowed);

// Entries of the templates the import builds, over values kept alive by
// the caller.
inline CK_ATTRIBUTE UnwrapEntry(CK_ATTRIBUTE_TYPE type, const SecureBuffer &value)
{
    return {type, const_cast<uint8_t *>(value.data()), value.size()};
}
inline CK_ATTRIBUTE UnwrapEntry(CK_ATTRIBUTE_TYPE type, const std::vector<uint8_t> &value)
{
    return {type, const_cast<uint8_t *>(value.data()), value.size()};
}
template <typename T>
CK_ATTRIBUTE UnwrapEntry(CK_ATTRIBUTE_TYPE type, const T &value)
{
    return {type, const_cast<T *>(&value), sizeof value};
}

// --- the RSA envelope ---

// Widths of the fields of an imported 2048-bit key.
inline constexpr size_t kUnwrapModulusBytes = 256;
inline constexpr size_t kUnwrapHalfBytes = 128;
inline constexpr size_t kUnwrapExponentBytes = 4;

// The parts of the carried key, each right-aligned in its field.
struct RsaKeyParts {
    SecureBuffer n = SecureBuffer(kUnwrapModulusBytes);
    SecureBuffer e = SecureBuffer(kUnwrapExponentBytes);
    SecureBuffer d = SecureBuffer(kUnwrapModulusBytes);
    SecureBuffer p = SecureBuffer(kUnwrapHalfBytes);
    SecureBuffer q = SecureBuffer(kUnwrapHalfBytes);
    SecureBuffer dP = SecureBuffer(kUnwrapHalfBytes);
    SecureBuffer dQ = SecureBuffer(kUnwrapHalfBytes);
    SecureBuffer qInv = SecureBuffer(kUnwrapHalfBytes);
};

// The session key and the encrypted key of an RSA envelope, views into the
// data. CKR_TEMPLATE_INCOMPLETE for anything but the envelope's structure
// with an encrypted key of whole 3DES blocks.
struct RsaEnvelopeParts {
    const uint8_t *encryptedKey = nullptr; // 128 bytes
    const uint8_t *encryptedContent = nullptr;
    CK_ULONG contentLength = 0;
};
CK_RV ReadRsaEnvelope(const uint8_t *data, CK_ULONG length, RsaEnvelopeParts *out);

// Reads the decryption of the encrypted key: 30 82 hi lo and an
// RSAPrivateKey of 4 + hi lo bytes, padding after it ignored.
// CKR_TEMPLATE_INCOMPLETE when it does not begin 30 82; CKR_ARGUMENTS_BAD
// for a DER that runs past the decryption, cannot be read, is not a
// 2048-bit key or has an exponent wider than 4 bytes.
CK_RV ReadRsaKeyParts(const SecureBuffer &decrypted, RsaKeyParts *parts);

// The label and the ID of the RSA objects from the caller's template: each
// value up to its first zero byte, the ID with one zero byte after it.
// CKR_ATTRIBUTE_VALUE_INVALID for a text of 100 bytes or more.
struct RsaKeyNames {
    std::vector<uint8_t> label;
    std::vector<uint8_t> id;
};
CK_RV ReadRsaKeyNames(const CK_ATTRIBUTE *pTemplate, CK_ULONG count, RsaKeyNames *out);

// --- the SM2 envelope ---

inline constexpr CK_ULONG kSm2EnvelopeBytes = 195;
inline constexpr size_t kSm2CiphertextBytes = 192;
inline constexpr size_t kSm2PlainBytes = 96;
inline constexpr size_t kSm2NameBytes = 100;

// CKR_TEMPLATE_INCOMPLETE unless the data is 04 81 C0 and 192 bytes.
CK_RV CheckSm2Envelope(const uint8_t *data, CK_ULONG length);
// The 192 bytes C1 || C2 || C3 of the envelope laid out as C1 || C3 || C2.
void Sm2EnvelopeC3First(const uint8_t *data, uint8_t out[kSm2CiphertextBytes]);
// The public key's label, ID and curve name: the caller's values, or 100
// zero bytes; CKR_ATTRIBUTE_VALUE_INVALID for one longer than 100 bytes.
struct Sm2KeyNames {
    std::vector<uint8_t> label;
    std::vector<uint8_t> id;
    std::vector<uint8_t> curve;
};
CK_RV ReadSm2KeyNames(const CK_ATTRIBUTE *pTemplate, CK_ULONG count, Sm2KeyNames *out);

// --- the forms ---

// What the forms work on: the held session and slot and the caller's
// arguments, checked for null pointers.
struct UnwrapRequest {
    CP11Session *session;
    CSlot *slot;
    const CK_MECHANISM *mechanism;
    CK_OBJECT_HANDLE unwrappingKey;
    const uint8_t *data;
    CK_ULONG length;
    const CK_ATTRIBUTE *pTemplate;
    CK_ULONG count;
    CK_OBJECT_HANDLE *key;
};

// The session's single-part decryption under the caller's mechanism and
// unwrapping key. One the import began and left active, after a failed
// decryption, ends with the form, so the caller's session takes its next
// operation.
class UnwrapDecryption {
public:
    explicit UnwrapDecryption(const UnwrapRequest &request) : request_(request) {}
    ~UnwrapDecryption();
    UnwrapDecryption(const UnwrapDecryption &) = delete;
    UnwrapDecryption &operator=(const UnwrapDecryption &) = delete;
    CK_RV Begin();

private:
    const UnwrapRequest &request_;
    bool begun_ = false;
};
// The length the decryption of the input needs.
CK_RV UnwrapDecryptLength(const UnwrapRequest &request, const uint8_t *in, CK_ULONG length, CK_ULONG *needed);
// Decrypts into out as it is sized, then cuts it to what came out.
CK_RV UnwrapDecryptInto(const UnwrapRequest &request, const uint8_t *in, CK_ULONG length, SecureBuffer *out);
// The length query, then the decryption into a buffer of that length.
CK_RV UnwrapDecrypt(const UnwrapRequest &request, const uint8_t *in, CK_ULONG length, SecureBuffer *out);
// Three-key 3DES-ECB decryption of whole blocks under a 24-byte key.
CK_RV UnwrapDecrypt3DesEcb(CK_SLOT_ID slotId, const uint8_t *key, const uint8_t *in, CK_ULONG length, uint8_t *out);

CK_RV UnwrapRsaEnvelope(const UnwrapRequest &request);
CK_RV UnwrapSm2Envelope(const UnwrapRequest &request);
CK_RV UnwrapRawSecret(const UnwrapRequest &request);
